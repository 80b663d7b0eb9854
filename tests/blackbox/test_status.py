import os
import tempfile
import time

from harness import Installation, TempDirTest
from spool_records import object_path, put_spool, spool_record

MAR5_2330 = 1772753400  # 2026-03-05 23:30 UTC
JAN2_0815 = 1767341700  # 2026-01-02 08:15 UTC


def health(stdout):
    """The key=value lines after the health marker, as a dict, checking their order."""
    text = stdout.decode()
    _, _, tail = text.partition("-- health --\n")
    lines = [l[2:] for l in tail.splitlines()]
    keys = [l.split("=", 1)[0] for l in lines]
    assert keys == ["archived", "indexed", "newest_mail", "oldest_mail", "storage_on_disk",
                    "storage_messages", "spool_pending", "index_lag", "manifests",
                    "last_check_age_secs", "integrity_check_overdue", "encrypted", "last_check", "last_alert"], text
    return dict(l.split("=", 1) for l in lines)


class StatusTest(TempDirTest):
    def fresh(self, **settings):
        """A new installation in its own folder, for each case of a table."""
        return Installation(tempfile.mkdtemp(dir=self.tmp), **settings)

    def test_fresh_installation(self):
        for encrypt in ("false", "true"):
            with self.subTest(encrypt=encrypt):
                inst = self.fresh(encrypt=encrypt)
                os.makedirs(inst.spool, exist_ok=True)
                open(os.path.join(inst.spool, "a.spool"), "wb").close()
                r = inst.keepd("status", "extra", "words")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), (
                    "archived      = 0\n"
                    "indexed       = 0\n"
                    "failing       = 0 (records failing their digest)\n"
                    "spool_pending = 1\n"
                    f"archive_dir   = {inst.archive}\n"
                    f"config        = {inst.cfg}\n"
                    "-- health --\n"
                    "  archived=0\n"
                    "  indexed=0\n"
                    "  newest_mail=none\n"
                    "  oldest_mail=none\n"
                    "  storage_on_disk=0 B (0 bytes)\n"
                    "  storage_messages=0 B (0 bytes)\n"
                    "  spool_pending=1\n"
                    "  index_lag=0\n"
                    "  manifests=none\n"
                    "  last_check_age_secs=never\n"
                    "  integrity_check_overdue=true\n"
                    f"  encrypted={encrypt}\n"
                    "  last_check=never\n"
                    "  last_alert=none\n"))
                self.assertTrue(os.path.isdir(inst.index))  # the index folder is created

    def test_after_ingest_plain_and_encrypted(self):
        records = [spool_record("alice@example.test", ["bob@example.test"], MAR5_2330, "Rechnung"),
                   spool_record("carol@example.test", ["dan@example.test"], JAN2_0815, "Angebot"),
                   spool_record("erin@example.test", ["fred@example.test"], 0, "no capture time")]
        plain = sum(len(r) for r in records)
        for encrypt, disk in (("false", plain), ("true", plain + 3 * 44)):
            with self.subTest(encrypt=encrypt):
                inst = self.fresh(encrypt=encrypt)
                put_spool(inst, records)
                r = inst.keepd("run-once")
                self.assertEqual(r.returncode, 0, r.stderr)
                r = inst.keepd("status")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(b"archived      = 3\nindexed       = 3\n"
                                                    b"failing       = 0 (records failing their digest)\n"
                                                    b"spool_pending = 0\n"))
                h = health(r.stdout)
                self.assertEqual((h["archived"], h["indexed"], h["index_lag"], h["spool_pending"]),
                                 ("3", "3", "0", "0"))
                # The record without capture time adds its size but does not move the span.
                self.assertEqual(h["newest_mail"], "2026-03-05 23:30 UTC")
                self.assertEqual(h["oldest_mail"], "2026-01-02 08:15 UTC")
                self.assertEqual(h["storage_messages"], f"{plain} B ({plain} bytes)")
                self.assertEqual(h["storage_on_disk"], f"{disk} B ({disk} bytes)")
                self.assertEqual(h["encrypted"], encrypt)

    def test_records_failing_their_digest_are_counted_until_repaired(self):
        inst = self.install()
        digests = put_spool(inst, [spool_record(f"s{i}@example.test", ["r@example.test"], JAN2_0815 + i, f"m{i}")
                                   for i in range(3)])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        path = object_path(inst, digests[1])
        with open(path, "rb") as f:
            original = f.read()
        with open(path, "r+b") as f:
            f.seek(-3, os.SEEK_END)
            f.write(b"XYZ")
        for repair, failing in ((False, 1), (True, 0)):
            with self.subTest(repaired=repair):
                if repair:
                    with open(path, "wb") as f:
                        f.write(original)
                r = inst.keepd("reindex")
                self.assertEqual(r.returncode, 0, r.stderr)
                r = inst.keepd("status")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"\nindexed       = 3\nfailing       = {failing} (records failing their digest)\n"
                              .encode(), r.stdout)
                self.assertEqual(health(r.stdout)["indexed"], "3")

    def test_index_lag_goes_negative_when_objects_are_gone(self):
        inst = self.install()
        digests = put_spool(inst, [spool_record(f"s{i}@example.test", ["r@example.test"], JAN2_0815 + i, f"m{i}")
                                   for i in range(7)])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        for d in digests[:2]:
            os.remove(object_path(inst, d))
        h = health(inst.keepd("status").stdout)
        self.assertEqual((h["archived"], h["indexed"], h["index_lag"]), ("5", "7", "-2"))

    def test_manifest_age_and_overdue(self):
        now = time.time()
        cases = [
            # (file name, its write time, interval, manifests, age, overdue)
            ("00000001.manifest", now + 3600, 3600, "yes", "never", "false"),   # dated in the future
            ("00000001.manifest", now - 7100, 3600, "yes", None, "false"),
            ("00000001.manifest", now - 7300, 3600, "yes", None, "true"),
            ("00000001.manifest", now - 5, 0, "yes", None, "true"),
            # Only a numbered manifest is a check: another name neither ages nor loads.
            ("notes.manifest", now - 60, 3600, "none", "never", "true"),
            ("notes.manifest", now + 3600, 3600, "none", "never", "true"),
        ]
        for name, mtime, interval, manifests, age, overdue in cases:
            with self.subTest(name=name, offset=round(mtime - now), interval=interval):
                inst = self.fresh(verify_interval_secs=interval)
                os.makedirs(inst.integrity)
                path = os.path.join(inst.integrity, name)
                with open(path, "w") as f:
                    f.write("prev GENESIS\ntop 00\nts 1\n")
                os.utime(path, (mtime, mtime))
                before = time.time()
                h = health(inst.keepd("status").stdout)
                after = time.time()
                self.assertEqual(h["manifests"], manifests)
                if age is None:
                    # Taken during the call, however long the program takes to start.
                    self.assertGreaterEqual(int(h["last_check_age_secs"]), int(before - mtime) - 1)
                    self.assertLessEqual(int(h["last_check_age_secs"]), int(after - mtime) + 1)
                else:
                    self.assertEqual(h["last_check_age_secs"], age)
                self.assertEqual(h["integrity_check_overdue"], overdue)

    def test_unavailable_archive_key_ends_the_commands_that_open_the_store(self):
        inst = self.install(encrypt="true", key_file=self.tmp)  # a folder cannot be read as a key
        out = os.path.join(self.tmp, "out")
        for args in (["status"], ["export", out, "x"], ["docs", os.path.join(self.tmp, "vd.md")]):
            with self.subTest(args=args[0]):
                r = inst.keepd(*args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(
                    f"FATAL: encryption enabled but key unavailable ({self.tmp}): ".encode()), r.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "vd.md")))
