"""Shared helpers for the black-box tests: run the built programs in a temporary folder."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

KEEPD = os.environ.get("KEEPD_BIN", "")
KEEPCAP = os.environ.get("KEEPCAP_BIN", "")
TIMEOUT = 120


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
