#!/usr/bin/env python3
"""Times `keepd run-once` over N spooled records (30 KB each), plain and encrypted, next to the
disk's fsync-bound limit measured in the same run: N files of that size written in the archive's
layout with the archive's flushes per file (the file, its folder, each new folder into its parent);
the one-flush loop (write + fsync + rename) is shown beside it.

usage: bench/ingest_throughput.py [--keepd build/keepd/keepd] [--n 5000] [--dir /var/tmp] [--rounds 1] [--results]

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from fsync_limit import fsync_limit as shared_fsync_limit
from fsync_limit import object_store_limit

SIZE = 30 * 1024


def record(n):
    head = (f"X-Journal-Envelope-From: accounts{n % 97}@supplier.example\r\n"
            f"X-Journal-Envelope-To: buyer{n % 13}@example.com, audit@example.com\r\n"
            f"X-Journal-Recipient-Count: 2\r\nX-Journal-Case: CASE-2026-{n % 50:03d}\r\n"
            f"X-Journal-Captured: {1772445600 + n}\r\n"
            f"Received: from mx.supplier.example (mx.supplier.example [192.0.2.7])\r\n\tby mail.example.com\r\n"
            f"From: Accounts <accounts{n % 97}@supplier.example>\r\nTo: buyer{n % 13}@example.com\r\n"
            f"Cc: audit@example.com\r\nSubject: =?UTF-8?Q?Rechnung_{n}_f=C3=BCr_M=C3=A4rz?=\r\n"
            f"Date: Mon, 2 Mar 2026 10:{n % 60:02d}:00 +0000\r\nMessage-ID: <inv-{n}@supplier.example>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n")
    words = " ".join(f"item{(n * 7 + i) % 3000} qty {i} price {i * 3}.50 EUR" for i in range(2000))
    body = (head + words).encode()[:SIZE]
    return body + b"." * (SIZE - len(body))


def fsync_limit(folder, n):
    return shared_fsync_limit(folder, n, record(0), "m")


def ingest(keepd, root, n, encrypt):
    spool = os.path.join(root, "spool")
    os.makedirs(spool)
    for i in range(n):
        with open(os.path.join(spool, f"{i:032x}-1-{i}.spool"), "wb") as f:
            f.write(record(i))
    cfg = os.path.join(root, "keepd.cfg")
    with open(cfg, "w") as f:
        f.write(f"spool_dir = {spool}\narchive_dir = {root}/archive\nmanifest_dir = {root}/integrity\n"
                f"encrypt = {'true' if encrypt else 'false'}\n")
    env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
    start = time.monotonic()
    r = subprocess.run([keepd, "run-once"], env=env, capture_output=True, check=True, timeout=3600)
    elapsed = time.monotonic() - start
    summary = r.stdout.splitlines()[-1].decode()
    if summary != f"run-once: archived={n} duplicate=0 errors=0":
        raise SystemExit(f"unexpected result: {summary}")
    return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--dir", default=None, help="folder on the disk to measure")
    ap.add_argument("--rounds", type=int, default=1, help="alternating rounds; medians are printed")
    ap.add_argument("--results", action="store_true", help="add RESULT lines for bench/run-all")
    args = ap.parse_args()
    limits, ones, plains, sealeds = [], [], [], []
    # A virtual disk's fsync rate drifts by a factor of two within a minute; with several rounds the
    # three loops alternate and the medians are compared.
    for _ in range(args.rounds):
        base = tempfile.mkdtemp(prefix="pellor-bench-", dir=args.dir)
        try:
            limits.append(object_store_limit(os.path.join(base, "limit"), args.n, record(0)))
            ones.append(fsync_limit(os.path.join(base, "one-flush"), args.n))
            plains.append(ingest(args.keepd, os.path.join(base, "plain"), args.n, False))
            sealeds.append(ingest(args.keepd, os.path.join(base, "sealed"), args.n, True))
        finally:
            shutil.rmtree(base, ignore_errors=True)
    limit, one, plain, sealed = (statistics.median(v) for v in (limits, ones, plains, sealeds))
    print(f"N={args.n} records of {SIZE} bytes" + (f", medians of {args.rounds} rounds" if args.rounds > 1 else ""))
    print(f"fsync limit, the archive's flushes:  {limit:9.1f} records/s")
    print(f"fsync limit, one flush per file:     {one:9.1f} records/s")
    print(f"run-once plain:                      {plain:9.1f} records/s  ({100 * plain / limit:5.1f} % / {100 * plain / one:5.1f} %)")
    print(f"run-once encrypted:                  {sealed:9.1f} records/s  ({100 * sealed / limit:5.1f} % / {100 * sealed / one:5.1f} %)")
    if args.results:
        for name, rate, target in (("plain", plain, 0.70), ("encrypted", sealed, 0.60)):
            ratio = rate / limit
            print(f"RESULT\tkeepd run-once, {name}, vs the archive's write+fsync+link loop ({args.n} records of "
                  f"30 KB, median of {args.rounds})\t"
                  f"{rate:.1f} records/s\t{limit:.1f} records/s\t{ratio:.2f}\t>= {target:.2f}\t"
                  f"{'yes' if ratio >= target else 'no'}")
            print(f"RESULT\tkeepd run-once, {name}, vs one write+fsync+rename per record\t"
                  f"{rate:.1f} records/s\t{one:.1f} records/s\t{rate / one:.2f}\t-\t-")


if __name__ == "__main__":
    main()
