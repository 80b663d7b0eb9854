import os

from harness import WINDOWS, Installation, TempDirTest, joined, os_text, posix_only
from server_process import read_tokens


def web_ui(bind):
    return "off" if bind.strip() in ("", "off") else f"http://{bind}/"


def summary(inst, key_block):
    s = inst.settings
    return ("pellor-journal init \u2014 1.0.0\n"
            f"  spool    : {inst.spool}\n"
            f"  archive  : {inst.archive}\n"
            f"  integrity: {inst.integrity}\n"
            f"  index    : {joined(inst.root, 'index')}\n"
            f"  config   : {inst.cfg}\n"
            f"{key_block}"
            f"\n[api] control tokens ({joined(inst.root, 'keys', 'api-tokens.tsv')}):\n"
            f"      API bind: {s['api_bind']}    Web UI: {web_ui(s['web_bind'])}\n"
            "\n[worm] make the archive append-only (deletes then need an audited admin action):\n"
            + (worm_windows(inst) if WINDOWS else worm_posix(inst))
            + "\ninit complete. Start the service:  keepd run\n").encode()


def worm_posix(inst):
    return ("      set the append-only attribute (chattr +a) on the archive folder\n"
            f"      {inst.archive}\n"
            f"      and on its two levels of fan-out folders ({inst.archive}/?? and\n"
            f"      {inst.archive}/??/??), never on {inst.archive}/.staging;\n"
            "      folders made later do not inherit it, and a purge fails on folders that carry it.\n")


def worm_windows(inst):
    return ("      run the bundled harden-worm.ps1, or set a Deny-Delete ACL on\n"
            f"      {inst.archive}\n")


def snapshot(root):
    files = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                files[p] = f.read()
    return files


class InitTest(TempDirTest):
    def test_encrypted_init_twice_keeps_key_and_tokens(self):
        inst = self.install(encrypt="true", api_bind="127.0.0.1:19086", web_bind="127.0.0.1:19087")
        key_file = os.path.join(inst.keys, "archive.key")
        key_block = (f"\n[key] encryption ENABLED \u2014 archive key ready: {joined(inst.root, 'keys', 'archive.key')}\n"
                     "      *** BACK UP THIS KEY FILE NOW, OFFLINE AND SEPARATELY. ***\n"
                     "      Losing it makes the entire archive permanently unreadable\n"
                     "      (availability is a GoBD principle). It is generated once and\n"
                     "      never rotated in place.\n")
        first = inst.keepd("init")
        self.assertEqual((first.returncode, first.stderr), (0, b""))
        self.assertEqual(first.stdout, summary(inst, key_block))
        for d in (inst.spool, inst.archive, inst.integrity, inst.index):
            self.assertTrue(os.path.isdir(d), d)
        with open(key_file, "rb") as f:
            key = f.read()
        self.assertEqual(len(key), 32)
        tokens = read_tokens(inst)
        for t in tokens:
            self.assertRegex(t, r"^[0-9a-f]{32}$")
            self.assertNotIn(t.encode(), first.stdout)
        before = snapshot(self.tmp)

        second = inst.keepd("init")
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, first.stdout, b""))
        self.assertEqual(snapshot(self.tmp), before)

    def test_plain_init_with_existing_tokens_changes_nothing(self):
        inst = self.install()
        # Private, as init would make it: a folder others may read is named (see below).
        os.makedirs(inst.keys, mode=0o700)
        token_file = os.path.join(inst.keys, "api-tokens.tsv")
        with open(token_file, "w") as f:
            f.write("admin\tA\nauditor\tB\n")
        key_block = ("\n[key] encryption DISABLED (encrypt=false). For production set encrypt=true\n"
                     "      in the config and re-run `keepd init` to generate the key.\n")
        r = inst.keepd("init", "extra", "words")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, summary(inst, key_block))
        with open(token_file) as f:
            self.assertEqual(f.read(), "admin\tA\nauditor\tB\n")
        self.assertFalse(os.path.exists(os.path.join(inst.keys, "archive.key")))

    def test_key_advice_quotes_the_encrypt_setting(self):
        for setting, quoted in ((None, "false"), ("TRUE", "TRUE"), ("no", "no"), ("", "")):
            with self.subTest(setting=setting):
                root = os.path.join(self.tmp, f"case-{quoted or 'empty'}")
                os.makedirs(root)
                inst = Installation(root, **({} if setting is None else {"encrypt": setting}))
                r = inst.keepd("init")
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertIn(f"\n[key] encryption DISABLED (encrypt={quoted}). For production set encrypt=true\n"
                              .encode(), r.stdout)
                self.assertIn(b"    Web UI: off\n", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(inst.keys, "archive.key")))

    def test_failures_stop_at_the_failing_step(self):
        blocker = os.path.join(self.tmp, "blocker")
        open(blocker, "w").close()
        inst = self.install(index_dir=os.path.join(blocker, "index"))
        r = inst.keepd("init")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        exists = os_text("File exists (os error 17)", "File already exists. (os error 183)")
        self.assertEqual(r.stderr, f"init: cannot create {blocker}/index: {exists}\n".encode())
        for d in (inst.spool, inst.archive, inst.integrity):
            self.assertTrue(os.path.isdir(d), d)

        inst = self.install(token_file=os.path.join(blocker, "t.tsv"))
        r = inst.keepd("init")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"init: token setup failed: cannot create {blocker}: {exists}\n".encode())

        inst = self.install(encrypt="true", key_file=os.path.join(blocker, "k.key"))
        r = inst.keepd("init")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"init: key setup failed: cannot create {blocker}: {exists}\n".encode())

    @posix_only("mode bits; Windows access lists are read by the programs and not made up by Wine")
    def test_existing_folders_others_may_change_are_named_once(self):
        inst = self.install()
        for path, mode in ((inst.spool, 0o777), (inst.archive, 0o755), (inst.integrity, 0o700), (inst.keys, 0o777)):
            os.makedirs(path)
            os.chmod(path, mode)
        r = inst.keepd("init")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, (f"warning: {inst.spool} is open to more accounts than it needs (mode 0777, wanted 0770)\n"
                                    f"warning: {inst.archive} is open to more accounts than it needs (mode 0755, wanted 0700)\n"
                                    f"warning: {inst.keys} is open to more accounts than it needs (mode 0777, wanted 0700)\n"
                                    ).encode())
        self.assertEqual(r.stdout, inst.keepd("init").stdout)
