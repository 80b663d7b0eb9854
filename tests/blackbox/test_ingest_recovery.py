"""Ingest under faults, kills and concurrent passes: no record lost, none unsearchable, no second key."""
import concurrent.futures
import ctypes
import ctypes.util
import functools
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time

import faults
import test_run_loop
from harness import KEEPD, TIMEOUT, WINDOWS, Installation, TempDirTest, joined
from spool_records import put_spool, spool_record


@functools.cache
def sodium():
    return ctypes.CDLL(ctypes.util.find_library("sodium"))


def open_sealed(key, obj):
    """The plain record of an object in the QVE1 form (or the bytes themselves)."""
    if len(obj) < 28 or obj[:4] != b"QVE1":
        return obj
    body = obj[28:]
    out = ctypes.create_string_buffer(max(len(body) - 16, 1))
    out_len = ctypes.c_ulonglong(0)
    rc = sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(
        out, ctypes.byref(out_len), None, body, ctypes.c_ulonglong(len(body)), None,
        ctypes.c_ulonglong(0), obj[4:28], key)
    if rc != 0:
        raise AssertionError("object does not authenticate")
    return out.raw[:out_len.value]

ERROR_EVENTS = (b" spool-read-error ", b" archive-error ", b" index-append-error ", b" index-lock-error ")


def records(count, first=0):
    return [spool_record(f"s{n}@example.org", ["r@example.com"], 1772445600 + n, f"Record {n}",
                         body=f"word{n} shared text\r\n") for n in range(first, first + count)]


