"""The service log of README's Task Scheduler route: cmd appends both of keepd's streams to one file."""
import os
import re
import subprocess
import unittest

from harness import EMULATOR, KEEPD, TIMEOUT, WINDOWS, TempDirTest
from spool_records import put_spool, spool_record


def windows_path(path):
    # Wine's drive Z: is the host's "/".
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@unittest.skipUnless(WINDOWS, "Windows only: the route's action runs keepd.exe through cmd")
class ServiceLogTest(TempDirTest):
    def action(self, inst, log):
        # The route's action after "cmd /c"; these paths hold no blanks, so they need no quotes.
        return subprocess.run(EMULATOR + ["cmd", "/c", windows_path(KEEPD), "run-once", ">>", windows_path(log),
                                          "2>&1"], capture_output=True, env=inst.env(), timeout=TIMEOUT)

    def test_errors_and_events_are_appended_run_after_run(self):
        key = os.path.join(self.tmp, "archive.key")
        inst = self.install(encrypt="true", key_file=key)
        log = os.path.join(self.tmp, "keepd.log")
        put_spool(inst, [spool_record("a@example.test", ["b@example.test"], "2026-12-16T10:00:00Z", "one")])
        # First the key is unusable (too short): the error goes to standard error.
        with open(key, "wb") as f:
            f.write(b"short")
        refused = inst.keepd("run-once")
        self.assertEqual((refused.returncode, refused.stdout), (1, b""))
        self.assertNotEqual(refused.stderr, b"")
        self.assertEqual(self.action(inst, log).returncode, 1)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), refused.stderr)

        os.remove(key)
        self.assertEqual(self.action(inst, log).returncode, 0)
        with open(log, "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(refused.stderr), text)
        self.assertRegex(text[len(refused.stderr):],
                         re.compile(rb"\A\d+ archived [^\r\n]+\nrun-once: archived=1 duplicate=0 errors=0\n\Z"))

if __name__ == "__main__":
    unittest.main()
