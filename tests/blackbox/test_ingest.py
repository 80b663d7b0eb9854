"""keepd run-once and reindex: spool records into the archive and the index."""
import hashlib
import os
import re
import shutil
import subprocess

from harness import KEEPD, TIMEOUT, WINDOWS, TempDirTest, joined, os_text

EVENT = re.compile(rb"^\d+ (.*)$")


def spool_record(captured, subject, body="Please find the figures attached."):
    return (f"X-Journal-Envelope-From: sender@example.org\r\n"
            f"X-Journal-Envelope-To: buyer@example.com, audit@example.com\r\n"
            f"X-Journal-Recipient-Count: 2\r\n"
            f"X-Journal-Captured: {captured}\r\n"
            f"From: Sender <sender@example.org>\r\nTo: buyer@example.com\r\n"
            f"Subject: {subject}\r\nMessage-ID: <{captured}@example.org>\r\n\r\n{body}\r\n").encode()


def rel_path(data):
    d = hashlib.sha256(data).hexdigest()
    return f"{d[:2]}/{d[2:4]}/{d}.m"


class IngestTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install()
        os.makedirs(self.inst.spool)
        self.catalog = os.path.join(self.inst.index, "catalog.tsv")

    def spool(self, n, data):
        path = os.path.join(self.inst.spool, f"{n:032x}-4242-{n}.spool")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_once(self):
        r = self.inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        events = []
        for line in lines[:-1]:
            m = EVENT.match(line)
            self.assertIsNotNone(m, line)
            events.append(m.group(1).decode())
        return events, lines[-1].decode() if lines else ""

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_records_move_into_archive_and_catalog(self):
        a, b = spool_record(1772445600, "Invoice 1"), spool_record(1772445601, "Invoice 1")
        self.spool(3, a)
        self.spool(1, a)  # the same bytes twice: one object
        self.spool(2, b)
        events, summary = self.run_once()
        self.assertEqual(events, [f"archived {rel_path(a)}", f"archived {rel_path(b)}",
                                  f"duplicate {rel_path(a)}"])
        self.assertEqual(summary, "run-once: archived=2 duplicate=1 errors=0")
        self.assertEqual(os.listdir(self.inst.spool), [])
        self.assertEqual(self.read(os.path.join(self.inst.archive, rel_path(a))), a)
        catalog = self.read(self.catalog).decode().splitlines()
        self.assertEqual([line.split("\t")[:4] for line in catalog], [
            [hashlib.sha256(a).hexdigest(), "1772445600", str(len(a)), "sender@example.org"],
            [hashlib.sha256(b).hexdigest(), "1772445601", str(len(b)), "sender@example.org"],
        ])
        self.assertEqual(catalog[0].split("\t")[4], "buyer@example.com,audit@example.com")

        # The same record arriving again later is a duplicate; the index is untouched.
        self.spool(9, a)
        events, summary = self.run_once()
        self.assertEqual((events, summary), ([f"duplicate {rel_path(a)}"], "run-once: archived=0 duplicate=1 errors=0"))
        self.assertEqual(len(self.read(self.catalog).splitlines()), 2)

        # An empty spool prints only the counts.
        self.assertEqual(self.run_once(), ([], "run-once: archived=0 duplicate=0 errors=0"))

    def test_encryption_on_and_off(self):
        plain = spool_record(10, "Before encryption")
        self.spool(1, plain)
        self.run_once()
        self.inst.settings["encrypt"] = "true"
        self.inst.write_cfg()
        sealed = spool_record(11, "After encryption")
        self.spool(2, sealed)
        events, summary = self.run_once()
        self.assertEqual(summary, "run-once: archived=1 duplicate=0 errors=0")
        key = os.path.join(self.inst.keys, "archive.key")
        self.assertEqual(len(self.read(key)), 32)
        if not WINDOWS:  # POSIX mode bits; Windows files take the folder's access list
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(self.read(os.path.join(self.inst.archive, rel_path(plain))), plain)
        obj = self.read(os.path.join(self.inst.archive, rel_path(sealed)))
        self.assertEqual((obj[:4], len(obj)), (b"QVE1", len(sealed) + 44))
        self.assertNotIn(b"After encryption", obj)
        self.assertIn("\tAfter encryption\t", self.read(self.catalog).decode())
        self.assertIn(b"encryption", self.read(os.path.join(self.inst.index, "fulltext.tsv")))

        # A rebuild reads both the plain and the encrypted object back.
        before = sorted(self.read(self.catalog).splitlines())
        r = self.inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: 2 record(s) indexed from {self.inst.archive}\n".encode())
        self.assertEqual(sorted(self.read(self.catalog).splitlines()), before)

    def test_reindex_rebuilds_the_same_catalog(self):
        for n in range(5):
            self.spool(n, spool_record(100 + n, f"Subject\twith tab {n}", body=f"word{n} shared"))
        self.run_once()
        catalog = self.read(self.catalog)
        fulltext = self.read(os.path.join(self.inst.index, "fulltext.tsv"))
        os.remove(self.catalog)
        r = self.inst.keepd("reindex", "ignored", "words")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, f"reindex: 5 record(s) indexed from {self.inst.archive}\n".encode())
        self.assertEqual(sorted(self.read(self.catalog).splitlines()), sorted(catalog.splitlines()))
        self.assertEqual(sorted(self.read(os.path.join(self.inst.index, "fulltext.tsv")).splitlines()),
                         sorted(fulltext.splitlines()))

        # A stray object file outside an object path is named and passed over; the rest is indexed.
        rebuilt = self.read(self.catalog)
        stray = joined(self.inst.archive, "notes.m")  # as the program names it
        with open(os.path.join(self.inst.archive, "notes.m"), "wb") as f:
            f.write(b"notes")
        r = self.inst.keepd("reindex")
        self.assertEqual(r.stdout, f"reindex: 5 record(s) indexed from {self.inst.archive}\n".encode())
        self.assertEqual(r.stderr.decode(), f"reindex: {stray} does not hold the record its name promises; not indexed\n")
        self.assertEqual(sorted(self.read(self.catalog).splitlines()), sorted(rebuilt.splitlines()))

    def test_unavailable_key_is_fatal(self):
        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        short = os.path.join(self.tmp, "short.key")
        with open(short, "wb") as f:
            f.write(b"k" * 31)
        self.spool(1, spool_record(1, "kept"))
        cases = [
            (os.path.join(blocker, "archive.key"), f"cannot create {blocker}: " + os_text(
                "File exists (os error 17)", "File already exists. (os error 183)")),
            (short, f"key file {short} is not 32 bytes"),
        ]
        for key_file, error in cases:
            self.inst.settings.update(encrypt="true", key_file=key_file)
            self.inst.write_cfg()
            for command in ("run-once", "reindex"):
                r = self.inst.keepd(command)
                self.assertEqual(r.returncode, 1, (command, key_file))
                self.assertEqual(r.stderr.decode(),
                                 f"FATAL: encryption enabled but key unavailable ({key_file}): {error}\n")
                self.assertEqual(r.stdout, b"")
            self.assertEqual(len(os.listdir(self.inst.spool)), 1)
        self.assertEqual(self.read(short), b"k" * 31)

    def test_spool_problems_are_counted_and_kept(self):
        os.makedirs(os.path.join(self.inst.spool, "0001.spool"))
        ok = spool_record(2, "ok")
        self.spool(2, ok)
        events, summary = self.run_once()
        # A folder is no record: left where it is, said once and counted at every pass, as status counts it.
        self.assertEqual(events, [f"archived {rel_path(ok)}",
                                  f"not a regular file, left in the spool: {joined(self.inst.spool, '0001.spool')}"])
        self.assertEqual(summary, "run-once: archived=1 duplicate=0 errors=1")
        self.assertEqual(os.listdir(self.inst.spool), ["0001.spool"])
        self.assertIn("spool_pending = 1\n", self.inst.keepd("status").stdout.decode())
        self.assertEqual(self.run_once(), (
            [f"not a regular file, left in the spool: {joined(self.inst.spool, '0001.spool')}"],
            "run-once: archived=0 duplicate=0 errors=1"))


