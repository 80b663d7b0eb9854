#!/usr/bin/env python3
"""`keepd verify` at archive scale, in one run.

1. Peak memory (maximum RSS, from /usr/bin/time) and time of `keepd verify` over archives of 200,000 and
   1,000,000 objects of 1 KB, and the manifest's bytes per object. Each archive is checked twice: the
   first pass has no baseline, the second compares with the first's manifest (the steady state of the run
   loop); the figures are the second pass's, the peak is the larger of both. A third pass compares with
   that manifest after its entries were put in reverse order (a tampered, broken chain): its peak must
   stay at most 64 MiB and grow by at most 10 % from the smaller archive to the larger.
2. Time of `keepd verify` over 20,000 objects of 30 KB against `find | xargs -0 -P<cores> -n <files/cores> sha256sum`
   over the same files, warm cache, best of three each.

The archives are written directly as files named by their digests (as the store lays them out), which is
far quicker than ingesting records and gives the check the same work.

usage: bench/verify_scale.py [--results] [--dir /var/tmp] [--sizes 200000 1000000] [--xargs-objects 20000]
                             [--rounds 3] [keepd binary]
  --results adds tab-separated lines "RESULT name ours peer ratio target met" for bench/run-all.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def make_archive(root, n, size):
    made = set()
    for _ in range(n):
        data = os.urandom(size)
        d = hashlib.sha256(data).hexdigest()
        folder = os.path.join(root, d[:2], d[2:4])
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        with open(os.path.join(folder, d + ".m"), "wb") as f:
            f.write(data)


def write_config(work):
    cfg = os.path.join(work, "keepd.cfg")
    with open(cfg, "w") as f:
        f.write(f"archive_dir = {work}/archive\nmanifest_dir = {work}/integrity\nspool_dir = {work}/spool\n"
                "api_bind = off\nweb_bind = off\n")
    return cfg


def verify_with_rusage(keepd, env, must_pass=True):
    """keepd verify: (seconds, peak RSS bytes, output). The peak comes from /usr/bin/time, whose small
    child execs keepd: a child forked from this (large) Python process would carry its peak along."""
    usage = env["PELLOR_BENCH_OUT"] + ".usage"
    t0 = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", usage, keepd, "verify"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3600)
    seconds = time.monotonic() - t0
    if must_pass and proc.returncode != 0:
        sys.exit(f"keepd verify failed: {proc.stderr.decode(errors='replace')}")
    with open(usage) as f:
        peak_kib = int(f.read().split()[-1])
    return seconds, peak_kib * 1024, proc.stdout.decode(errors="replace")


def scale_case(keepd, base, n):
    work = tempfile.mkdtemp(prefix="pellor-verify-scale-", dir=base)
    try:
        t0 = time.monotonic()
        make_archive(os.path.join(work, "archive"), n, 1024)
        print(f"{n} objects of 1 KB written in {time.monotonic() - t0:.0f} s", flush=True)
        env = dict(os.environ, PELLOR_KEEPD_CFG=write_config(work), PELLOR_BENCH_OUT=os.path.join(work, "out"))
        subprocess.run(["sync"], check=False)
        first_s, first_rss, first = verify_with_rusage(keepd, env)
        second_s, second_rss, second = verify_with_rusage(keepd, env)
        if f"files={n} " not in second or "integrity OK" not in second:
            sys.exit(f"keepd verify did not pass over {n} files:\n{second}")
        manifest = os.path.join(work, "integrity", "00000002.manifest")
        per_object = os.path.getsize(manifest) / n
        peak = max(first_rss, second_rss)
        # A tampered newest manifest whose entries are out of order (a broken chain): the third pass
        # compares with it window by window, never holding it.
        with open(manifest, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        entries = [l for l in lines if not l.startswith((b"prev ", b"top ", b"ts "))]
        with open(manifest, "wb") as f:
            f.writelines([l for l in lines if l.startswith((b"prev ", b"top "))] + entries[::-1])
        third_s, third_rss, third = verify_with_rusage(keepd, env, must_pass=False)
        if f"files={n} " not in third:
            sys.exit(f"keepd verify did not see {n} files:\n{third}")
        print(f"objects={n}: first pass {first_s:.2f} s {first_rss / MIB:.1f} MiB, second pass {second_s:.2f} s "
              f"{second_rss / MIB:.1f} MiB, manifest {per_object:.1f} bytes/object; against an unsorted manifest "
              f"{third_s:.2f} s {third_rss / MIB:.1f} MiB", flush=True)
        return {"n": n, "seconds": second_s, "first_seconds": first_s, "peak": peak, "per_object": per_object,
                "unsorted_seconds": third_s, "unsorted_peak": third_rss}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def versus_xargs(keepd, base, n, rounds):
    work = tempfile.mkdtemp(prefix="pellor-verify-xargs-", dir=base)
    try:
        make_archive(os.path.join(work, "archive"), n, 30 * 1024)
        env = dict(os.environ, PELLOR_KEEPD_CFG=write_config(work), PELLOR_BENCH_OUT=os.path.join(work, "out"))
        cores = os.cpu_count() or 1
        # The files split evenly over the cores: smaller pieces cost the peer a process start each.
        per_process = max(1, -(-n // cores))
        sums = (f"find '{work}/archive' -name '*.m' -print0 | "
                f"xargs -0 -P{cores} -n {per_process} sha256sum > /dev/null")
        subprocess.run(sums, shell=True, check=True, timeout=600)  # warm the page cache for both
        best_k = best_s = float("inf")
        for r in range(rounds):
            k, _, text = verify_with_rusage(keepd, env)
            t0 = time.monotonic()
            subprocess.run(sums, shell=True, check=True, timeout=600)
            s = time.monotonic() - t0
            best_k, best_s = min(best_k, k), min(best_s, s)
            print(f"round {r + 1}: keepd verify {k:.3f} s, find | xargs -P{cores} sha256sum {s:.3f} s", flush=True)
        if f"files={n} " not in text:
            sys.exit(f"keepd verify did not see {n} files:\n{text}")
        return {"n": n, "cores": cores, "keepd": best_k, "xargs": best_s}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keepd", nargs="?", default="build-bench/keepd/keepd")
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--sizes", type=int, nargs="+", default=[200000, 1000000])
    ap.add_argument("--xargs-objects", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--results", action="store_true")
    a = ap.parse_args()
    keepd = os.path.realpath(a.keepd)

    cases = [scale_case(keepd, a.dir, n) for n in a.sizes]
    peer = versus_xargs(keepd, a.dir, a.xargs_objects, a.rounds)

    small, large = cases[0], cases[-1]
    growth = large["peak"] / small["peak"]
    unsorted_growth = large["unsorted_peak"] / small["unsorted_peak"]
    print(f"peak at {large['n']}: {large['peak'] / MIB:.1f} MiB (target <= 64 MiB); "
          f"{large['n']} vs {small['n']}: {growth:.2f} (target <= 1.10)")
    ratio = peer["keepd"] / peer["xargs"]
    print(f"{peer['n']} objects of 30 KB: keepd verify {peer['keepd']:.3f} s, xargs -P{peer['cores']} sha256sum "
          f"{peer['xargs']:.3f} s, ratio {ratio:.2f} (target <= 1.00)")
    if a.results:
        def result(name, ours, theirs, r, target, met):
            print(f"RESULT\t{name}\t{ours}\t{theirs}\t{r:.2f}\t{target}\t{'yes' if met else 'no'}")
        result(f"keepd verify peak memory, {large['n']} objects of 1 KB vs 64 MiB", f"{large['peak'] / MIB:.1f} MiB",
               "64 MiB", large["peak"] / (64 * MIB), "<= 1.00", large["peak"] <= 64 * MIB)
        result(f"keepd verify peak memory, {large['n']} vs {small['n']} objects", f"{large['peak'] / MIB:.1f} MiB",
               f"{small['peak'] / MIB:.1f} MiB", growth, "<= 1.10", growth <= 1.10)
        result(f"keepd verify peak memory against an unsorted newest manifest, {large['n']} vs {small['n']} "
               f"objects", f"{large['unsorted_peak'] / MIB:.1f} MiB", f"{small['unsorted_peak'] / MIB:.1f} MiB",
               unsorted_growth, "<= 1.10", unsorted_growth <= 1.10)
        result(f"keepd verify vs find + xargs -P{peer['cores']} sha256sum ({peer['n']} objects of 30 KB), time",
               f"{peer['keepd']:.3f} s", f"{peer['xargs']:.3f} s", ratio, "<= 1.00", ratio <= 1.0)
    ok = (large["peak"] <= 64 * MIB and growth <= 1.10 and ratio <= 1.0
          and large["unsorted_peak"] <= 64 * MIB and unsorted_growth <= 1.10)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
