"""Shared helpers for the black-box tests: run the built programs in a temporary folder."""
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

KEEPD = os.environ.get("KEEPD_BIN", "")
KEEPCAP = os.environ.get("KEEPCAP_BIN", "")
# A program run that has not ended after TIMEOUT seconds hangs; WAIT bounds every wait for something
# to happen (a start line, a reply, a record ingested) and ends as soon as it happens. Both are
# generous, so that a machine busy with other builds passes too.
TIMEOUT = 300
WAIT = 300

# The Windows programs run under an emulator (Wine): every start of a Windows
# executable (also a copy under another name) goes through it.
EMULATOR = shlex.split(os.environ.get("PELLOR_EMULATOR", ""))
WINDOWS = bool(EMULATOR)


def _is_windows_program(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"MZ"
    except OSError:
        return False


if EMULATOR:
    _popen_init = subprocess.Popen.__init__
    _popen_send_signal = subprocess.Popen.send_signal
    _popen_wait = subprocess.Popen.wait
    _popen_poll = subprocess.Popen.poll
    _run = subprocess.run

    def _emulated_init(self, args, *rest, **kwargs):
        self.windows_args = None
        self.signalled = False
        if isinstance(args, (list, tuple)) and args and _is_windows_program(os.fspath(args[0])):
            self.windows_args = list(args)
            args = EMULATOR + list(args)
        _popen_init(self, args, *rest, **kwargs)

    # Under Wine the exit status is the low byte of the Windows exit code (one whose low
    # byte is 0, such as 0xC0000100, ends as 1), or the signal that ended the process.
    def _status_text(status):
        if status < 0:
            return f"signal {-status}"
        return f"status {status} (0x{status:02X}, the low byte of the Windows exit code; 1 also for 0x...00)"

    def _command_text(args):
        return " ".join([os.path.basename(os.fspath(args[0]))] + [os.fspath(a) for a in args[1:]])

    def _report(text):
        sys.stderr.write(text)
        sys.stderr.flush()

    # A signal the test did not send came from Wine's server or the system; said once,
    # on standard error.
    def _noted_send_signal(self, sig):
        self.signalled = True
        _popen_send_signal(self, sig)

    def _note_end(self):
        status = self.returncode
        if getattr(self, "windows_args", None) and status is not None and status < 0 and not self.signalled:
            self.signalled = True
            why = ""
            if status == -signal.SIGKILL:
                why = ("; Wine's server sends it to a process not gone about 0.5 s after its "
                       "last thread ended, which happens on a loaded machine")
            _report(f"wine: {_command_text(self.windows_args)} ended by {_status_text(status)}, "
                    f"which the test did not send{why}\n")

    def _noted_wait(self, *args, **kwargs):
        status = _popen_wait(self, *args, **kwargs)
        _note_end(self)
        return status

    def _noted_poll(self):
        status = _popen_poll(self)
        _note_end(self)
        return status

    subprocess.Popen.__init__ = _emulated_init
    subprocess.Popen.send_signal = _noted_send_signal
    subprocess.Popen.wait = _noted_wait
    subprocess.Popen.poll = _noted_poll

    # A one-shot run that ends non-zero and prints nothing either never reached the
    # program's own code or lost its output: every failing path of the programs says
    # something, except a write to standard output that fails.
    #
    # A start that never reached the program is Wine's, not the program's: a loader status
    # (0xC0000142, a DLL that failed to initialise, ends as its low byte 66, which no path of
    # ours returns), nothing printed and the test's folder exactly as before. It is recorded
    # (on standard error and in PELLOR_START_FAILURES) and that one program is run again, with
    # Wine's traces, on its unchanged inputs; the test goes on with that run. Any other silent
    # failure stands as it is; it is run again with traces only when its folder is unchanged,
    # so that the trace shows a run on the same inputs, and that run's result is not used.
    TRACE_CHANNELS = "+process,+seh,+loaddll,+module"
    TRACE_TAIL = 40
    LOADER_STATUSES = {0xC0000142 & 0xFF: "0xC0000142"}
    _traces = [0]

    def _traced_emulator():
        rest = [w for w in EMULATOR if not w.startswith("WINEDEBUG=")]
        if rest and os.path.basename(rest[0]) == "env":
            return rest[:1] + ["WINEDEBUG=" + TRACE_CHANNELS] + rest[1:]
        return ["env", "WINEDEBUG=" + TRACE_CHANNELS] + rest

    # Wine's debug lines ("0024:trace:loaddll:..."), as against the program's own output.
    _TRACE_LINE = re.compile(rb"^(?:[0-9a-f]{4,8}:)+(?:trace|warn|err|fixme):")

    def _split_trace(stderr):
        lines = stderr.splitlines(keepends=True)
        trace = b"".join(line for line in lines if _TRACE_LINE.match(line))
        own = b"".join(line for line in lines if not _TRACE_LINE.match(line))
        return own, trace

    def _as_given(data, kwargs):
        """Bytes as the caller asked for them (text when it ran with text=True)."""
        if kwargs.get("text") or kwargs.get("universal_newlines") or kwargs.get("encoding"):
            text = data.decode(kwargs.get("encoding") or "utf-8", kwargs.get("errors") or "strict")
            return text.replace("\r\n", "\n")
        return data

    def _folder_state(folder):
        """What a run may change in the test's folder: every entry with its size and time."""
        if not folder:
            return None
        state = []
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if name.startswith("wine-trace-"):
                    continue
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                state.append((path, st.st_mode, st.st_size, st.st_mtime_ns))
        return sorted(state)

    def _rerun_input(kwargs):
        """The same input once more: bytes are given again, an input file from its start."""
        rerun = {k: kwargs[k] for k in ("input", "stdin", "env", "cwd") if k in kwargs}
        if isinstance(rerun.get("input"), str):
            rerun["input"] = rerun["input"].encode(kwargs.get("encoding") or "utf-8")
        stdin = rerun.get("stdin")
        if stdin is not None and hasattr(stdin, "seek"):
            stdin.seek(0)
        return rerun

    def _traced_run(args, kwargs):
        _traces[0] += 1
        trace = os.path.join(TempDirTest.current or tempfile.gettempdir(), f"wine-trace-{_traces[0]}.txt")
        try:
            again = _run(_traced_emulator() + list(args), capture_output=True, timeout=kwargs.get("timeout", TIMEOUT),
                         **_rerun_input(kwargs))
        except subprocess.TimeoutExpired as e:
            again = subprocess.CompletedProcess(e.cmd, None, e.stdout or b"", e.stderr or b"")
        own, traced = _split_trace(again.stderr)
        with open(trace, "wb") as f:
            f.write(traced)
        tail = traced.decode("utf-8", "replace").splitlines()[-TRACE_TAIL:]
        ended = "no end in time" if again.returncode is None else _status_text(again.returncode)
        text = (f"wine: run again with WINEDEBUG={TRACE_CHANNELS}: {ended}, standard output "
                f"{again.stdout[:200]!r}; trace in {trace}, its last {len(tail)} lines:\n"
                + "".join(line + "\n" for line in tail))
        again = subprocess.CompletedProcess(list(args), again.returncode, _as_given(again.stdout, kwargs),
                                            _as_given(own, kwargs))
        return again, text, trace

    def _record_start_failure(line):
        path = os.environ.get("PELLOR_START_FAILURES")
        if path:
            with open(path, "a", encoding="utf-8") as f:
                f.write(line)

    def _checked_run(args, *rest, **kwargs):
        windows = isinstance(args, (list, tuple)) and args and _is_windows_program(os.fspath(args[0]))
        if not windows:
            return _run(args, *rest, **kwargs)
        # How long it ran and how much processor time it took tell a start that never got far
        # (Wine alone takes a tenth of a second) from a program that ended on its own.
        folder = TempDirTest.current
        before = _folder_state(folder)
        started, cpu = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
        result = _run(args, *rest, **kwargs)
        if (result.returncode <= 0 or result.stdout is None or result.stderr is None
                or result.stdout or result.stderr):
            return result
        now = resource.getrusage(resource.RUSAGE_CHILDREN)
        unchanged = before is not None and _folder_state(folder) == before
        first = (f"wine: {_command_text(args)} ended with {_status_text(result.returncode)} and printed nothing "
                 f"(after {time.monotonic() - started:.2f} s, processor {now.ru_utime - cpu.ru_utime:.2f} s "
                 f"user and {now.ru_stime - cpu.ru_stime:.2f} s system, load "
                 f"{' '.join(f'{x:.1f}' for x in os.getloadavg())})")
        if result.returncode in LOADER_STATUSES and unchanged:
            again, text, trace = _traced_run(args, kwargs)
            note = (f"{first}: Wine's loader status {LOADER_STATUSES[result.returncode]}, the program was "
                    f"not reached and its folder is unchanged; run once more\n")
            _record_start_failure(f"{time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} "
                                  f"{TempDirTest.name_now} {note.rstrip()}; "
                                  f"again: {'no end in time' if again.returncode is None else _status_text(again.returncode)}; "
                                  f"trace {trace}\n")
            _report(note + text)
            if again.returncode is None:
                raise subprocess.TimeoutExpired(args, kwargs.get("timeout", TIMEOUT), again.stdout, again.stderr)
            return again
        if unchanged:
            _, text, _ = _traced_run(args, kwargs)
            _report(first + "\n" + text)
        else:
            _report(first + "; not run again: its folder changed, so a second run would not see the same inputs\n")
        return result

    subprocess.run = _checked_run


# How the programs join a folder and a name: "/" on POSIX, "\\" on Windows (which
# also takes "/" as a separator, so a folder given with "/" keeps it).
SEP = "\\" if WINDOWS else "/"


def joined(base, *names):
    out = base
    for name in names:
        if out and out[-1] not in ("/\\" if WINDOWS else "/"):
            out += SEP
        out += name
    return out


def host_path(program_path):
    """A path the programs printed, as this (POSIX) side opens it: under Wine the
    test folders are on the drive that maps "/", so only the separators differ."""
    return program_path.replace("\\", "/") if WINDOWS else program_path


def os_text(posix, windows):
    """An operating-system error text of the platform under test (Windows: as Wine words it)."""
    return windows if WINDOWS else posix


def posix_only(reason):
    """Skips a test of a POSIX-only facility when the Windows programs are tested."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


def wait_while_progressing(remaining, idle=WAIT, step=0.1):
    """Until `remaining()` is 0; gives up only after `idle` seconds without it falling.

    A long ingest on a loaded machine is slow, not stuck: it keeps its time as long as it moves.
    Returns what was left (0 when done)."""
    left = remaining()
    end = time.monotonic() + idle
    while left and time.monotonic() < end:
        time.sleep(step)
        now = remaining()
        if now < left:
            end = time.monotonic() + idle
        left = now
    return left


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Installation:
    """A temporary folder with a keepd.cfg whose paths all point inside it."""

    def __init__(self, root, **settings):
        self.root = root
        self.spool = os.path.join(root, "spool")
        self.archive = os.path.join(root, "archive")
        self.integrity = os.path.join(root, "integrity")
        self.index = os.path.join(root, "index")
        self.keys = os.path.join(root, "keys")
        self.cfg = os.path.join(root, "keepd.cfg")
        base = {
            "spool_dir": self.spool,
            "archive_dir": self.archive,
            "manifest_dir": self.integrity,
            "api_bind": "off",
            "web_bind": "off",
        }
        base.update({k: str(v) for k, v in settings.items()})
        self.settings = base
        self.write_cfg()

    def write_cfg(self):
        with open(self.cfg, "w", encoding="utf-8") as f:
            for k, v in self.settings.items():
                f.write(f"{k} = {v}\n")

    def env(self, **extra):
        env = dict(os.environ)
        env["PELLOR_KEEPD_CFG"] = self.cfg
        env.update(extra)
        return env

    def keepd(self, *args, input=None, timeout=TIMEOUT, env=None):
        return subprocess.run([KEEPD, *args], input=input, capture_output=True, timeout=timeout,
                              env=env or self.env())


def assert_gap_free_chain(test, manifest_dir):
    """The manifests are numbered 1..n without a gap and each one's prev is the top of the one before;
    returns their numbers."""
    names = sorted(n for n in os.listdir(manifest_dir) if n.endswith(".manifest"))
    numbers = [int(n.split(".")[0]) for n in names]
    test.assertEqual(numbers, list(range(1, len(numbers) + 1)))
    prev_top = "GENESIS"
    for name in names:
        with open(os.path.join(manifest_dir, name), encoding="utf-8") as f:
            lines = f.read().splitlines()
        test.assertEqual(lines[0], "prev " + prev_top, name)
        prev_top = lines[1][len("top "):]
    return numbers


class TempDirTest(unittest.TestCase):
    # The folder and name of the test that runs now (the emulator's traces go there).
    current = None
    name_now = ""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pellor-bb-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        TempDirTest.current = self.tmp
        TempDirTest.name_now = self.id()

    def install(self, **settings):
        return Installation(self.tmp, **settings)
