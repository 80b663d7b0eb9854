"""Shared helpers for the black-box tests: run the built programs in a temporary folder."""
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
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

    def _emulated_init(self, args, *rest, **kwargs):
        if isinstance(args, (list, tuple)) and args and _is_windows_program(os.fspath(args[0])):
            args = EMULATOR + list(args)
        _popen_init(self, args, *rest, **kwargs)

    subprocess.Popen.__init__ = _emulated_init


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


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pellor-bb-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def install(self, **settings):
        return Installation(self.tmp, **settings)
