"""The harness's handling of a Windows program that ended silently, with a stand-in emulator."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

# The stand-in emulator counts its starts outside the test's folder; "loader" ends the first start
# silently with 66 (the low byte of 0xC0000142), "loader-writes" does so after changing the folder,
# "silent" always ends with 1. A start that is not the first answers with a trace line and its own.
EMULATOR = r"""
count="$STATE/starts"; n=$(( $(cat "$count" 2>/dev/null || echo 0) + 1 )); echo $n > "$count"
mode=$2
case "$WINEDEBUG" in +*) echo "0024:trace:process:start $mode" >&2 ;; esac
case "$mode" in
  loader) [ $n = 1 ] && exit 66 ;;
  loader-writes) [ $n = 1 ] && { : > "$FOLDER/changed"; exit 66; } ;;
  silent) exit 1 ;;
esac
read -r line; echo "ran $line"; echo "own line" >&2; exit 0
"""

# Runs in a child process, so that the harness's Windows side is loaded with the stand-in.
CHILD = r"""
import json, subprocess, sys
import harness
harness.TempDirTest.current = sys.argv[2]
harness.TempDirTest.name_now = "case"
r = subprocess.run([sys.argv[1], sys.argv[3]], input=b"input\n", capture_output=True)
print(json.dumps([r.returncode, r.stdout.decode(), r.stderr.decode()]))
"""


class HarnessTest(unittest.TestCase):
    def run_case(self, mode):
        with tempfile.TemporaryDirectory() as state, tempfile.TemporaryDirectory() as folder:
            program = os.path.join(state, "program.exe")
            with open(program, "wb") as f:
                f.write(b"MZ")
            emulator = os.path.join(state, "emulator.sh")
            with open(emulator, "w") as f:
                f.write(EMULATOR)
            record = os.path.join(state, "start-failures.txt")
            env = dict(os.environ, PELLOR_EMULATOR=f"env STATE={state} FOLDER={folder} WINEDEBUG=-all sh {emulator}",
                       PELLOR_START_FAILURES=record)
            child = subprocess.run([sys.executable, "-c", CHILD, program, folder, mode], capture_output=True,
                                   env=env, cwd=os.path.dirname(os.path.abspath(__file__)), timeout=60)
            self.assertEqual(child.returncode, 0, child.stderr)
            status, out, err = json.loads(child.stdout)
            with open(os.path.join(state, "starts")) as f:
                starts = int(f.read())
            recorded = open(record).read() if os.path.exists(record) else ""
            return status, out, err, starts, recorded, child.stderr.decode()

    def test_only_a_start_that_changed_nothing_is_run_again(self):
        # mode: status the test sees, its output, starts, recorded, what the harness said
        cases = [
            ("loader", 0, "ran input\n", "own line\n", 2, True, "the program was not reached"),
            ("loader-writes", 66, "", "", 1, False, "not run again: its folder changed"),
            ("silent", 1, "", "", 2, False, "run again with WINEDEBUG="),
        ]
        for mode, status, out, err, starts, recorded, said in cases:
            with self.subTest(mode):
                got = self.run_case(mode)
                self.assertEqual(got[:4], (status, out, err, starts))
                self.assertEqual(bool(got[4]), recorded, got[4])
                self.assertIn(said, got[5])
                if recorded:
                    self.assertIn("case wine: program.exe loader ended with status 66", got[4])
                    self.assertIn("again: status 0", got[4])


if __name__ == "__main__":
    unittest.main()