def fast_root():
    """A folder on tmpfs when there is one: these tests are about order, not the disk."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    return tempfile.mkdtemp(prefix="pellor-rec-", dir=base)


def index_digests(inst, name):
    try:
        with open(os.path.join(inst.index, name), "rb") as f:
            return [line.split(b"\t")[0].decode() for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def archived(inst, key=None):
    """{digest: plain record} of every object file, each checked against its name."""
    out = {}
    for folder, dirs, files in os.walk(inst.archive):
        if folder == inst.archive and ".staging" in dirs:
            dirs.remove(".staging")
        for name in files:
            if name.endswith(".m"):
                with open(os.path.join(folder, name), "rb") as f:
                    plain = open_sealed(key, f.read()) if key else f.read()
                assert hashlib.sha256(plain).hexdigest() + ".m" == name, f"{name} does not hold its record"
                out[name[:-2]] = plain
    return out


class Checks:
    def assert_whole(self, inst, expected, key=None):
        """Spool empty, every expected record archived once and indexed by exactly one line of each file."""
        self.assertEqual(os.listdir(inst.spool), [])
        self.assertEqual(sorted(archived(inst, key)), sorted(expected))
        for name in ("catalog.tsv", "fulltext.tsv"):
            self.assertEqual(sorted(index_digests(inst, name)), sorted(expected), name)


class KeyTest(TempDirTest):
    def test_missing_key_of_an_encrypted_archive_is_fatal_and_never_replaced(self):
        inst = self.install(encrypt="true")
        put_spool(inst, records(2))
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        key_file = os.path.join(inst.keys, "archive.key")
        os.rename(key_file, key_file + ".offline")
        shown = joined(inst.root, "keys", "archive.key")  # the default beside archive_dir, as keepd joins it
        fatal = (f"FATAL: encryption enabled but key unavailable ({shown}): key file {shown} is missing "
                 "but the archive holds encrypted records; restore the key file from its backup\n").encode()
        out = os.path.join(self.tmp, "out")
        for args in (["run-once"], ["status"], ["reindex"], ["export", out, "from:s1@example.org"], ["init"]):
            r = inst.keepd(*args)
            self.assertEqual(r.returncode, 1, args)
            if args == ["init"]:
                self.assertIn(b"init: key setup failed: key file " + shown.encode(), r.stderr)
            else:
                self.assertEqual(r.stderr, fatal, args)
            self.assertFalse(os.path.exists(key_file), args)
        # Restored, the archive reads again under its one key.
        os.rename(key_file + ".offline", key_file)
        r = inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: 2 record(s) indexed from {inst.archive}\n".encode())


class SettingsTest(TempDirTest):
    def test_a_settings_file_that_exists_but_cannot_be_read_ends_keepd(self):
        inst = self.install()
        put_spool(inst, records(3))
        folder_cfg = os.path.join(self.tmp, "folder.cfg")
        os.makedirs(folder_cfg)
        cases = [  # (settings path, fault errno or None, error text)
            (inst.cfg, "EIO", "Input/output error (os error 5)"),
            (inst.cfg, "EACCES", "Permission denied (os error 13)"),
            (folder_cfg, None, "Is a directory (os error 21)"),
        ]
        for path, errno, text in cases:
            env = inst.env(PELLOR_KEEPD_CFG=path)
            for args in (["run-once"], ["verify"]):
                if errno and not faults.available():
                    self.skipTest("fault library not built")
                r = (faults.run([KEEPD, *args], env, calls="open", n=1, errno=errno, path=path) if errno
                     else subprocess.run([KEEPD, *args], capture_output=True, timeout=TIMEOUT, env=env))
                self.assertEqual(r.returncode, 1, (path, errno, args))
                self.assertEqual(r.stderr, f"keepd: cannot read configuration file {path}: {text}\n".encode())
                self.assertEqual(r.stdout, b"")
        self.assertEqual(len(os.listdir(inst.spool)), 3)
        self.assertFalse(os.path.exists(inst.archive))


class AppendOnlyTest(TempDirTest, Checks):
    def chattr(self, flag, *paths):
        return subprocess.run(["chattr", flag, *paths], capture_output=True, timeout=TIMEOUT).returncode == 0

    def test_ingest_works_on_append_only_archive_folders(self):
        inst = self.install(encrypt="true")
        first = records(4)
        put_spool(inst, first)
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        folders = [inst.archive] + [os.path.join(inst.archive, a) for a in os.listdir(inst.archive) if a != ".staging"]
        folders += [os.path.join(f, b) for f in folders[1:] for b in os.listdir(f)]
        if not shutil.which("chattr") or not self.chattr("+a", *folders):
            self.skipTest("the append-only attribute cannot be set here")
        self.addCleanup(self.chattr, "-a", *folders)
        # New records whose folders already carry the attribute, new ones that need new
        # folders, and records already archived.
        leaves = {os.path.relpath(f, inst.archive).replace(os.sep, "") for f in folders if f.count(os.sep) -
                  inst.archive.count(os.sep) == 2}
        into_existing = []
        n = 1000
        while len(into_existing) < 2:
            data = records(1, first=n)[0]
            if hashlib.sha256(data).hexdigest()[:4] in leaves:
                into_existing.append(data)
            n += 1
        again = first[:2]
        fresh = into_existing + records(4, first=100)
        os.makedirs(inst.spool, exist_ok=True)
        for n, data in enumerate(again + fresh):
            with open(os.path.join(inst.spool, f"{n:032x}-1-{n}.spool"), "wb") as f:
                f.write(data)
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b"run-once: archived=6 duplicate=2 errors=0\n"), r.stdout[-300:])
        with open(os.path.join(inst.keys, "archive.key"), "rb") as f:
            key = f.read()
        expected = [hashlib.sha256(d).hexdigest() for d in first + fresh]
        self.assert_whole(inst, expected, key)
        # No temporary file was left behind anywhere, in the staging folder neither.
        for folder, _, files in os.walk(inst.archive):
            self.assertEqual([f for f in files if not f.endswith(".m")], [], folder)


class ConcurrentPassTest(TempDirTest, Checks):
    def test_passes_at_once_report_nothing_false_and_index_each_record_once(self):
        inst = self.install()
        expected = []
        for trial in range(8):
            batch = records(40, first=trial * 40)
            put_spool(inst, batch)
            expected += [hashlib.sha256(d).hexdigest() for d in batch]
            procs = [subprocess.Popen([KEEPD, "run-once"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=inst.env()) for _ in range(3)]
            outs = [p.communicate(timeout=TIMEOUT) for p in procs]
            for p, (out, err) in zip(procs, outs):
                self.assertEqual((p.returncode, err), (0, b""))
                for line in out.splitlines():
                    self.assertFalse(any(e.strip() in line for e in ERROR_EVENTS), line)
                self.assertTrue(out.endswith(b" errors=0\n"), out[-200:])
            self.assert_whole(inst, expected)


class ListingFaultTest(TempDirTest):
    def test_a_listing_that_cannot_be_read_to_its_end_is_no_shorter_spool(self):
        if not faults.available():
            self.skipTest("fault library not built")
        inst = self.install()
        data = records(5)
        put_spool(inst, data)
        # One failing read, and every read failing: never fewer records taken for all there are.
        for n in ("3", ",".join(str(i) for i in range(1, 9))):
            with self.subTest(n):
                r = faults.run([KEEPD, "run-once"], inst.env(), calls="readdir", n=n, path=inst.spool)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rb"^\d+ " + re.escape(f"spool-list-error {inst.spool}: Input/output error "
                                                                 "(os error 5)\n".encode()) +
                                 b"run-once: archived=0 duplicate=0 errors=1\n$")
                self.assertEqual(len(os.listdir(inst.spool)), 5)
        r = inst.keepd("run-once")
        self.assertTrue(r.stdout.endswith(b"run-once: archived=5 duplicate=0 errors=0\n"), r.stdout)

    def test_a_spool_folder_that_cannot_be_listed_is_no_empty_spool(self):
        if not faults.available():
            self.skipTest("fault library not built")
        inst = self.install()
        put_spool(inst, records(3))
        for errno, text in (("EIO", "Input/output error (os error 5)"), ("EACCES", "Permission denied (os error 13)")):
            r = faults.run([KEEPD, "run-once"], inst.env(), calls="opendir", n=1, errno=errno, path=inst.spool)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, rb"^\d+ " + re.escape(f"spool-list-error {inst.spool}: {text}\n".encode()) +
                             b"run-once: archived=0 duplicate=0 errors=1\n$")
            self.assertEqual(len(os.listdir(inst.spool)), 3)


class KeyCheckTest(TempDirTest):
    """Another key (a wrong backup restored) never opens the archive: it would split it in two."""

    def archive(self):
        inst = self.install(encrypt="true")
        self.digests = put_spool(inst, records(3))
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        self.key_file = os.path.join(inst.keys, "archive.key")
        self.check_file = self.key_file + ".check"
        with open(self.check_file, "rb") as f:
            self.check = f.read()
        return inst

    def other_key(self, inst):
        with open(self.key_file, "wb") as f:
            f.write(bytes(range(32)))

    def no_check_value(self, inst):
        os.remove(self.check_file)

    def test_a_key_that_does_not_fit_stops_every_store_command(self):
        shown = joined(self.tmp, "keys", "archive.key")
        first_sealed = sorted(hashlib.sha256(d).hexdigest() for d in records(3))[0]

        def wrong_check(inst):
            return (f"FATAL: encryption enabled but key unavailable ({shown}): the key does not match the key "
                    f"check value in {shown}.check; restore the archive's own key file\n")

        def undecryptable(inst):
            path = joined(inst.archive, first_sealed[:2], first_sealed[2:4], first_sealed + ".m")
            return (f"FATAL: encryption enabled but key unavailable ({shown}): the key cannot decrypt the archived "
                    f"object {path} (decrypt/authentication failed (wrong key or tampered record)); restore the "
                    "archive's own key file\n")

        def damaged_check(inst):
            with open(self.check_file, "ab") as f:
                f.write(b"x")

        cases = [
            # (what is done to the installation, the FATAL line)
            (self.other_key, wrong_check),
            (damaged_check, wrong_check),
            (lambda inst: (self.no_check_value(inst), self.other_key(inst)), undecryptable),
        ]
        for spoil, fatal in cases:
            with self.subTest(spoil.__name__):
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)
                inst = self.archive()
                spoil(inst)
                before = sorted(os.listdir(os.path.join(inst.archive, first_sealed[:2])))
                new = put_spool(inst, records(1, first=50))
                out = os.path.join(self.tmp, "out")
                for args in (["run-once"], ["status"], ["reindex"], ["export", out, "from:s1@example.org"]):
                    r = inst.keepd(*args)
                    err = r.stderr.decode()
                    if WINDOWS:
                        # Wine makes access rules from mode bits, so the secrets it wrote read as open to
                        # Everyone, and status warns of them before the FATAL line.
                        err = "".join(line for line in err.splitlines(True)
                                      if not line.startswith(("warning: key file ", "warning: keys folder ")))
                    self.assertEqual((r.returncode, err), (1, fatal(inst)), args)
                # The record waits in the spool; nothing was written under the other key.
                self.assertEqual(len(os.listdir(inst.spool)), 1)
                self.assertFalse(os.path.exists(object_path(inst, new[0])))
                self.assertEqual(sorted(os.listdir(os.path.join(inst.archive, first_sealed[:2]))), before)

    def test_an_archive_from_before_the_check_value_gets_one_from_a_record_that_decrypts(self):
        def first_sealed_damaged(inst):
            self.no_check_value(inst)
            path = object_path(inst, sorted(self.digests)[0])
            with open(path, "r+b") as f:
                f.seek(40)
                byte = f.read(1)
                f.seek(40)
                f.write(bytes([byte[0] ^ 1]))

        for spoil in (self.no_check_value, first_sealed_damaged):
            with self.subTest(spoil.__name__):
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)
                inst = self.archive()
                spoil(inst)
                put_spool(inst, records(1, first=50))
                r = inst.keepd("run-once")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.endswith(b"run-once: archived=1 duplicate=0 errors=0\n"), r.stdout)
                with open(self.check_file, "rb") as f:
                    self.assertEqual(f.read(), self.check)


def object_path(inst, digest):
    return os.path.join(inst.archive, digest[:2], digest[2:4], digest + ".m")


class SweepTest(TempDirTest, Checks):
    """Single faults (every N, EIO and ENOSPC) in one run-once over 20 records, plain and encrypted.

    Slow by design: one run-once per fault point (hundreds per case), spread over WORKERS processes
    on tmpfs where there is one."""

    CALLS = "open,read,write,fsync,rename,link,unlink,mkdir"
    WORKERS = 4

    def setUp(self):
        super().setUp()
        if not faults.available():
            self.skipTest("fault library not built")
        self.data = records(20)
        self.digests = {hashlib.sha256(d).hexdigest(): d for d in self.data}

    def fixture(self, encrypt):
        root = fast_root()
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        inst = Installation(root, encrypt=encrypt)
        if encrypt == "true":
            os.makedirs(inst.keys)
            with open(os.path.join(inst.keys, "archive.key"), "wb") as f:
                f.write(bytes(range(32)))
        return inst

    def restore(self, inst):
        for d in (inst.spool, inst.archive, inst.index, inst.integrity):
            shutil.rmtree(d, ignore_errors=True)
        put_spool(inst, self.data)

    def one(self, inst, key, n, errno):
        self.restore(inst)
        names = sorted(os.listdir(inst.spool))
        r = faults.run([KEEPD, "run-once"], inst.env(), calls=self.CALLS, n=n, errno=errno, path=inst.root)
        where = f"N={n} {errno}: {r.stdout[-300:]!r} {r.stderr!r}"
        # A failure that ends keepd says so; otherwise the counts line closes the output.
        if r.returncode != 0:
            self.assertEqual(r.returncode, 1, where)
            self.assertTrue(r.stderr.startswith((b"keepd: cannot read configuration file", b"FATAL: ")), where)
        else:
            self.assertIn(b"run-once: archived=", r.stdout, where)
        reported = r.returncode != 0 or any(e in r.stdout for e in ERROR_EVENTS)
        objects = archived(inst, key)
        catalog = set(index_digests(inst, "catalog.tsv"))
        left = set(os.listdir(inst.spool))
        for name, data in zip(names, self.data):
            digest = hashlib.sha256(data).hexdigest()
            if name not in left:
                # No spool file goes without its correct object and its lines.
                self.assertIn(digest, objects, where)
                self.assertIn(digest, catalog, where)
            elif not reported:
                # Only a failed removal of the spool file may go unreported.
                self.assertIn(digest, objects, where)
        clean = subprocess.run([KEEPD, "run-once"], capture_output=True, timeout=TIMEOUT, env=inst.env())
        self.assertTrue(clean.stdout.endswith(b" errors=0\n"), where + repr(clean.stdout[-300:]))
        self.assertEqual(os.listdir(inst.spool), [], where)
        self.assertEqual(sorted(archived(inst, key)), sorted(self.digests), where)
        for name in ("catalog.tsv", "fulltext.tsv"):
            self.assertEqual(sorted(index_digests(inst, name)), sorted(self.digests), where + name)

    def sweep(self, encrypt, errno):
        insts = [self.fixture(encrypt) for _ in range(self.WORKERS)]
        key = bytes(range(32)) if encrypt == "true" else None
        self.restore(insts[0])
        total, clean = faults.count_calls([KEEPD, "run-once"], insts[0].env(), calls=self.CALLS, path=insts[0].root)
        self.assertIn(b"archived=20 ", clean.stdout)
        self.assertGreater(total, 100)
        # Within CI's budget EIO takes the odd N and ENOSPC the even ones, so each N meets
        # one fault per mode; PELLOR_FULL_SWEEP=1 gives every N both errors.
        step = 1 if os.environ.get("PELLOR_FULL_SWEEP") == "1" else 2
        points = list(range(1 if step == 1 or errno == "EIO" else 2, total + 1, step))

        def worker(i):
            for n in points[i::self.WORKERS]:
                self.one(insts[i], key, n, errno)

        with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
            for f in [pool.submit(worker, i) for i in range(self.WORKERS)]:
                f.result(timeout=600)

    def test_plain_eio(self):
        self.sweep("false", "EIO")

    def test_plain_enospc(self):
        self.sweep("false", "ENOSPC")

    def test_encrypted_eio(self):
        self.sweep("true", "EIO")

    def test_encrypted_enospc(self):
        self.sweep("true", "ENOSPC")


class FlushOrderTest(TempDirTest):
    def test_every_spool_unlink_follows_the_flush_of_its_object_and_folders(self):
        if not faults.available():
            self.skipTest("fault library not built")
        inst = self.install()
        data = records(6)
        put_spool(inst, data[:2])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        put_spool(inst, data)  # the first two again: their objects are already there
        spooled = {os.path.join(inst.spool, n): d for n, d in zip(sorted(os.listdir(inst.spool)), data)}
        trace, r = faults.trace_calls([KEEPD, "run-once"], inst.env(), calls="fsync,link,unlink,mkdir",
                                      path=self.tmp)
        self.assertTrue(r.stdout.endswith(b"run-once: archived=4 duplicate=2 errors=0\n"), r.stdout)
        unlinks = [i for i, (family, path) in enumerate(trace) if family == "unlink" and path in spooled]
        self.assertEqual(len(unlinks), 6)
        for i in unlinks:
            digest = hashlib.sha256(spooled[trace[i][1]]).hexdigest()
            leaf = os.path.join(inst.archive, digest[:2], digest[2:4])
            before = trace[:i]

            def flushes_of(folder):
                return [j for j, (f, p) in enumerate(before) if f == "fsync" and p == folder]

            # The object's bytes: its staging file (new) or the object itself (already there).
            data_flush = max(j for j, (f, p) in enumerate(before) if f == "fsync" and digest in p)
            self.assertTrue(flushes_of(leaf) and flushes_of(leaf)[-1] > data_flush, (digest, leaf))
            # The fan-out folder and the root: flushed by this process, after the folder in them
            # on the way to the object was made, if it was made by this process.
            for child in (leaf, os.path.dirname(leaf)):
                parent = os.path.dirname(child)
                made = [j for j, (f, p) in enumerate(before) if f == "mkdir" and p == child]
                flushes = flushes_of(parent)
                self.assertTrue(flushes and (not made or flushes[-1] > made[-1]), (digest, parent))


class KillTest(TempDirTest, Checks):
    # Many trials, because the rare orders (a kill between two flushes) show only now and then.
    TRIALS = 120

    def test_sigkill_at_random_moments_leaves_every_record_archived_once_and_searchable(self):
        root = fast_root()
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        inst = Installation(root, encrypt="true")
        seed = int(time.time())
        rng = random.Random(seed)
        expected = set()
        sent = []
        kills = 0
        for trial in range(self.TRIALS):
            batch = records(3, first=trial * 3)
            if sent and rng.random() < 0.3:
                batch.append(rng.choice(sent))  # the same record spooled again
            os.makedirs(inst.spool, exist_ok=True)
            for k, data in enumerate(batch):
                name = f"{trial:016x}{k:016x}-9-{k}.spool"
                with open(os.path.join(inst.spool, name + ".tmp"), "wb") as f:
                    f.write(data)
                os.rename(os.path.join(inst.spool, name + ".tmp"), os.path.join(inst.spool, name))
            sent += batch
            expected |= {hashlib.sha256(d).hexdigest() for d in batch}
            p = subprocess.Popen([KEEPD, "run-once"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=inst.env())
            time.sleep(rng.uniform(0.0, 0.03))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                kills += 1
            p.wait(timeout=TIMEOUT)
            # The next pass completes what the killed one left, without a reindex.
            r = inst.keepd("run-once")
            self.assertTrue(r.stdout.endswith(b" errors=0\n"), f"seed {seed} trial {trial}: {r.stdout[-300:]!r}")
            with open(os.path.join(inst.keys, "archive.key"), "rb") as f:
                key = f.read()
            with self.subTest(seed=seed, trial=trial):
                self.assert_whole(inst, expected, key)
        self.assertGreater(kills, self.TRIALS // 4, f"seed {seed}")
        r = inst.keepd("search", "text:word7")
        self.assertIn(b"s7@example.org", r.stdout)


class RunStartCatchUpTest(TempDirTest, Checks):
    def test_the_run_loop_start_indexes_records_left_without_lines(self):
        inst = self.install(poll_interval_secs=1, verify_interval_secs=3600)
        data = records(5)
        put_spool(inst, data)
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        # As left by an older run killed between objects and lines, spool files gone.
        for name, keep in (("catalog.tsv", 2), ("fulltext.tsv", 1)):
            path = os.path.join(inst.index, name)
            with open(path, "rb") as f:
                lines = f.read().splitlines(keepends=True)
            with open(path, "wb") as f:
                f.writelines(lines[:keep])
        svc = test_run_loop.Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(r"^\d+ index-rebuilt 5 record\(s\) for 5 object file\(s\)$")
        svc.wait_for(r"integrity check #1")
        svc.stop()
        self.assert_whole(inst, [hashlib.sha256(d).hexdigest() for d in data])
        # A whole index is left alone at the next start.
        svc = test_run_loop.Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(r"integrity check #2")
        svc.stop()
        self.assertFalse([l for l in svc.lines if "index-rebuilt" in l], svc.lines)

    def test_records_gone_from_the_archive_keep_their_lines_unless_purged(self):
        data = records(5)
        digests = [hashlib.sha256(d).hexdigest() for d in data]

        def audit(inst, lines):
            with open(os.path.join(inst.index, "purge-audit.log"), "a") as f:
                for kind, d in lines:
                    rest = (" class=brief captured=2026-03-02 earliest_deletion=2033-01-01" if kind == "PURGE"
                            else " error=Operation not permitted")
                    f.write(f"2026-03-02 10:00 UTC {kind} digest={d}{rest}\n")

        def purged(gone):
            return [("PURGE", d) for d in gone]

        def unindexed(inst):
            # The last record's lines were never written (an older run killed in between).
            for name in ("catalog.tsv", "fulltext.tsv"):
                path = os.path.join(inst.index, name)
                with open(path) as f:
                    lines = [l for l in f if not l.startswith(digests[4])]
                with open(path, "w") as f:
                    f.writelines(lines)

        cases = [
            # (objects removed, purge audit lines, checked before the removal, other damage, alert count,
            #  catalog after start)
            ("rolled back", digests[:2], [], False, None, 2, digests),
            ("purged", digests[:2], purged(digests[:2]), False, None, 0, digests[2:]),
            ("one of two purged", digests[:2], purged(digests[:1]), False, None, 1, digests),
            ("rolled back, one unindexed", digests[:1], [], False, unindexed, 1, digests),
            ("deletion taken back, then removed", digests[:1], purged(digests[:1]) + [("PURGE-FAILED", digests[0])],
             False, None, 1, digests),
            ("lone PURGE line, a later check, then removed", digests[:1], purged(digests[:1]), True, None, 1, digests),
        ]
        for name, removed, lines, checked, damage, alert, catalog in cases:
            with self.subTest(name):
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)
                inst = self.install(poll_interval_secs=1, verify_interval_secs=3600)
                put_spool(inst, data)
                self.assertEqual(inst.keepd("run-once").returncode, 0)
                audit(inst, lines)
                if checked:
                    self.assertEqual(inst.keepd("verify").returncode, 0)
                for d in removed:
                    os.remove(os.path.join(inst.archive, d[:2], d[2:4], d + ".m"))
                if damage:
                    damage(inst)
                svc = test_run_loop.Service(inst)
                self.addCleanup(svc.stop)
                if checked:
                    # The removal is no purge's: the check after it says so, unmarked.
                    rel = f"{removed[0][:2]}/{removed[0][2:4]}/{removed[0]}.m"
                    svc.wait_for(rf"^\d+ manifest #2 removed {rel}$", stream=svc.errors)
                else:
                    svc.wait_for(r"integrity check #1")
                svc.stop()
                alerts = [l for l in svc.errors if "INTEGRITY ALERT: " in l]
                if alert:
                    self.assertEqual(len(alerts), 1, svc.errors)
                    self.assertRegex(alerts[0], rf"^\d+ INTEGRITY ALERT: {alert} indexed record\(s\) missing from the "
                                                r"archive and not purged$")
                    self.assertFalse([l for l in svc.lines if "index-rebuilt" in l], svc.lines)
                else:
                    self.assertEqual(alerts, [], svc.errors)
                for index_file in ("catalog.tsv", "fulltext.tsv"):
                    self.assertEqual(sorted(index_digests(inst, index_file)), sorted(catalog), index_file)
                if alert:
                    # Only an operator's reindex lets the lines go.
                    r = inst.keepd("reindex")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    kept = [d for d in digests if d not in removed]
                    self.assertEqual(sorted(index_digests(inst, "catalog.tsv")), sorted(kept))
