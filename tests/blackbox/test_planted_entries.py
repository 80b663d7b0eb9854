"""Links, FIFOs, folders, foreign locks and stray names planted in the service's own folders (by an
account that may write there, or a careless operator) are refused with a line naming them: no command
follows them, hangs on them or changes anything outside."""
import fcntl
import hashlib
import os
import stat
import subprocess
import threading

from harness import TIMEOUT, WAIT, Installation, TempDirTest, posix_only
from records import archive, object_file, spool_record
from tsa_authority import pid_alive

Y1975 = 157766400  # old enough to be purgeable
DECOY = b"root-only secret that no command may read or change\n"


def snapshot(path):
    st = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_mode, st.st_ino, st.st_mtime_ns


@posix_only("symbolic links and FIFOs")
class PlantedEntriesTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.decoy = os.path.join(self.tmp, "decoy")
        with open(self.decoy, "wb") as f:
            f.write(DECOY)
        os.chmod(self.decoy, 0o600)
        self.n = 0

    def fresh(self):
        """An installation with one purgeable record archived."""
        self.n += 1
        root = os.path.join(self.tmp, f"inst{self.n}")
        os.mkdir(root)
        inst = Installation(root)
        self.assertEqual(inst.keepd("init").returncode, 0)
        digest = archive(self, inst, [spool_record("a@example.test", "b@example.test", "Old", Y1975)])[0]
        return inst, digest

    def plant(self, path, kind):
        if kind == "link":
            os.symlink(self.decoy, path)
        elif kind == "dangling link":
            os.symlink(path + ".made-through-the-link", path)
        elif kind == "FIFO":
            os.mkfifo(path)
        elif kind == "folder":
            os.mkdir(path)

    def test_every_fixed_name_refuses_what_is_no_regular_file(self):
        spool_one = ["run-once"]
        # the name (below the installation root), the command that opens it
        names = [
            ("index/catalog.tsv", spool_one),
            ("index/fulltext.tsv", spool_one),
            ("index/index.lock", spool_one),
            ("index/index.lock.queue", spool_one),
            ("index/holds.tsv", ["hold", "add", "H1", "from:a@example.test"]),
            ("index/class.tsv", ["classify", "{digest}", "beleg"]),
            ("index/retention.lock", ["hold", "add", "H1", "from:a@example.test"]),
            ("index/purge-audit.log", ["purge", "x", "--confirm"]),
            ("integrity/manifest.lock", ["verify"]),
            ("integrity/manifest.lock.queue", ["verify"]),
        ]
        for name, words in names:
            for kind in ("link", "dangling link", "FIFO", "folder"):
                with self.subTest(name=name, kind=kind):
                    inst, digest = self.fresh()
                    path = os.path.join(inst.root, name)
                    if os.path.lexists(path):
                        os.remove(path)
                    self.plant(path, kind)
                    if words is spool_one:
                        archive_input = spool_record("c@example.test", "d@example.test", "New; x", 1767341700)
                        with open(os.path.join(inst.spool, "0-1-1.spool"), "wb") as f:
                            f.write(archive_input)
                    before = snapshot(self.decoy)
                    r = inst.keepd(*[w.format(digest=digest) for w in words], timeout=TIMEOUT)
                    said = r.stdout + r.stderr
                    self.assertIn((path + ": ").encode(), said, (r.returncode, said))
                    self.assertEqual(snapshot(self.decoy), before)
                    self.assertFalse(os.path.lexists(path + ".made-through-the-link"))
                    planted = os.lstat(path)
                    want = {"link": stat.S_ISLNK, "dangling link": stat.S_ISLNK, "FIFO": stat.S_ISFIFO,
                            "folder": stat.S_ISDIR}[kind]
                    self.assertTrue(want(planted.st_mode), planted)
                    if name == "index/purge-audit.log":
                        # Nothing is purged without its audit line.
                        self.assertTrue(os.path.exists(object_file(inst, digest)))
                    if words is spool_one and name != "index/fulltext.tsv":
                        # The record waits in the spool for the next pass.
                        self.assertTrue(os.path.exists(os.path.join(inst.spool, "0-1-1.spool")))

    def test_spool_takes_only_regular_files(self):
        inst, _ = self.fresh()
        os.symlink(self.decoy, os.path.join(inst.spool, "1-1-1.spool"))
        os.mkfifo(os.path.join(inst.spool, "2-1-1.spool"))
        os.mkdir(os.path.join(inst.spool, "3-1-1.spool"))
        real = spool_record("c@example.test", "d@example.test", "Real", 1767341700)
        with open(os.path.join(inst.spool, "4-1-1.spool"), "wb") as f:
            f.write(real)
        r = inst.keepd("run-once", timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("1-1-1.spool", "2-1-1.spool", "3-1-1.spool"):
            path = os.path.join(inst.spool, name)
            self.assertEqual(r.stdout.count(f" not a regular file, left in the spool: {path}\n".encode()), 1, r.stdout)
            self.assertTrue(os.path.lexists(path))
        self.assertFalse(os.path.exists(object_file(inst, hashlib.sha256(DECOY).hexdigest())))
        self.assertTrue(os.path.exists(object_file(inst, hashlib.sha256(real).hexdigest())))
        self.assertFalse(os.path.exists(os.path.join(inst.spool, "4-1-1.spool")))

    def test_a_staging_folder_that_is_not_the_services_own_stops_ingest(self):
        cases = ["link", "file"]
        if os.geteuid() == 0:
            cases.append("foreign owner")
        for kind in cases:
            with self.subTest(kind=kind):
                inst, _ = self.fresh()
                staging = os.path.join(inst.archive, ".staging")
                os.rmdir(staging)
                elsewhere = os.path.join(inst.root, "elsewhere")
                os.mkdir(elsewhere)
                if kind == "link":
                    os.symlink(elsewhere, staging)
                elif kind == "file":
                    open(staging, "wb").close()
                else:
                    os.mkdir(staging)
                    os.chown(staging, 65534, 65534)
                record = spool_record("c@example.test", "d@example.test", "Staged", 1767341700)
                spooled = os.path.join(inst.spool, "5-1-1.spool")
                with open(spooled, "wb") as f:
                    f.write(record)
                r = inst.keepd("run-once", timeout=TIMEOUT)
                self.assertIn(b"archive-error (kept in spool): ", r.stdout)
                self.assertIn(f": {staging}: ".encode(), r.stdout)
                self.assertTrue(os.path.exists(os.path.join(inst.spool, "5-1-1.spool")))
                self.assertFalse(os.path.exists(object_file(inst, hashlib.sha256(record).hexdigest())))
                self.assertEqual(os.listdir(elsewhere), [])

    def test_a_lock_held_elsewhere_is_waited_for_then_named(self):
        inst, _ = self.fresh()
        lock = os.path.join(inst.integrity, "manifest.lock")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        # Released while the command waits: it goes on.
        verify = subprocess.Popen([os.environ["KEEPD_BIN"], "verify"], env=inst.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        threading.Timer(1.0, fcntl.flock, (fd, fcntl.LOCK_UN)).start()
        out, err = verify.communicate(timeout=WAIT)
        self.assertEqual(verify.returncode, 0, err)
        self.assertIn(b"integrity OK", out)
        # Never released: the command gives up and says which lock.
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = inst.keepd("verify", timeout=TIMEOUT)
        self.assertTrue(r.stderr.startswith(f"verify failed: {lock}: held by another process".encode()), r.stderr)
        self.assertFalse(os.path.exists(os.path.join(inst.integrity, "00000002.manifest")))

    def test_modes_are_private_whatever_the_umask(self):
        root = os.path.join(self.tmp, "umask")
        os.mkdir(root)
        inst = Installation(root)
        old = os.umask(0o022)
        try:
            self.assertEqual(inst.keepd("init").returncode, 0)
            digest = archive(self, inst, [spool_record("a@example.test", "b@example.test", "Modes", 1767341700)])[0]
            self.assertEqual(inst.keepd("verify").returncode, 0)
        finally:
            os.umask(old)
        mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
        self.assertEqual(mode(inst.spool), 0o770)
        for folder in (inst.archive, inst.integrity, inst.index, os.path.join(inst.archive, ".staging"),
                       os.path.join(inst.archive, digest[:2]), os.path.join(inst.archive, digest[:2], digest[2:4])):
            self.assertEqual(mode(folder), 0o700, folder)
        files = [object_file(inst, digest), os.path.join(inst.index, "catalog.tsv"),
                 os.path.join(inst.index, "fulltext.tsv"), os.path.join(inst.integrity, "00000001.manifest")]
        for path in files:
            self.assertEqual(mode(path), 0o600, path)

    def test_export_never_writes_into_the_services_folders_or_through_a_link(self):
        inst, _ = self.fresh()
        link = os.path.join(inst.root, "out-link")
        os.symlink(inst.integrity, link)
        targets = [os.path.join(inst.integrity, "18446744073709551615.manifest.tsr"),
                   os.path.join(inst.index, "class.tsv"), os.path.join(inst.archive, "x"),
                   os.path.join(inst.spool, "y"), link, os.path.join(link, "z")]
        before = {d: sorted(os.listdir(d)) for d in (inst.integrity, inst.index, inst.archive, inst.spool)}
        for target in targets:
            with self.subTest(target=target):
                r = inst.keepd("export", target, "from:a@example.test")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith(f"export failed: {target}: ".encode()), r.stderr)
        self.assertEqual({d: sorted(os.listdir(d)) for d in before}, before)
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_stray_manifest_names_never_stop_the_checks(self):
        inst, _ = self.fresh()
        self.assertEqual(inst.keepd("verify").returncode, 0)
        open(os.path.join(inst.integrity, "18446744073709551615.manifest.tsr"), "wb").close()
        os.mkdir(os.path.join(inst.integrity, "99.manifest"))
        r = inst.keepd("verify")
        said = r.stdout + r.stderr
        self.assertIn(b"18446744073709551615.manifest.tsr: bears an implausible number", said)
        self.assertIn(b"99.manifest: not a regular file", said)
        self.assertTrue(os.path.isfile(os.path.join(inst.integrity, "00000002.manifest")), said)
        self.assertTrue(os.path.isdir(os.path.join(inst.integrity, "99.manifest")))

    def test_a_lone_reply_far_ahead_is_reported_once_and_moves_no_number(self):
        inst, _ = self.fresh()
        self.assertEqual(inst.keepd("verify").returncode, 0)
        planted = os.path.join(inst.integrity, "999999999999.manifest.tsr")
        open(planted, "wb").close()
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(f"!! CHAIN BROKEN: {planted} has no manifest\n".encode(), r.stdout)
        # The first line names the configuration and the archive checked.
        self.assertTrue(r.stdout.splitlines()[1].startswith(b"manifest #2 "), r.stdout)
        for seq in (3, 4):
            r = inst.keepd("verify")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertTrue(r.stdout.splitlines()[1].startswith(f"manifest #{seq} ".encode()), r.stdout)
            self.assertIn(b"integrity OK", r.stdout)
        self.assertEqual(sorted(n for n in os.listdir(inst.integrity) if n.endswith(".manifest")),
                         ["00000001.manifest", "00000002.manifest", "00000003.manifest", "00000004.manifest"])
        self.assertTrue(os.path.exists(planted))

    def test_commands_remove_stale_temporary_files_beside_what_they_write(self):
        dead = next(pid for pid in range(4194303, 1, -1) if not pid_alive(pid))
        old = os.stat(self.tmp).st_mtime - 3600
        # the folder (below the installation root), the command that writes in it; the manifest pass
        # of verify removes them without a word
        cases = [
            ("spool", ["run-once"]),
            ("archive/.staging", ["run-once"]),
            ("index", ["run-once"]),
            ("index", ["reindex"]),
            ("index", ["hold", "add", "case1", "from:a@example.test"]),
            ("index", ["classify", "{digest}", "buch"]),
            ("index", ["purge"]),
            ("integrity", ["verify"]),
            ("integrity", ["timestamp"]),
            ("keys", ["init"]),
        ]
        for folder, words in cases:
            with self.subTest(folder=folder, command=words[0]):
                inst, digest = self.fresh()
                where = os.path.join(inst.root, folder)
                os.makedirs(where, exist_ok=True)
                stale = os.path.join(where, f"catalog.tsv.{dead}-0123456789abcdef.tmp")
                live = os.path.join(where, f"catalog.tsv.{os.getpid()}-fedcba9876543210.tmp")
                for path in (stale, live):
                    with open(path, "wb") as f:
                        f.write(b"left by a writer")
                    os.utime(path, (old, old))
                r = inst.keepd(*[w.format(digest=digest) for w in words])
                if words[0] != "verify":
                    self.assertIn(b"stale-temp-removed " + stale.encode() + b"\n", r.stderr, r.stdout)
                self.assertFalse(os.path.exists(stale))
                self.assertTrue(os.path.exists(live))
