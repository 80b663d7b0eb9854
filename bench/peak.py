"""Wall time and peak memory of one command, for the benchmarks.

The peak is the kernel's high-water mark of the command's own process. A child's rusage is not:
on Linux it counts the size of the process that forked it, so a large Python parent (one that has
just generated a test archive) makes it read far too high. With GNU time installed (the `time`
package) its -f %M gives the mark of a child forked from a small process; without it, the
command's VmHWM is read from /proc while it runs (the mark only grows, so the last reading before
it ends is within a few milliseconds of the peak).
"""
import os
import subprocess
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def run_peak(argv, env=None, timeout=None, stdin=subprocess.DEVNULL):
    """Runs argv; returns (seconds, peak KiB, return code, stdout bytes, stderr bytes)."""
    if os.path.exists(GNU_TIME):
        with tempfile.NamedTemporaryFile(prefix="pellor-peak-", suffix=".txt") as report:
            start = time.perf_counter()
            r = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name] + list(argv), env=env, stdin=stdin,
                               capture_output=True, timeout=timeout)
            elapsed = time.perf_counter() - start
            lines = [l for l in open(report.name).read().splitlines() if l.strip().isdigit()]
            return elapsed, int(lines[-1]) if lines else 0, r.returncode, r.stdout, r.stderr
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=err)
        peak = 0
        status = f"/proc/{p.pid}/status"
        while p.poll() is None:
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
                            break
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
            if timeout is not None and time.perf_counter() - start > timeout:
                p.kill()
                raise subprocess.TimeoutExpired(argv, timeout)
            time.sleep(0.002)
        elapsed = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        return elapsed, peak, p.returncode, out.read(), err.read()
