import os
import pwd
import subprocess
import textwrap
import unittest

import faults
from harness import KEEPD, TIMEOUT, WINDOWS, TempDirTest, joined, os_text, posix_only

EXE = "/opt/keepcap/bin/keepcap"
STANZA = ('{Enabled=YES;LogLevel=3;Name=pellor-journal;ProgramName="/opt/keepcap/bin/keepcap";'
          'RestartPause=30s;Timeout=30s;}')
RULE = ('  (\n'
        '    6,\n'
        '    pellor-journal,\n'
        '    (("Message Size", "greater than", 0)),\n'
        '    ((ExternalFilter, pellor-journal))\n'
        '  ),\n')

CHILD = b"/usr/lib/mailserver/spamd\r\n"
MAIN = b'Domain = example.org;\nExternalFilters = ({Enabled=YES;Name=av;ProgramName="/bin/av";});\nLog = 1;\n'
RULES = b'(\n  (1, Spam, (("Header", "is", "X-Spam")), ((Discard))),\n)\n'


# The filter is not deployed in these tests; register says so each time.
NO_FILTER = f"warning: filter_exe {EXE} does not exist; deploy keepcap there before applying\n".encode()
NOT_FOUND = os_text("No such file or directory (os error 2)", "File not found. (os error 2)")


def plan_text(settings, child, main, rules):
    return ("Mail server registration plan (settings dir: %s)\n" % settings
            + "  - ChildProcs.data: " + ("already present" if child else "add program path") + "\n"
            + "  - Main.settings: " + ("ExternalFilters stanza already present" if main
                                       else "add ExternalFilters stanza (Enabled=YES)") + "\n"
            + "  - Rules.settings: " + ("rule already present" if rules
                                        else "add ExternalFilter rule (priority 6, all mail)") + "\n")


class RegisterTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.settings = os.path.join(self.tmp, "Settings")
        os.mkdir(self.settings)
        self.inst = self.install(mail_settings_dir=self.settings, filter_exe=EXE)

    def write(self, name, data):
        with open(os.path.join(self.settings, name), "wb") as f:
            f.write(data)

    def sample(self, child=CHILD, main=MAIN, rules=RULES):
        for name, data in (("ChildProcs.data", child), ("Main.settings", main), ("Rules.settings", rules)):
            if data is not None:
                self.write(name, data)

    def snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.settings)):
            with open(os.path.join(self.settings, name), "rb") as f:
                out[name] = f.read()
        return out

    def test_apply_then_apply_again(self):
        self.sample()
        r = self.inst.keepd("register", "extra", "--apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        paths = [joined(self.settings, n) for n in ("ChildProcs.data", "Main.settings", "Rules.settings")]
        self.assertEqual(r.stdout.decode(), plan_text(self.settings, False, False, False)
                         + "\napplied. Files written (backups made):\n"
                         + "".join("  - %s\n" % p for p in paths)
                         + "Now restart the mail server to load the changes.\n")

        files = self.snapshot()
        backups = sorted(n for n in files if ".bak-register-" in n)
        self.assertEqual(len(backups), 3, sorted(files))
        stamp = backups[0].rsplit("-", 1)[1]
        self.assertTrue(stamp.isdigit())
        self.assertEqual(set(files), {"ChildProcs.data", "Main.settings", "Rules.settings"}
                         | {n + ".bak-register-" + stamp for n in ("ChildProcs.data", "Main.settings", "Rules.settings")})
        self.assertEqual(files["ChildProcs.data.bak-register-" + stamp], CHILD)
        self.assertEqual(files["Main.settings.bak-register-" + stamp], MAIN)
        self.assertEqual(files["Rules.settings.bak-register-" + stamp], RULES)
        self.assertEqual(files["ChildProcs.data"], CHILD + EXE.encode() + b"\n")
        self.assertEqual(files["Main.settings"], MAIN.replace(b'"/bin/av";}', b'"/bin/av";},' + STANZA.encode()))
        self.assertEqual(files["Rules.settings"], b"(\n" + RULE.encode() + RULES[2:])

        r = self.inst.keepd("register", "--apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        self.assertEqual(r.stdout.decode(), plan_text(self.settings, True, True, True)
                         + "already registered \u2014 nothing to do.\n")
        self.assertEqual(self.snapshot(), files)

    def test_filter_and_its_spool_are_compared_with_keepd(self):
        self.sample()
        exe = os.path.join(self.tmp, "bin", "keepcap")
        os.makedirs(os.path.dirname(exe))
        open(exe, "wb").close()
        cfg = os.path.join(self.tmp, "bin", "keepcap.cfg")
        self.inst.settings["filter_exe"] = exe
        self.inst.write_cfg()
        for spool, warned in [(self.inst.spool, False), (self.inst.spool + "2", True)]:
            with self.subTest(spool=spool):
                with open(cfg, "w", encoding="utf-8") as f:
                    f.write(f"spool_dir = {spool}\n")
                r = self.inst.keepd("register")
                want = (f"warning: keepcap's settings ({joined(os.path.dirname(exe), 'keepcap.cfg')}) give spool_dir {spool}, but keepd reads "
                        f"{self.inst.spool}; both must name one folder\n") if warned else ""
                self.assertEqual((r.returncode, r.stderr.decode()), (0, want))

    def test_dry_run_prints_plan_and_changes_nothing(self):
        # One file already holds its entry and is reported so.
        self.sample(child=b"/bin/x\n  " + EXE.encode() + b" \n")
        before = self.snapshot()
        r = self.inst.keepd("register", "--Apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        account = pwd.getpwuid(os.geteuid()).pw_name
        # The lines that --apply adds, as the files will hold them, and who writes them.
        added = ("\nlines --apply adds:\n  Main.settings:\n    " + STANZA + "\n  Rules.settings:\n"
                 + textwrap.indent(RULE, "    ")
                 + f"--apply writes them as {account} (this account), which must be allowed to change the files in "
                 f"{self.settings}.\n")
        self.assertEqual(r.stdout.decode(), plan_text(self.settings, True, False, False) + added
                         + "\nDRY RUN \u2014 no files changed. Re-run with --apply to write (each file is backed up first).\n"
                         + "SAFETY: keepcap is fail-closed. Deploy the exe to " + EXE
                         + " and ensure keepd is running BEFORE applying, or the mail server will hold mail."
                         + " Restart the mail server after applying.\n")
        self.assertEqual(self.snapshot(), before)

    def test_external_filters_list_forms(self):
        cases = [
            (b"ExternalFilters = ( );\n", b"ExternalFilters = (" + STANZA.encode() + b");\n"),
            (b"ExternalFilters = ({Name=av;},\n);\n", b"ExternalFilters = ({Name=av;},\n" + STANZA.encode() + b");\n"),
            (b"ExternalFilters = ({Name=av;});\n", b"ExternalFilters = ({Name=av;}," + STANZA.encode() + b");\n"),
        ]
        for main, expected in cases:
            self.sample(main=main)
            r = self.inst.keepd("register", "--apply")
            self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER), main)
            with open(os.path.join(self.settings, "Main.settings"), "rb") as f:
                self.assertEqual(f.read(), expected, main)

    def test_failures_stop_before_any_output_and_write_nothing(self):
        cases = [
            ({"rules": None}, f"register failed: {joined(self.settings, 'Rules.settings')}: {NOT_FOUND}\n"),
            ({"child": None, "main": None},
             f"register failed: {joined(self.settings, 'ChildProcs.data')}: {NOT_FOUND}\n"),
            ({"main": b"ExternalFilters = (\xff);\n"}, "register failed: Main.settings is not valid UTF-8 text\n"),
            ({"main": b"MyExternalFilters = ();\n# ExternalFilters = ();\n"},
             "register failed: could not locate ExternalFilters list in Main.settings\n"),
            ({"rules": b"# no rules\n"}, "register failed: could not parse Rules.settings outer list\n"),
            ({"main": b"ExternalFilters = ();\nExternalFilters = ();\n"},
             "register failed: Main.settings holds two top-level ExternalFilters keys: ambiguous, keep one by hand\n"),
            # Sparse: large on paper, no disk used; never read whole.
            ({"main": b"ExternalFilters = ();\n", "main_size": 64 << 20},
             f"register failed: {joined(self.settings, 'Main.settings')}: larger than 16 MiB, more than any "
             "settings file holds; not read\n"),
        ]
        for files, err in cases:
            for name in os.listdir(self.settings):
                os.remove(os.path.join(self.settings, name))
            size = files.pop("main_size", None)
            self.sample(**files)
            if size:
                os.truncate(os.path.join(self.settings, "Main.settings"), size)
            before = self.snapshot()
            r = self.inst.keepd("register", "--apply")
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", err), files)
            self.assertEqual(self.snapshot(), before, files)

    @posix_only("mode bits and owners; Windows files take the folder's access list")
    def test_rewritten_files_keep_their_access(self):
        self.sample()
        main = os.path.join(self.settings, "Main.settings")
        os.chmod(main, 0o600)
        owned = os.geteuid() == 0
        if owned:
            # The mail server's account, as the owner of its settings folder.
            os.chown(self.settings, 65534, 65534)
            os.chown(main, 65534, 65534)
        r = self.inst.keepd("register", "--apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        backup = [n for n in os.listdir(self.settings) if n.startswith("Main.settings.bak-register-")]
        for path in (main, os.path.join(self.settings, backup[0])):
            st = os.stat(path)
            self.assertEqual(st.st_mode & 0o7777, 0o600, path)
            if owned:
                self.assertEqual((st.st_uid, st.st_gid), (65534, 65534), path)

    def test_failed_write_keeps_earlier_files_and_touches_no_later(self):
        self.sample()
        # The last file's rename into place fails.
        r = faults.run([KEEPD, "register", "--apply"], self.inst.env(), "rename", n=1,
                       path=os.path.join(self.settings, "Rules.settings"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), plan_text(self.settings, False, False, False))
        self.assertEqual(r.stderr.decode(), NO_FILTER.decode()
                         + f"register apply failed: {os.path.join(self.settings, 'Rules.settings')}: "
                         "Input/output error (os error 5)\n")
        files = sorted(os.listdir(self.settings))
        with open(os.path.join(self.settings, "Rules.settings"), "rb") as f:
            self.assertEqual(f.read(), RULES)
        with open(os.path.join(self.settings, "ChildProcs.data"), "rb") as f:
            self.assertEqual(f.read(), CHILD + EXE.encode() + b"\n")
        self.assertEqual(len([n for n in files if ".bak-register-" in n]), 3, files)

    def test_parenthesis_inside_quoted_values_is_text(self):
        stanza = STANZA.encode()
        cases = [
            (b'ExternalFilters = ({Enabled=YES;Name=av;ProgramName="/opt/av (x64)/av";});\n',
             b'ExternalFilters = ({Enabled=YES;Name=av;ProgramName="/opt/av (x64)/av";},' + stanza + b');\n'),
            (b'ExternalFilters = ({Name=av;ProgramName="a)";},{Name=b;ProgramName="\\\\x\\"y)\\" z";});\n',
             b'ExternalFilters = ({Name=av;ProgramName="a)";},{Name=b;ProgramName="\\\\x\\"y)\\" z";},'
             + stanza + b');\n'),
        ]
        for main, expected in cases:
            self.sample(main=main)
            r = self.inst.keepd("register", "--apply")
            self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER), main)
            with open(os.path.join(self.settings, "Main.settings"), "rb") as f:
                self.assertEqual(f.read(), expected, main)
        # A quote that never closes leaves no list to find.
        for name in os.listdir(self.settings):
            os.remove(os.path.join(self.settings, name))
        self.sample(main=b'ExternalFilters = ({Name=av;ProgramName="/opt/av (x64);\n')
        before = self.snapshot()
        r = self.inst.keepd("register", "--apply")
        self.assertEqual(r.stderr, b"register failed: could not locate ExternalFilters list in Main.settings\n")
        self.assertEqual(self.snapshot(), before)

    def test_main_settings_shapes(self):
        # The filters' list is the top-level key ExternalFilters, read as the structure it is.
        stanza = STANZA.encode()
        av = b'{Enabled=YES;Name=av;Params=("-q", (x, y));ProgramName="/bin/av";}'
        cases = [
            (b"ExternalFilters = (" + av + b");\n", b"ExternalFilters = (" + av + b"," + stanza + b");\n"),
            (b"# ExternalFilters = (old);\nExternalFilters = ();\n",
             b"# ExternalFilters = (old);\nExternalFilters = (" + stanza + b");\n"),
            (b"/* ExternalFilters = ( */\nExternalFilters = ();\n",
             b"/* ExternalFilters = ( */\nExternalFilters = (" + stanza + b");\n"),
            (b"MyExternalFilters = ();\nExternalFilters = ();\n",
             b"MyExternalFilters = ();\nExternalFilters = (" + stanza + b");\n"),
        ]
        for main, expected in cases:
            self.sample(main=main)
            r = self.inst.keepd("register", "--apply")
            self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER), main)
            with open(os.path.join(self.settings, "Main.settings"), "rb") as f:
                self.assertEqual(f.read(), expected, main)
            r = self.inst.keepd("register", "--apply")
            self.assertEqual(r.stdout.decode(), plan_text(self.settings, True, True, True)
                             + "already registered \u2014 nothing to do.\n", main)

    def test_entry_that_would_not_run_is_reported_and_nothing_written(self):
        tail = ": change it by hand or remove it and run register again"
        cases = [
            (b'{Enabled=NO;Name=pellor-journal;ProgramName="' + EXE.encode() + b'";}', "disabled"),
            (b'{Enabled=YES;Name=pellor-journal;ProgramName="/old/keepcap";}', "at /old/keepcap"),
        ]
        for entry, what in cases:
            for name in os.listdir(self.settings):
                os.remove(os.path.join(self.settings, name))
            self.sample(main=b"ExternalFilters = (" + entry + b");\n")
            before = self.snapshot()
            for args in (("register",), ("register", "--apply")):
                r = self.inst.keepd(*args)
                self.assertEqual((r.returncode, r.stderr), (1, NO_FILTER), entry)
                lines = plan_text(self.settings, False, False, False).splitlines(keepends=True)
                lines[2] = f"  - Main.settings: registered but {what}{tail}\n"
                self.assertEqual(r.stdout.decode(), "".join(lines), entry)
                self.assertEqual(self.snapshot(), before, entry)

    @posix_only("symbolic links (Wine shows a host link as the file it names)")
    def test_settings_file_that_is_a_link_is_refused(self):
        real = os.path.join(self.tmp, "real")
        os.mkdir(real)
        self.sample()
        os.rename(os.path.join(self.settings, "Main.settings"), os.path.join(real, "Main.settings"))
        os.symlink(os.path.join("..", "real", "Main.settings"), os.path.join(self.settings, "Main.settings"))
        before = self.snapshot()
        r = self.inst.keepd("register", "--apply")
        link = joined(self.settings, "Main.settings")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", (
            f"register failed: {link} is a link; register edits only the settings file itself: "
            "put the file in the link's place or edit it by hand\n")))
        self.assertEqual(self.snapshot(), before)
        with open(os.path.join(real, "Main.settings"), "rb") as f:
            self.assertEqual(f.read(), MAIN)

    @posix_only("owners; Windows files take the folder's access list")
    def test_settings_file_of_a_third_account_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file to another account")
        self.sample()
        main = os.path.join(self.settings, "Main.settings")
        os.chown(main, 65534, 65534)
        before = self.snapshot()
        r = self.inst.keepd("register", "--apply")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", (
            f"register failed: {main} is owned by user 65534, neither the one running register (0) nor the "
            f"mail server's (0, owner of {self.settings}); register edits only files of these two\n")))
        self.assertEqual(self.snapshot(), before)
        # The account owning the settings folder is the mail server's: its files are edited.
        os.chown(self.settings, 65534, 65534)
        r = self.inst.keepd("register", "--apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        self.assertEqual(os.stat(main).st_uid, 65534)

    @posix_only("owners and a second user; Windows files take the folder's access list")
    def test_user_who_may_write_but_does_not_own_the_files_applies(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run keepd as another user")
        nobody = 65534
        self.sample()
        # The files stay root's, as the folder (the mail server's account is root); the other
        # user may write them and the folder.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.inst.cfg, 0o644)
        os.chmod(self.settings, 0o777)
        names = ("ChildProcs.data", "Main.settings", "Rules.settings")
        for name in names:
            os.chmod(os.path.join(self.settings, name), 0o666)
        try:
            r = subprocess.run([KEEPD, "register", "--apply"], capture_output=True, timeout=TIMEOUT,
                               env=self.inst.env(), preexec_fn=lambda: (os.setgid(nobody), os.setuid(nobody)))
        except subprocess.SubprocessError as e:
            self.skipTest(f"cannot run as another user here: {e}")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        self.assertIn(b"applied. Files written (backups made):", r.stdout)
        files = self.snapshot()
        self.assertEqual(files["Main.settings"], MAIN.replace(b'"/bin/av";}', b'"/bin/av";},' + STANZA.encode()))
        for name in names:
            st = os.stat(os.path.join(self.settings, name))
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, 0, 0o666), name)
            backup = [n for n in files if n.startswith(name + ".bak-register-")]
            self.assertEqual(len(backup), 1, backup)
            # The copy is the other user's own and open to no one else.
            st = os.stat(os.path.join(self.settings, backup[0]))
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (nobody, 0o600), name)

    @unittest.skipUnless(WINDOWS, "Windows only: the access list given in the creating call")
    def test_rewritten_file_and_backup_have_its_access_list_from_their_creation(self):
        # Wine keeps a file's access list as its mode bits: 0600 is a list that lets no
        # one else read, where a new file would get the folder's (read for others).
        self.sample()
        main = os.path.join(self.settings, "Main.settings")
        os.chmod(main, 0o600)
        r = self.inst.keepd("register", "--apply")
        self.assertEqual((r.returncode, r.stderr), (0, NO_FILTER))
        backup = [n for n in os.listdir(self.settings) if n.startswith("Main.settings.bak-register-")]
        for path in (main, os.path.join(self.settings, backup[0])):
            self.assertEqual(os.stat(path).st_mode & 0o007, 0, path)
