#!/usr/bin/env python3
"""Peak memory of `keepd reindex` over a large archive, next to the index files it writes.

Generates an archive of N plain records of typical header and body size directly in the object
layout (<archive>/ab/cd/<digest>.m), runs `keepd reindex` once on it and reports the command's time,
its peak memory (the kernel's high-water mark of its own process, see peak.py) and the sizes of catalog.tsv and
fulltext.tsv. The rebuild streams, so the peak must stay flat while the files grow with N
(target: at most 64 MiB at 1,000,000 records).

usage: bench/reindex_memory.py [--keepd build/keepd/keepd] [--n 1000000] [--dir /var/tmp] [--keep]
                               [--results]

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak import run_peak  # noqa: E402

WORDS = ("invoice order delivery payment contract quarterly report meeting schedule account balance "
         "shipment customer supplier offer price discount review approval budget forecast").split()
LIMIT_MIB = 64


def record(rng, n):
    sender = f"user{rng.randrange(5000)}@sender{rng.randrange(50)}.example"
    to = ", ".join(f"person{rng.randrange(20000)}@rcpt.example" for _ in range(rng.randrange(1, 4)))
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 8)))
    body = "\r\n".join(" ".join(rng.choice(WORDS) + str(rng.randrange(100)) for _ in range(12))
                       for _ in range(rng.randrange(3, 10)))
    return (f"X-Journal-Envelope-From: {sender}\r\nX-Journal-Envelope-To: {to}\r\n"
            f"X-Journal-Recipient-Count: {to.count(',') + 1}\r\nX-Journal-Captured: {1760000000 + n}\r\n"
            f"From: {sender}\r\nTo: {to}\r\nSubject: {subject} {n}\r\n"
            f"Message-ID: <{n}.bench@example.test>\r\nDate: Mon, 1 Dec 2025 10:00:00 +0000\r\n\r\n"
            f"{body}\r\n").encode()


def generate(archive, n):
    rng = random.Random(7)
    made = set()
    for i in range(n):
        data = record(rng, i)
        d = hashlib.sha256(data).hexdigest()
        folder = os.path.join(archive, d[:2], d[2:4])
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        with open(os.path.join(folder, d + ".m"), "wb") as f:
            f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--keep", action="store_true", help="leave the generated folder in place")
    ap.add_argument("--results", action="store_true")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="pellor-reindex-", dir=args.dir)
    try:
        archive = os.path.join(root, "archive")
        index = os.path.join(root, "index")
        cfg = os.path.join(root, "keepd.cfg")
        with open(cfg, "w") as f:
            f.write(f"archive_dir = {archive}\nindex_dir = {index}\nspool_dir = {root}/spool\n"
                    f"manifest_dir = {root}/integrity\napi_bind = off\nweb_bind = off\n")
        t0 = time.monotonic()
        generate(archive, args.n)
        print(f"generated {args.n} objects in {time.monotonic() - t0:.1f} s", file=sys.stderr)

        env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
        elapsed, peak_kib, code, out, err = run_peak([args.keepd, "reindex"], env=env, timeout=7200)
        if code != 0 or not out.startswith(f"reindex: {args.n} record(s)".encode()):
            print(out.decode(), err.decode(), file=sys.stderr)
            return 1
        peak_mib = peak_kib / 1024
        catalog_mib = os.path.getsize(os.path.join(index, "catalog.tsv")) / 2**20
        fulltext_mib = os.path.getsize(os.path.join(index, "fulltext.tsv")) / 2**20
        met = peak_mib <= LIMIT_MIB
        print(f"keepd reindex, {args.n} records: {elapsed:.1f} s, peak memory {peak_mib:.1f} MiB; "
              f"catalog.tsv {catalog_mib:.1f} MiB, fulltext.tsv {fulltext_mib:.1f} MiB "
              f"(target: peak <= {LIMIT_MIB} MiB: {'met' if met else 'missed'})")
        if args.results:
            print(f"RESULT\tkeepd reindex ({args.n} records), peak memory vs {LIMIT_MIB} MiB\t{peak_mib:.1f} MiB\t"
                  f"{LIMIT_MIB} MiB\t{peak_mib / LIMIT_MIB:.2f}\t<= 1.00\t{'yes' if met else 'no'}")
        return 0 if met else 1
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
