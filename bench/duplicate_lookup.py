#!/usr/bin/env python3
"""What one duplicate record costs `keepd run-once` on a large index, next to grep scanning the same
index files for its digest, in the same run.

A record whose object is already archived gets only the index lines the index lacks, so the pass
looks its digest up in catalog.tsv and, when the catalog line is there, in fulltext.tsv. Both are
scanned from the start; the record's lines are placed last here, the dearest case. Ours is the
median run-once time with that record spooled once more, less the median run-once time over an
empty spool (process start, spool listing), rounds interleaved. The peer is
`LC_ALL=C grep -F -c <digest><TAB>` over both files, the same two scans in one process.

usage: bench/duplicate_lookup.py [--keepd build/keepd/keepd] [--n 1000000] [--dir /var/tmp] [--rounds 5] [--results]

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import search_vs_grep  # noqa: E402

RECORD = (b"X-Journal-Envelope-From: a@supplier.example\r\nX-Journal-Envelope-To: b@example.com\r\n"
          b"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: 1772445600\r\nSubject: Invoice 7\r\n"
          b"Message-ID: <dup-7@supplier.example>\r\n\r\nthe same mail journaled twice\r\n")


def timed(argv, env=None):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, capture_output=True, timeout=3600)
    return time.perf_counter() - start, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--results", action="store_true", help="add RESULT lines for bench/run-all")
    args = ap.parse_args()
    keepd = os.path.abspath(args.keepd)
    root = tempfile.mkdtemp(prefix="pellor-dup-bench-", dir=args.dir)
    try:
        index, spool, archive = (os.path.join(root, n) for n in ("index", "spool", "archive"))
        for folder in (index, spool):
            os.makedirs(folder)
        # In a process of its own, as the search bench does, so this one stays small.
        subprocess.run([sys.executable, search_vs_grep.__file__, "--generate", index, "--n", str(args.n)],
                       check=True)
        cfg = os.path.join(root, "keepd.cfg")
        with open(cfg, "w") as f:
            f.write(f"spool_dir = {spool}\narchive_dir = {archive}\nmanifest_dir = {root}/integrity\n"
                    f"index_dir = {index}\nencrypt = false\n")
        env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
        # Archived once, its lines the last of both files.
        with open(os.path.join(spool, "first.spool"), "wb") as f:
            f.write(RECORD)
        _, r = timed([keepd, "run-once"], env)
        if not r.stdout.endswith(b"archived=1 duplicate=0 errors=0\n"):
            raise SystemExit(f"unexpected result: {r.stdout[-200:]!r} {r.stderr[-200:]!r}")
        digest = hashlib.sha256(RECORD).hexdigest()
        catalog, fulltext = os.path.join(index, "catalog.tsv"), os.path.join(index, "fulltext.tsv")
        grep = ["grep", "-F", "-c", digest + "\t", catalog, fulltext]
        grep_env = dict(os.environ, LC_ALL="C")
        duplicate, empty, peer = [], [], []
        timed(grep, grep_env)  # the files into the page cache
        for _ in range(args.rounds):
            with open(os.path.join(spool, "again.spool"), "wb") as f:
                f.write(RECORD)
            t, r = timed([keepd, "run-once"], env)
            if not r.stdout.endswith(b"archived=0 duplicate=1 errors=0\n"):
                raise SystemExit(f"unexpected result: {r.stdout[-200:]!r} {r.stderr[-200:]!r}")
            duplicate.append(t)
            t, r = timed([keepd, "run-once"], env)
            if not r.stdout.endswith(b"archived=0 duplicate=0 errors=0\n"):
                raise SystemExit(f"unexpected result: {r.stdout[-200:]!r}")
            empty.append(t)
            t, r = timed(grep, grep_env)
            if r.stdout.split() != [f"{catalog}:1".encode(), f"{fulltext}:1".encode()]:
                raise SystemExit(f"unexpected grep output: {r.stdout!r}")
            peer.append(t)
        ours = statistics.median(duplicate) - statistics.median(empty)
        theirs = statistics.median(peer)
        size = (os.path.getsize(catalog) + os.path.getsize(fulltext)) / 2**20
        print(f"N={args.n} records, index files {size:.0f} MiB, medians of {args.rounds} rounds")
        print(f"run-once, one duplicate:   {statistics.median(duplicate) * 1000:8.1f} ms")
        print(f"run-once, empty spool:     {statistics.median(empty) * 1000:8.1f} ms")
        print(f"the duplicate's cost:      {ours * 1000:8.1f} ms")
        print(f"grep -F -c over both files:{theirs * 1000:8.1f} ms  (ratio {ours / theirs:.2f})")
        if args.results:
            print(f"RESULT\tone duplicate in run-once vs LC_ALL=C grep -F -c of its digest over both index files "
                  f"({args.n} records), time\t{ours * 1000:.1f} ms\t{theirs * 1000:.1f} ms\t{ours / theirs:.2f}\t-\t-")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
