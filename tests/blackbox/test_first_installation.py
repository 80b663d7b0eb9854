"""The mistakes of a first installation by the README, each with the answer that names it."""
import os
import shutil
import stat
import subprocess

import faults
from harness import KEEPD, TIMEOUT, WINDOWS, Installation, TempDirTest, posix_only

DEFAULT_ARCHIVE = "/var/lib/pellor-journal/archive"


def never_set_up(archive, integrity, index, config):
    return (f"{archive} was never set up (no .staging folder, no manifest in {integrity}, no catalog.tsv in "
            f"{index}); run keepd init with this configuration ({config}), or set PELLOR_KEEPD_CFG to the "
            "archive's keepd.cfg")


@posix_only("the default folders and accounts of a Linux installation")
class FirstInstallationTest(TempDirTest):
    def setUp(self):
        super().setUp()
        # A copy with no keepd.cfg beside it, so only the candidates a case names can be read.
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.keepd = os.path.join(self.bin, "keepd")
        shutil.copy2(KEEPD, self.keepd)
        os.makedirs(os.path.join(self.tmp, "data"))
        self.inst = Installation(os.path.join(self.tmp, "data"))

    def run_keepd(self, *args, env=None, account=None):
        env = dict(os.environ if env is None else env)
        cmd = [self.keepd, *args]
        if account:
            cmd = ["setpriv", "--reuid=" + account, "--regid=nogroup", "--clear-groups", *cmd]
        return subprocess.run(cmd, capture_output=True, timeout=TIMEOUT, env=env)

    def without_cfg(self):
        env = dict(os.environ)
        env.pop("PELLOR_KEEPD_CFG", None)
        return env

    def installed(self, **settings):
        """An installation set up by init, as the README's steps leave it."""
        self.inst = Installation(self.inst.root, **settings)
        r = self.run_keepd("init", env=self.inst.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.inst

    def test_each_mistake_gets_an_answer_that_names_it(self):
        if os.path.exists("/etc/pellor-journal/keepd.cfg") or os.path.isdir(DEFAULT_ARCHIVE):
            self.skipTest("this machine has an installation in the default folders")
        missing = os.path.join(self.tmp, "missing.cfg")
        d = self.inst
        default_integrity_there = os.path.exists("/var/lib/pellor-journal/integrity")

        def holds_unreadable():
            inst = self.installed()
            with open(os.path.join(inst.index, "holds.tsv"), "w", encoding="utf-8") as f:
                f.write(f"ADD\tCASE-1\t{'a' * 64}\t1\tfrom:a\nADD\tCASE-2\t{'b' * 64}\t1\tfrom:b\n")
            if not faults.available():
                self.skipTest("fault-injection library not built")
            return faults.run([self.keepd, "hold", "list"], inst.env(), calls="open", n=1, errno="EACCES",
                              path="holds.tsv")

        def root_owned_parent():
            if os.geteuid() != 0 or not shutil.which("setpriv"):
                self.skipTest("needs root and setpriv to run as another account")
            parent = os.path.join(self.tmp, "root-owned")
            os.makedirs(parent)
            inst = Installation(self.inst.root, spool_dir=os.path.join(parent, "pj", "spool"),
                                archive_dir=os.path.join(parent, "pj", "archive"))
            for folder in (self.tmp, self.inst.root, self.bin):
                os.chmod(folder, 0o755)
            os.chmod(inst.cfg, 0o644)
            return self.run_keepd("init", env=inst.env(), account="nobody")

        spool_parent = os.path.join(self.tmp, "root-owned")
        cases = [
            # No configuration anywhere: the defaults are never checked as a sound, empty archive.
            ("no configuration", lambda: self.run_keepd("verify", env=self.without_cfg()), 1,
             f"config=none: defaults  archive_dir={DEFAULT_ARCHIVE}\n",
             "verify failed: " + never_set_up(DEFAULT_ARCHIVE, "/var/lib/pellor-journal/integrity",
                                              "/var/lib/pellor-journal/index", "none: defaults") + "\n"),
            # PELLOR_KEEPD_CFG with a typo: said once, and what is read instead is named.
            ("wrong configuration path",
             lambda: self.run_keepd("verify", env={**self.without_cfg(), "PELLOR_KEEPD_CFG": missing}), 1,
             f"config=none: defaults  archive_dir={DEFAULT_ARCHIVE}\n",
             f"keepd: warning: PELLOR_KEEPD_CFG names {missing}, which does not exist; using the defaults\n"
             "verify failed: " + never_set_up(DEFAULT_ARCHIVE, "/var/lib/pellor-journal/integrity",
                                              "/var/lib/pellor-journal/index", "none: defaults") + "\n"),
            # A configuration whose folders were never set up: verify refuses, status warns.
            ("verify before init", lambda: self.run_keepd("verify", env=d.env()), 1,
             f"config={d.cfg}  archive_dir={d.archive}\n",
             "verify failed: " + never_set_up(d.archive, d.integrity, d.index, d.cfg) + "\n"),
            ("status before init", lambda: self.run_keepd("status", env=d.env()), 0, None,
             f"warning: spool_dir {d.spool} does not exist; nothing can be archived until keepcap writes there "
             "(spool_dir in keepd.cfg and keepcap.cfg must name one folder)\n"
             "warning: " + never_set_up(d.archive, d.integrity, d.index, d.cfg) + "\n"),
            # A yes/no value the rules do not know: what it means now is said.
            ("unknown flag value", lambda: self.run_keepd("init", env=self.installed(encrypt="on").env()), 0, None,
             f'keepd: warning: configuration {d.cfg} line 6: encrypt = "on" is not one of 1, yes, true, 0, no, '
             "false (in small letters); it means false (encryption off)\n"),
            # Two active holds in a file that cannot be read: no "no legal holds", no "damaged".
            ("unreadable side file", holds_unreadable, 1, "",
             f"cannot read {d.index}/holds.tsv: Permission denied (os error 13)\n"),
            # The data root was not made for the service account.
            ("uninstalled data root", root_owned_parent, 1, "",
             f"init: cannot create {spool_parent}/pj/spool: Permission denied (os error 13); nobody may not create "
             f"folders in {spool_parent}: create {spool_parent}/pj for that account first "
             f"(as root: install -d -o nobody -m 0755 {spool_parent}/pj)\n"),
        ]
        for name, run, status, stdout, stderr in cases:
            with self.subTest(name):
                for sub in os.listdir(d.root):
                    path = os.path.join(d.root, sub)
                    if os.path.isdir(path) and not stat.S_ISLNK(os.lstat(path).st_mode):
                        shutil.rmtree(path)
                r = run()
                self.assertEqual((r.returncode, r.stderr.decode()), (status, stderr), r.stdout)
                if stdout is not None:
                    self.assertEqual(r.stdout.decode(), stdout)
                # A refused check leaves nothing behind it could later take for a baseline.
                self.assertFalse(os.path.exists(os.path.join(d.integrity, "00000001.manifest")))
        if not default_integrity_there:
            self.assertFalse(os.path.exists("/var/lib/pellor-journal/integrity"))