class ConfigLookupTest(TempDirTest):
    """The copied binary finds keepd.cfg beside itself unless PELLOR_KEEPD_CFG names a readable file."""

    def test_config_candidates(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        keepd = os.path.join(bin_dir, "keepd")
        shutil.copy2(KEEPD, keepd)

        def cfg(path, name):
            with open(path, "w") as f:
                f.write(f"spool_dir = {self.tmp}/{name}/spool\narchive_dir = {self.tmp}/{name}/archive\n"
                        f"index_dir = {self.tmp}/{name}/index\n")

        cfg(os.path.join(bin_dir, "keepd.cfg"), "beside")
        named = os.path.join(self.tmp, "named.cfg")
        cfg(named, "named")
        cases = [
            (os.path.join(self.tmp, "missing.cfg"), "beside"),
            ("", "beside"),
            ("  \t", "beside"),
            (named, "named"),
        ]
        for value, used in cases:
            for name in ("beside", "named"):
                shutil.rmtree(os.path.join(self.tmp, name), ignore_errors=True)
            env = dict(os.environ, PELLOR_KEEPD_CFG=value)
            r = subprocess.run([keepd, "run-once"], capture_output=True, timeout=TIMEOUT, env=env,
                               cwd=self.tmp)
            self.assertEqual(r.stdout, b"run-once: archived=0 duplicate=0 errors=0\n", value)
            self.assertTrue(os.path.isdir(os.path.join(self.tmp, used, "index")), value)
            other = "named" if used == "beside" else "beside"
            self.assertFalse(os.path.exists(os.path.join(self.tmp, other)), value)
