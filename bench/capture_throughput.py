#!/usr/bin/env python3
"""keepcap captures per second through the mail-server stand-in, next to the same disk's fsync-bound
limit measured in the same run: write + fsync + rename of N files of the record's size; and keepcap's
peak memory (VmHWM) while it captures one 400 MB message.

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox"))
from mailserver import MailServer, queue_file_bytes  # noqa: E402
from fsync_limit import fsync_limit as shared_fsync_limit  # noqa: E402

SIZE = 30 * 1024


def message():
    head = (b"From: Anna Example <anna@example.org>\r\nTo: ben@example.com, carla@example.com\r\n"
            b"Subject: Quarterly figures\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            b"Message-ID: <bench@example.org>\r\n\r\n")
    return head + b"Lorem ipsum dolor sit amet. " * ((SIZE - len(head)) // 28 + 1)


def fsync_limit(folder, n, size, sync_dir):
    return shared_fsync_limit(folder, n, b"x" * size, "spool", sync_dir)


def captures(keepcap, root, n):
    bin_dir, queue, spool = (os.path.join(root, d) for d in ("bin", "queue", "spool"))
    os.makedirs(bin_dir)
    os.makedirs(queue)
    exe = os.path.join(bin_dir, "keepcap")
    shutil.copy2(keepcap, exe)
    cfg = os.path.join(root, "keepcap.cfg")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write(f"spool_dir = {spool}\nbase_dir = {root}\n")
    data = queue_file_bytes(b"anna@example.org", [b"ben@example.com", b"carla@example.com", b"audit@example.com"],
                            message())
    for i in range(n):
        with open(os.path.join(queue, f"{i}.msg"), "wb") as f:
            f.write(data)
    server = MailServer(exe, env={**os.environ, "PELLOR_KEEPCAP_CFG": cfg})
    try:
        start = time.monotonic()
        for i in range(n):
            seq, reply = server.call(b"FILE", f"queue/{i}.msg".encode(), timeout=60)
            if reply != seq + b" OK\r\n":
                raise SystemExit(f"capture {i} failed: {reply!r}")
        elapsed = time.monotonic() - start
        server.call(b"QUIT")
        server.wait(timeout=30)
    finally:
        server.stop()
    record_size = os.path.getsize(os.path.join(spool, sorted(os.listdir(spool))[0]))
    return n / elapsed, record_size


def peak_memory(keepcap, root, size_mb=400):
    """keepcap's resident peak in bytes after capturing one message of size_mb MB."""
    bin_dir, queue, spool = (os.path.join(root, d) for d in ("bin", "queue", "spool"))
    os.makedirs(bin_dir)
    os.makedirs(queue)
    exe = os.path.join(bin_dir, "keepcap")
    shutil.copy2(keepcap, exe)
    cfg = os.path.join(root, "keepcap.cfg")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write(f"spool_dir = {spool}\nbase_dir = {root}\n")
    line = b"The body of a large message, line after line, padded to 64.\r\n"
    block = line * (1024 * 1024 // len(line))
    with open(os.path.join(queue, "large.msg"), "wb") as f:
        f.write(queue_file_bytes(b"anna@example.org", [b"ben@example.com"], message()[:200]))
        while f.tell() < size_mb * 1000 * 1000:
            f.write(block)
    server = MailServer(exe, env={**os.environ, "PELLOR_KEEPCAP_CFG": cfg})
    try:
        seq, reply = server.call(b"FILE", b"queue/large.msg", timeout=600)
        if reply != seq + b" OK\r\n":
            raise SystemExit(f"large capture failed: {reply!r}")
        with open(f"/proc/{server.proc.pid}/status") as f:
            hwm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
        server.call(b"QUIT")
        server.wait(timeout=30)
    finally:
        server.stop()
    return hwm


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keepcap", default="build/keepcap/keepcap")
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--dir", default=None, help="folder on the disk to measure")
    ap.add_argument("--rounds", type=int, default=3, help="alternating rounds; medians are printed")
    ap.add_argument("--results", action="store_true", help="add RESULT lines for bench/run-all")
    args = ap.parse_args()
    rates, limits, limits_dir = [], [], []
    # A virtual disk's fsync rate drifts within seconds; alternating the three
    # loops and taking medians keeps the comparison fair.
    for _ in range(args.rounds):
        base = tempfile.mkdtemp(prefix="pellor-capture-bench-", dir=args.dir)
        try:
            rate, size = captures(args.keepcap, os.path.join(base, "capture"), args.n)
            rates.append(rate)
            limits.append(fsync_limit(os.path.join(base, "limit"), args.n, size, sync_dir=False))
            limits_dir.append(fsync_limit(os.path.join(base, "limit-dir"), args.n, size, sync_dir=True))
        finally:
            shutil.rmtree(base, ignore_errors=True)
    rate, limit, limit_dir = (statistics.median(v) for v in (rates, limits, limits_dir))
    base = tempfile.mkdtemp(prefix="pellor-capture-bench-", dir=args.dir)
    try:
        hwm = peak_memory(args.keepcap, os.path.join(base, "large"))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"records of {size} bytes, N = {args.n}, medians of {args.rounds} rounds")
    print(f"fsync limit (write+fsync+rename):              {limit:9.1f} records/s")
    print(f"fsync limit (write+fsync+rename+folder fsync): {limit_dir:9.1f} records/s")
    print(f"keepcap captures:                              {rate:9.1f} records/s "
          f"({100 * rate / limit:.0f} % / {100 * rate / limit_dir:.0f} % of the two limits)")
    print(f"keepcap peak memory (VmHWM), one 400 MB capture: {hwm / 2**20:9.1f} MiB")
    if args.results:
        what = f"({args.n} FILE requests of 30 KB, median of {args.rounds})"
        # keepcap flushes the record and then the spool folder: the loop with the folder flush is its peer.
        print(f"RESULT\tkeepcap captures vs write+fsync+rename+folder fsync {what}\t{rate:.1f} records/s\t"
              f"{limit_dir:.1f} records/s\t{rate / limit_dir:.2f}\t>= 0.70\t"
              f"{'yes' if rate / limit_dir >= 0.70 else 'no'}")
        print(f"RESULT\tkeepcap captures vs write+fsync+rename (one flush)\t{rate:.1f} records/s\t"
              f"{limit:.1f} records/s\t{rate / limit:.2f}\t-\t-")
        print(f"RESULT\tkeepcap peak memory (VmHWM) for one 400 MB capture vs the message\t{hwm / 2**20:.1f} MiB\t"
              f"400 MB\t{hwm / 400e6:.3f}\t< 256 MiB\t{'yes' if hwm < 256 * 2**20 else 'no'}")


if __name__ == "__main__":
    main()
