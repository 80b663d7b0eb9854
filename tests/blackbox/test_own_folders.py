"""The service's own folders and secrets: none that another account controls is used."""
import glob
import os
import shutil
import subprocess

from harness import KEEPD, TIMEOUT, TempDirTest, free_port, posix_only
from spool_records import object_path, put_spool, spool_record

NOBODY = 65534


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@posix_only("owners and mode bits of POSIX folders")
class OwnFoldersTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install(index_dir=os.path.join(self.tmp, "index"))
        self.record = spool_record("a@example.org", ["b@example.com"], 1767225600, "Invoice")
        self.digest = put_spool(self.inst, [self.record])[0]
        self.fan_out = os.path.join(self.inst.archive, self.digest[:2], self.digest[2:4])

    def tree(self):
        return sorted(os.path.join(d, n) for d, ds, fs in os.walk(self.tmp) for n in ds + fs
                      if not d.startswith(self.inst.spool))

    def spooled(self):
        return sorted(os.listdir(self.inst.spool))

    def test_a_folder_another_account_controls_is_refused_and_nothing_goes_into_it(self):
        i = self.inst
        keys = i.keys
        nobody_owns = lambda p: os.chown(p, NOBODY, NOBODY)
        wide = lambda p: os.chmod(p, 0o777)
        cases = [
            # (what, folder, change, the refusal's reason and mend)
            ("archive 0777", i.archive, wide, "writable by group or others; mend: chmod go-w"),
            ("fan-out folder made by nobody", self.fan_out, nobody_owns, "owned by another account; mend: chown root"),
            ("first fan-out folder made by nobody", os.path.dirname(self.fan_out), nobody_owns,
             "owned by another account; mend: chown root"),
            ("manifest folder 0777", i.integrity, wide, "writable by group or others"),
            ("manifest folder made by nobody", i.integrity, nobody_owns, "owned by another account"),
            ("index folder 0777", i.index, wide, "writable by group or others"),
            ("index folder made by nobody", i.index, nobody_owns, "owned by another account"),
            ("keys folder 0777", keys, wide, "writable by group or others"),
            ("keys folder made by nobody", keys, nobody_owns, "owned by another account"),
        ]
        for what, folder, change, reason in cases:
            with self.subTest(what):
                for p in (i.archive, i.integrity, i.index, keys):
                    shutil.rmtree(p, ignore_errors=True)
                os.makedirs(i.archive, mode=0o700, exist_ok=True)  # the service's own: root's
                os.makedirs(folder, mode=0o700, exist_ok=True)
                change(folder)
                before = self.spooled(), self.tree()
                for command in (["run-once"], ["verify"], ["reindex"], ["classify", self.digest, "brief"]):
                    r = i.keepd(*command)
                    self.assertEqual(r.returncode, 1, (command, r.stderr))
                    self.assertIn(f"keepd: folder refused: {folder} (owner ", r.stderr.decode(), command)
                    self.assertIn(reason, r.stderr.decode(), command)
                self.assertEqual((self.spooled(), self.tree()), before)
                status = i.keepd("status")
                self.assertEqual(status.returncode, 0, status.stderr)
                self.assertIn(f"refused       = folder refused: {folder} (owner ", status.stdout.decode())

    def test_a_wider_fan_out_folder_of_the_service_is_brought_to_0700(self):
        os.makedirs(self.fan_out, mode=0o700)
        os.chmod(self.fan_out, 0o777)
        r = self.inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(self.fan_out).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.isfile(object_path(self.inst, self.digest)))
        self.assertEqual(self.spooled(), [])

    def test_writing_commands_run_only_as_the_archives_owner(self):
        i = self.inst
        self.assertEqual(i.keepd("run-once").returncode, 0)
        os.mkdir(i.integrity, 0o700)
        os.chmod(self.tmp, 0o755)
        for d, ds, fs in os.walk(self.tmp):
            for n in ds + fs:
                os.chown(os.path.join(d, n), NOBODY, NOBODY)
        os.chown(i.cfg, 0, 0)
        for command in (["verify"], ["run-once"], ["timestamp"], ["purge"], ["hold", "add", "h", "from:x"]):
            with self.subTest(command):
                r = i.keepd(*command)
                self.assertEqual(r.returncode, 1, (command, r.stderr))
                self.assertEqual(r.stderr.decode(),
                                 f"keepd: {i.archive} belongs to nobody, not to root: run as nobody\n")
        self.assertEqual(os.listdir(i.integrity), [])
        # As the owner, the command runs.
        r = subprocess.run([KEEPD, "verify"], capture_output=True, timeout=TIMEOUT, env=i.env(),
                           preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Reading commands may run as any account that can read.
        r = i.keepd("search", "subject:Invoice")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Invoice", r.stdout)


@posix_only("owners and mode bits of POSIX files")
class OwnSecretsTest(TempDirTest):
    def test_a_key_or_token_file_another_account_controls_is_refused(self):
        def nobody_owns(p):
            os.chown(p, NOBODY, NOBODY)

        def second_link(p):
            os.link(p, p + ".other")

        def wide(p):
            os.chmod(p, 0o666)

        cases = [
            ("archive.key", nobody_owns, "owned by another account"),
            ("archive.key", second_link, "2 links to it"),
            ("archive.key", wide, "writable by group or others"),
            ("archive.key.check", nobody_owns, "owned by another account"),
        ]
        for name, change, reason in cases:
            with self.subTest(f"{name}: {reason}"):
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp, 0o700)
                inst = self.install(encrypt="true")
                put_spool(inst, [spool_record("a@example.org", ["b@example.com"], 1767225600, "x")])
                self.assertEqual(inst.keepd("status").returncode, 0)  # makes the key and its check value
                key = os.path.join(inst.keys, name)
                change(key)
                r = inst.keepd("run-once")
                self.assertEqual(r.returncode, 1, r.stderr)
                what = "key file" if name == "archive.key" else "key check value"
                self.assertIn(f"FATAL: encryption enabled but key unavailable ({inst.keys}/archive.key): "
                              f"{what} refused: {key} (owner ", r.stderr.decode())
                self.assertIn(reason, r.stderr.decode())
                self.assertEqual(len(os.listdir(inst.spool)), 1)

    def test_a_token_file_of_another_account_keeps_the_api_from_starting(self):
        port = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{port}")
        os.makedirs(inst.keys, mode=0o700)
        token_file = os.path.join(inst.keys, "api-tokens.tsv")
        with open(token_file, "w") as f:
            f.write("admin\t" + "a" * 32 + "\nauditor\t" + "b" * 32 + "\n")
        os.chmod(token_file, 0o600)
        os.chown(token_file, NOBODY, NOBODY)
        r = inst.keepd("serve-api", timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"token file refused: {token_file} (owner nobody, mode 0600, 1 link): owned by another "
                      f"account; mend: chown root '{token_file}' && chmod go-w '{token_file}'", r.stderr.decode())


@posix_only("owners and mode bits of POSIX folders")
class RefusedFolderHealthTest(TempDirTest):
    def test_health_names_a_folder_that_became_wide_while_the_server_runs(self):
        from server_process import control_request, read_tokens, start_server
        port = free_port()
        inst = self.install(api_bind=f"127.0.0.1:{port}")
        for folder in (inst.archive, inst.integrity):
            os.makedirs(folder, mode=0o700)
        start_server(self, inst, "serve-api", b"control API on")
        admin, _ = read_tokens(inst)
        self.assertNotIn("refused_folder=", control_request(port, admin, "HEALTH"))
        os.chmod(inst.integrity, 0o777)
        reply = control_request(port, admin, "HEALTH").splitlines()
        self.assertEqual(reply[0], "OK 15")
        self.assertEqual(reply[-1], f"refused_folder=folder refused: {inst.integrity} (owner root, mode 0777): "
                                    f"writable by group or others; mend: chmod go-w '{inst.integrity}'")
