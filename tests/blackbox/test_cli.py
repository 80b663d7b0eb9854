import os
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

    def test_version_and_help_read_no_configuration(self):
        inst = self.install()
        cases = [
            ("no file", lambda: os.remove(inst.cfg)),
            ("a folder in its place", lambda: (os.remove(inst.cfg), os.mkdir(inst.cfg))),
        ]
        for name, spoil in cases:
            with self.subTest(name):
                if os.path.isdir(inst.cfg):
                    os.rmdir(inst.cfg)
                inst.write_cfg()
                spoil()
                for args, out in ((["version"], b"keepd 1.0.0\n"), (["--version"], b"keepd 1.0.0\n"),
                                  (["help"], None), (["--help"], None), (["-h"], None)):
                    r = inst.keepd(*args)
                    self.assertEqual((r.returncode, r.stderr), (0, b""), args)
                    if out:
                        self.assertEqual(r.stdout, out, args)
                    else:
                        # Every command with its arguments, where the settings come from, the statuses.
                        self.assertTrue(r.stdout.startswith(GENERAL + b"commands:\n"), r.stdout)
                        for part in (b"\n  export <out-dir> <query>   e.g.  export ./out case:CASE-2026-001\n",
                                     b"\n  purge [--confirm]\n", b"\n  register [--apply]\n",
                                     b"\n  hold add <hold-id> <query> | hold list | hold release <hold-id>\n",
                                     b"\n  /etc/pellor-journal/keepd.cfg\n",
                                     f"\n  {inst.cfg}   (PELLOR_KEEPD_CFG)\n".encode(),
                                     b"\n  3  verify: TAMPER SUSPECTED or CHAIN BROKEN\n"):
                            self.assertIn(part, r.stdout)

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
        self.assertEqual(p.stderr.read(), b"")  # a reader that went away is no error to report
        p.stderr.close()

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_a_failed_write_to_stdout_is_named(self):
        inst = self.install()
        with open("/dev/full", "wb") as full:
            r = subprocess.run([KEEPD, "version"], stdout=full, stderr=subprocess.PIPE, env=inst.env(),
                               timeout=TIMEOUT)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"keepd: cannot write to standard output: "), r.stderr)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)

    def test_keepcap_version(self):
        r = subprocess.run([KEEPCAP, "version"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"keepcap 1.0.0\n")


class ConfigurationMistakesTest(TempDirTest):
    """Each mistake in keepd.cfg gets one warning naming its line; what the file means stays as before."""

    def test_mistakes_are_warned_about_and_change_nothing(self):
        inst = self.install()
        self.assertEqual(inst.keepd("init").returncode, 0)
        good = "".join(f"{k} = {v}\n" for k, v in inst.settings.items())
        baseline = inst.keepd("status")
        self.assertEqual((baseline.returncode, baseline.stderr), (0, b""))
        where = f"keepd: warning: configuration {inst.cfg} line 6: "
        cases = [
            ("archiv_dir = /elsewhere\n", where + 'unknown key "archiv_dir" is ignored'),
            ("verify_interval_sec = 60\n", where + 'unknown key "verify_interval_sec" is ignored'),
            ("tsa_url: http://tsa.example\n", where + 'no "=" in "tsa_url: http://tsa.example"; the line is ignored'),
            ("filter_name = pellor # main\n",
             where + 'the value of filter_name holds " #"; it is taken whole (a comment needs a line of its own)'),
            ('tsa_url = ""\n', where + "the value of tsa_url holds quotes; they are part of the value"),
            ("# Größe\n", None),
            ("encrypt = on\n", where + 'encrypt = "on" is not one of 1, yes, true, 0, no, false (in small letters); '
                                       "it means false (encryption off)"),
            ("encrypt = no\n", None),
            ("api_bind = off\n", where + "api_bind is given again (first at line 4); this later value is used"),
            ("filter_name = pellor\u200bjournal\n",
             where + "the value of filter_name holds invisible characters (U+200B); they are part of the value"),
        ]
        for mistake, warning in cases:
            with self.subTest(mistake=mistake):
                with open(inst.cfg, "w", encoding="utf-8") as f:
                    f.write(good + mistake)
                r = inst.keepd("status")
                self.assertEqual((r.returncode, r.stdout), (0, baseline.stdout))
                self.assertEqual(r.stderr.decode(), warning + "\n" if warning else "")

        # A byte-order mark, as Windows editors write one, is no part of the first key.
        with open(inst.cfg, "wb") as f:
            f.write(b"\xef\xbb\xbf" + good.encode())
        r = inst.keepd("status")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, baseline.stdout, b""))

    def test_a_file_that_is_not_utf8_is_named_and_passed_over(self):
        inst = self.install()
        with open(inst.cfg, "ab") as f:
            f.write("# Gr\u00f6\u00dfe\n".encode("latin-1"))
        r = inst.keepd("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines()[0],
                         f"keepd: warning: configuration {inst.cfg} passed over: it is not UTF-8 text")
        self.assertIn(b"\nconfig        = none: defaults\n", r.stdout)
