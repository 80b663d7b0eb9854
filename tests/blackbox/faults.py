"""Single-fault sweeps: run a command with the LD_PRELOAD library failing its Nth watched call.

    count = count_calls(cmd, env, calls="open,read")         # how many watched calls a clean run makes
    for n, result in sweep(cmd, env, calls="open,read"):     # one run per N, each with one fault
        ...
    lines = trace_calls(cmd, env, calls="fsync,unlink")      # the order of the watched calls

A test restores its fixture between runs through the `before_each` callback of sweep().
"""
import os
import subprocess
import tempfile
import unittest

from harness import TIMEOUT

LIBRARY = os.environ.get("PELLOR_FAULTINJECT", "")


def available():
    return bool(LIBRARY) and os.path.exists(LIBRARY)


def fault_env(env, calls, n=0, errno="EIO", path=None, count_file=None, trace_file=None, signal=None):
    if os.environ.get("PELLOR_EMULATOR"):
        raise unittest.SkipTest("POSIX only: fault injection preloads a library (LD_PRELOAD)")
    env = dict(env)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = LIBRARY + (":" + preload if preload else "")
    # The sanitizer runtime insists on coming first; the preloaded library is plain C.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    env["PELLOR_FAULT_CALLS"] = calls
    env["PELLOR_FAULT_N"] = str(n)
    env["PELLOR_FAULT_ERRNO"] = errno
    for key, value in (("PELLOR_FAULT_PATH", path), ("PELLOR_FAULT_COUNT", count_file),
                       ("PELLOR_FAULT_TRACE", trace_file), ("PELLOR_FAULT_SIGNAL", signal and str(int(signal)))):
        if value:
            env[key] = value
        else:
            env.pop(key, None)
    return env


def run(cmd, env, calls, n=0, errno="EIO", path=None, input=None, timeout=TIMEOUT, count_file=None,
        trace_file=None, signal=None):
    """With `signal`, the Nth watched call does not fail: the process gets that signal just before it."""
    return subprocess.run(cmd, input=input, capture_output=True, timeout=timeout,
                          env=fault_env(env, calls, n, errno, path, count_file, trace_file, signal))


def count_calls(cmd, env, calls, path=None, input=None, timeout=TIMEOUT):
    """Runs once without a fault; returns (watched call count, result)."""
    with tempfile.TemporaryDirectory(prefix="pellor-fault-") as tmp:
        count_file = os.path.join(tmp, "count")
        result = run(cmd, env, calls, path=path, input=input, timeout=timeout, count_file=count_file)
        with open(count_file) as f:
            return int(f.read().strip() or "0"), result


def trace_calls(cmd, env, calls, path=None, input=None, timeout=TIMEOUT):
    """Runs once without a fault; returns (list of (family, path), result) in call order."""
    with tempfile.TemporaryDirectory(prefix="pellor-fault-") as tmp:
        trace_file = os.path.join(tmp, "trace")
        result = run(cmd, env, calls, path=path, input=input, timeout=timeout, trace_file=trace_file)
        lines = []
        if os.path.exists(trace_file):
            with open(trace_file, "rb") as f:
                for raw in f.read().decode("utf-8", "replace").splitlines():
                    parts = raw.split(" ", 2)
                    if len(parts) == 3:
                        family, rest = parts[1], parts[2]
                        lines.append((family, rest.rsplit(" ", 1)[0]))
        return lines, result


def sweep(cmd, env, calls, errno="EIO", path=None, input=None, before_each=None, timeout=TIMEOUT,
          limit=None):
    """Yields (n, result) for every N from 1 to the clean run's call count, one fault per run.

    before_each() restores the fixture before each run, the counting run included, so every N sees
    the same starting state. `limit` caps the number of runs (spread evenly over all N)."""
    if before_each:
        before_each()
    total, _ = count_calls(cmd, env, calls, path=path, input=input, timeout=timeout)
    if total == 0:
        raise AssertionError(f"no watched call seen ({calls}): is the fault library loaded?")
    points = range(1, total + 1)
    if limit and total > limit:
        step = total / limit
        points = sorted({max(1, int(i * step)) for i in range(1, limit + 1)})
    for n in points:
        if before_each:
            before_each()
        yield n, run(cmd, env, calls, n=n, errno=errno, path=path, input=input, timeout=timeout)
