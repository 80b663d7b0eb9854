import subprocess
import unittest

from harness import KEEPCAP, KEEPD, TIMEOUT, WINDOWS, TempDirTest, posix_only

GENERAL = (b"usage: keepd <init|run|serve-api|serve-web|run-once|status|verify|search|reindex|export|docs|"
           b"timestamp|classify|retention|hold|purge|register|version>\n")


class CommandLineTest(TempDirTest):
    @unittest.skipUnless(WINDOWS, "Windows only: the programs' manifest")
    def test_programs_declare_long_paths_in_their_manifest(self):
        for program in (KEEPD, KEEPCAP):
            with open(program, "rb") as f:
                image = f.read()
            self.assertIn(b"<ws2:longPathAware>true</ws2:longPathAware>", image, program)
            self.assertIn(b'requestedExecutionLevel level="asInvoker"', image, program)

    def test_version_answers(self):
        inst = self.install()
        for args in (["version"], ["--version"], ["version", "extra", "words"]):
            r = inst.keepd(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stdout, b"keepd 1.0.0\n", args)

    def test_unknown_or_missing_command_prints_general_usage(self):
        inst = self.install()
        for args in ([], ["VERSION"], ["Init"], ["nope"], [""]):
            r = inst.keepd(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stderr, GENERAL, args)
            self.assertEqual(r.stdout, b"", args)

    def test_usage_of_commands_with_required_words(self):
        inst = self.install()
        cases = [
            (["export", "./out"], b"usage: keepd export <out-dir> <query>   e.g.  export ./out case:CASE-2026-001\n"),
            (["docs"], b"usage: keepd docs <out-file.md>\n"),
            (["classify", "abc"], b"usage: keepd classify <digest> <brief|beleg|buch>\n"),
        ]
        for args, usage in cases:
            r = inst.keepd(*args)
            self.assertEqual((r.returncode, r.stderr), (2, usage), args)

    @posix_only("arguments are bytes; Windows passes UTF-16 text, which cannot hold them")
    def test_invalid_utf8_argument_is_refused(self):
        inst = self.install()
        r = inst.keepd("search", b"\xff\xfe")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b"keepd: argument is not valid UTF-8\n")

    def test_closed_stdout_does_not_crash(self):
        inst = self.install()
        p = subprocess.Popen([KEEPD, "version"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=inst.env())
        p.stdout.close()
        p.wait(timeout=TIMEOUT)
        self.assertIn(p.returncode, (0, 1))  # a negative code would mean killed by SIGPIPE

    def test_keepcap_version(self):
        r = subprocess.run([KEEPCAP, "version"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"keepcap 1.0.0\n")
