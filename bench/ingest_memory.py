#!/usr/bin/env python3
"""Peak memory of `keepd run-once` over one large spool record (400 MB), plain and encrypted, as a ratio
against the record's size. Beside it, in the same run, a peer: a process that reads the same record whole
into one buffer of its size and hashes it, the least a program holding the record once needs. Every
figure is the kernel's high-water mark of the command's own process (bench/peak.py).

usage: bench/ingest_memory.py [--keepd build/keepd/keepd] [--size-mb 400] [--dir /var/tmp] [--results]

--results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak import run_peak  # noqa: E402

TARGET = 1.25  # peak over the record's size: the record held once, with little beside it

PEER = ("import hashlib, os, sys\n"
        "path = sys.argv[1]\n"
        "buf = bytearray(os.path.getsize(path))\n"
        "with open(path, 'rb', buffering=0) as f:\n"
        "    view, held = memoryview(buf), 0\n"
        "    while held < len(buf):\n"
        "        n = f.readinto(view[held:])\n"
        "        if not n:\n"
        "            break\n"
        "        held += n\n"
        "hashlib.sha256(buf).hexdigest()\n")


def make_record(path, size):
    head = (b"X-Journal-Envelope-From: anna@example.org\r\nX-Journal-Envelope-To: ben@example.com\r\n"
            b"X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: 1772445600\r\n"
            b"From: Anna Example <anna@example.org>\r\nTo: ben@example.com\r\nSubject: Scans of the year\r\n"
            b"Date: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <large@example.org>\r\n\r\n")
    line = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\r\n"
    block = line * (1024 * 1024 // len(line))
    with open(path, "wb") as f:
        f.write(head)
        while f.tell() + len(block) <= size:
            f.write(block)
        f.write(line[: size - f.tell()] if f.tell() < size else b"")


def run_measured(cmd, env=None):
    """Runs cmd to its end; (status, stdout, stderr, peak resident set in bytes)."""
    _, peak_kib, code, out, err = run_peak(cmd, env=env)
    return code, out, err, peak_kib * 1024


def ingest_peak(keepd, root, record, encrypt):
    spool = os.path.join(root, "spool")
    os.makedirs(spool)
    os.link(record, os.path.join(spool, "00000000000000000000000000000001-1-1.spool"))
    cfg = os.path.join(root, "keepd.cfg")
    with open(cfg, "w") as f:
        f.write(f"spool_dir = {spool}\narchive_dir = {root}/archive\nmanifest_dir = {root}/integrity\n"
                f"api_bind = off\nweb_bind = off\nencrypt = {'true' if encrypt else 'false'}\n")
    rc, out, err, peak = run_measured([keepd, "run-once"], env=dict(os.environ, PELLOR_KEEPD_CFG=cfg))
    summary = out.decode().splitlines()[-1] if out else ""
    if rc != 0 or summary != "run-once: archived=1 duplicate=0 errors=0":
        raise SystemExit(f"run-once failed ({rc}): {out.decode()[-300:]} {err.decode()[-300:]}")
    return peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--size-mb", type=int, default=400)
    ap.add_argument("--dir", default=None, help="folder for the record and the archives")
    ap.add_argument("--results", action="store_true", help="add RESULT lines for bench/run-all")
    args = ap.parse_args()
    size = args.size_mb * 1000 * 1000
    base = tempfile.mkdtemp(prefix="pellor-ingest-memory-", dir=args.dir)
    try:
        record = os.path.join(base, "record")
        make_record(record, size)
        rc, _, err, peer = run_measured([sys.executable, "-c", PEER, record])
        if rc != 0:
            raise SystemExit(f"peer failed: {err.decode()[-300:]}")
        figures = []
        for name, encrypt in (("plain", False), ("encrypted", True)):
            root = os.path.join(base, name)
            figures.append((name, ingest_peak(args.keepd, root, record, encrypt)))
            shutil.rmtree(root, ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"one record of {size / 1e6:.0f} MB")
    print(f"peer (read whole into one buffer + SHA-256): {peer / 2**20:8.1f} MiB ({peer / size:.2f} x the record)")
    for name, peak in figures:
        print(f"keepd run-once, {name:9}:                 {peak / 2**20:8.1f} MiB ({peak / size:.2f} x the record, "
              f"{peak / peer:.2f} x the peer)")
    if args.results:
        record = f"{size / 1e6:.0f} MB"
        for name, peak in figures:
            ratio = peak / size
            print(f"RESULT\tkeepd run-once peak memory (VmHWM), one {record} record, {name}, vs the record\t"
                  f"{peak / 2**20:.1f} MiB\t{record}\t{ratio:.2f}\t<= {TARGET:.2f}\t{'yes' if ratio <= TARGET else 'no'}")
        print(f"RESULT\tread whole + hash peak memory (VmHWM), same record, vs the record\t{peer / 2**20:.1f} MiB\t"
              f"{record}\t{peer / size:.2f}\t-\t-")

if __name__ == "__main__":
    main()
