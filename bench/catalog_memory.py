#!/usr/bin/env python3
"""Peak memory and time of the commands that read every catalog record, next to `keepd search` over
the same catalog, in the same run.

Generates an archive of N small records in the object layout (<archive>/ab/cd/<digest>.m) with their
catalog.tsv and fulltext.tsv written directly, capture times spread over 2012 to 2026 so that part of
the records are past their retention period and a share of those are under a legal hold. Then, each
the best of --runs runs with the files in the page cache:
  keepd status, keepd retention, keepd purge (the dry run, its list on standard output)
  HEALTH over the control API of a running `keepd serve-api` (the web page's live poll asks it)
against keepd search from:<x> over the same catalog (it streams the catalog: a few MiB).
Peak memory is the kernel's high-water mark of each command's own process (peak.py); for HEALTH it is
the server's VmHWM after the requests (Linux only).

Targets: every peak at most search's peak + 64 MiB; HEALTH answered within the page's 5-second poll
interval.

usage: bench/catalog_memory.py [--keepd build/keepd/keepd] [--n 1000000] [--dir /var/tmp] [--runs 3]
                               [--before OTHER_KEEPD] [--results]

--before runs the same commands with another keepd binary on the same archive, as lines without a
target (an earlier build, to show what changed). --results adds tab-separated lines
"RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_api import free_port, request  # noqa: E402
from peak import run_peak  # noqa: E402

HEADROOM_MIB = 64
POLL_SECS = 5.0
YEAR = 365 * 86400
FIRST_CAPTURE = 1325376000  # 2012-01-01
LAST_CAPTURE = 1765000000   # December 2025


def generate(root, n):
    """Objects, catalog.tsv, fulltext.tsv and a holds.tsv naming every 50th expired-looking record."""
    rng = random.Random(11)
    archive, index = os.path.join(root, "archive"), os.path.join(root, "index")
    os.makedirs(index)
    made = set()
    classes = ["", "", "", "beleg", "buch"]
    with open(os.path.join(index, "catalog.tsv"), "w", encoding="utf-8") as cat, \
            open(os.path.join(index, "fulltext.tsv"), "w", encoding="utf-8") as ft, \
            open(os.path.join(index, "holds.tsv"), "w", encoding="utf-8") as holds:
        for i in range(n):
            captured = FIRST_CAPTURE + rng.randrange(LAST_CAPTURE - FIRST_CAPTURE)
            sender = f"user{rng.randrange(5000)}@sender{rng.randrange(50)}.example"
            if i % 97 == 0:
                sender = f"buyer{i}@northwind-traders.example"
            to = f"person{rng.randrange(20000)}@rcpt.example"
            subject = f"Invoice {i} for order {rng.randrange(100000)}"
            retention = classes[i % len(classes)]
            data = (f"X-Journal-Envelope-From: {sender}\r\nX-Journal-Envelope-To: {to}\r\n"
                    f"X-Journal-Captured: {captured}\r\nFrom: {sender}\r\nTo: {to}\r\nSubject: {subject}\r\n"
                    f"Message-ID: <{i}.bench@example.test>\r\n\r\ninvoice order payment {i}\r\n").encode()
            d = hashlib.sha256(data).hexdigest()
            folder = os.path.join(archive, d[:2], d[2:4])
            if folder not in made:
                os.makedirs(folder, exist_ok=True)
                made.add(folder)
            with open(os.path.join(folder, d + ".m"), "wb") as f:
                f.write(data)
            cat.write(f"{d}\t{captured}\t{len(data)}\t{sender}\t{to}\t{subject}\t\t<{i}.bench@example.test>\t\t"
                      f"{retention}\n")
            ft.write(f"{d}\tinvoice order payment {i}\n")
            if captured < FIRST_CAPTURE + 5 * YEAR and i % 50 == 0:
                holds.write(f"ADD\tBENCH\t{d}\t1\tbench\n")


def best_of(runs, argv, env, check):
    best = None
    for _ in range(runs):
        elapsed, peak_kib, code, out, err = run_peak(argv, env=env, timeout=3600)
        if not check(code, out):
            sys.exit(f"{' '.join(argv)} failed ({code}): {err.decode(errors='replace')[:400]}")
        if best is None or elapsed < best[0]:
            best = (elapsed, max(peak_kib, best[1] if best else 0))
        else:
            best = (best[0], max(best[1], peak_kib))
    return best  # (best seconds, highest peak KiB)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def health_over_api(keepd, root, runs):
    """(best seconds of one HEALTH, the server's VmHWM KiB before and after)."""
    port = free_port()
    cfg = os.path.join(root, "keepd-api.cfg")
    with open(os.path.join(root, "keepd.cfg")) as f:
        base = f.read().replace("api_bind = off\n", "")
    with open(cfg, "w") as f:
        f.write(base + f"api_bind = 127.0.0.1:{port}\n")
    env = dict(os.environ, PELLOR_KEEPD_CFG=cfg)
    server = subprocess.Popen([keepd, "serve-api"], env=env, stderr=subprocess.PIPE)
    try:
        if b"control API on" not in server.stderr.readline():
            sys.exit("server did not start")
        with open(os.path.join(root, "keys", "api-tokens.tsv")) as f:
            tokens = dict(line.rstrip("\n").split("\t") for line in f)
        before = vm_hwm_kib(server.pid)
        best = None
        for _ in range(runs):
            t0 = time.perf_counter()
            got = request(port, tokens["auditor"], "HEALTH", timeout=600)
            dt = time.perf_counter() - t0
            if not got.startswith(b"OK ") or b"archived=" not in got:
                sys.exit(f"HEALTH failed: {got[:300]!r}")
            best = dt if best is None else min(best, dt)
        return best, before, vm_hwm_kib(server.pid)
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()


def measure(keepd, root, runs):
    env = dict(os.environ, PELLOR_KEEPD_CFG=os.path.join(root, "keepd.cfg"))
    ok = lambda code, out: code == 0  # noqa: E731
    figures = {
        "search": best_of(runs, [keepd, "search", "from:northwind-traders"], env, ok),
        "status": best_of(runs, [keepd, "status"], env, lambda c, o: c == 0 and b"archived      = " in o),
        "retention": best_of(runs, [keepd, "retention"], env, lambda c, o: c == 0 and b"retention report" in o),
        "purge dry run": best_of(runs, [keepd, "purge"], env, lambda c, o: c == 0 and o.startswith(b"DRY RUN")),
    }
    seconds, _, after = health_over_api(keepd, root, runs)
    figures["HEALTH"] = (seconds, after)
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keepd", default="build/keepd/keepd")
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="another keepd binary, measured on the same archive without a target")
    ap.add_argument("--keep", action="store_true", help="leave the generated folder in place")
    ap.add_argument("--results", action="store_true")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="pellor-catalog-", dir=args.dir)
    try:
        with open(os.path.join(root, "keepd.cfg"), "w") as f:
            f.write(f"archive_dir = {root}/archive\nindex_dir = {root}/index\nspool_dir = {root}/spool\n"
                    f"manifest_dir = {root}/integrity\napi_bind = off\nweb_bind = off\n")
        t0 = time.monotonic()
        generate(root, args.n)
        catalog_mib = os.path.getsize(os.path.join(root, "index", "catalog.tsv")) / 2**20
        print(f"generated {args.n} records in {time.monotonic() - t0:.1f} s, catalog.tsv {catalog_mib:.1f} MiB",
              file=sys.stderr)

        ours = measure(args.keepd, root, args.runs)
        search_s, search_kib = ours["search"]
        limit_mib = search_kib / 1024 + HEADROOM_MIB
        all_met = True
        print(f"{args.n} records, catalog.tsv {catalog_mib:.1f} MiB; keepd search: {search_s:.3f} s, "
              f"peak {search_kib / 1024:.1f} MiB; limit search + {HEADROOM_MIB} MiB = {limit_mib:.1f} MiB")
        for name in ("status", "retention", "purge dry run", "HEALTH"):
            seconds, kib = ours[name]
            mib = kib / 1024
            met = mib <= limit_mib
            all_met &= met
            what = "server's high-water mark" if name == "HEALTH" else "peak"
            print(f"  {name}: {seconds:.3f} s ({seconds / search_s:.2f}x search), {what} {mib:.1f} MiB "
                  f"({mib / limit_mib:.2f} of the limit: {'met' if met else 'missed'})")
            if args.results:
                print(f"RESULT\tkeepd {name} ({args.n} records), peak memory vs search's + {HEADROOM_MIB} MiB\t"
                      f"{mib:.1f} MiB\t{limit_mib:.1f} MiB\t{mib / limit_mib:.2f}\t<= 1.00\t{'yes' if met else 'no'}")
                print(f"RESULT\tkeepd {name} vs keepd search ({args.n} records), time\t{seconds:.3f} s\t"
                      f"{search_s:.3f} s\t{seconds / search_s:.2f}\t-\t-")
        health_s = ours["HEALTH"][0]
        met = health_s < POLL_SECS
        all_met &= met
        print(f"  HEALTH answered in {health_s:.3f} s against the page's {POLL_SECS:.0f} s poll: "
              f"{health_s / POLL_SECS:.2f} ({'met' if met else 'missed'})")
        if args.results:
            print(f"RESULT\tHEALTH over the control API ({args.n} records) vs the page's poll interval\t"
                  f"{health_s:.3f} s\t{POLL_SECS:.0f} s\t{health_s / POLL_SECS:.2f}\t< 1.00\t{'yes' if met else 'no'}")

        if args.before:
            earlier = measure(args.before, root, 1)
            for name in ("search", "status", "retention", "purge dry run", "HEALTH"):
                seconds, kib = earlier[name]
                print(f"  before ({args.before}): {name}: {seconds:.3f} s, peak {kib / 1024:.1f} MiB")
        return 0 if all_met else 1
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
