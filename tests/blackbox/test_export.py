import os
import re
import subprocess
import tempfile
import unittest

from harness import TIMEOUT, WINDOWS, Installation, TempDirTest, joined, os_text, posix_only
from spool_records import object_path, put_spool, spool_record

MAR5_2330 = 1772753400  # 2026-03-05 23:30 UTC: still 5 March in UTC, 6 March east of it
JAN2_0815 = 1767341700  # 2026-01-02 08:15 UTC

README = (
    "pellor-journal export (GoBD Datenzugriff Z3)\n"
    "============================================\n"
    "\n"
    "Query     : {query}\n"
    "Exported  : {exported} message(s)   (errors: {errors})\n"
    "Created   : CREATED\n"
    "\n"
    "Files:\n"
    "- <digest>.eml       one archived message each (RFC822, decrypted)\n"
    "- export-index.tsv   machine-evaluable index (digest, date, from, to, subject)\n"
    "- CHECKSUMS.sha256   SHA-256 of each .eml; the sum equals the file name (digest),\n"
    "                   so each message is provably the original, unaltered record.\n"
    "\n"
    "Verify (Linux/macOS):  sha256sum -c CHECKSUMS.sha256\n"
    "Verify (Windows PS) :  Get-FileHash *.eml -Algorithm SHA256\n")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def readme_of(folder):
    text = read(os.path.join(folder, "README-export.txt"))
    return re.sub(r"(?m)^Created   : \d{4}-\d\d-\d\d \d\d:\d\d UTC$", "Created   : CREATED", text)


class ExportTest(TempDirTest):
    def fresh(self, **settings):
        return Installation(tempfile.mkdtemp(dir=self.tmp), **settings)

    def ingest(self, inst, records):
        digests = put_spool(inst, records)
        r = inst.keepd("run-once")
        self.assertEqual(r.returncode, 0, r.stderr)
        return digests

    def test_export_verifies_with_sha256sum_plain_and_encrypted(self):
        records = [spool_record("alice@example.test", ["bob@example.test", "bcc@example.test"], JAN2_0815,
                                "Rechnung\tNr. 7"),
                   spool_record("alice@example.test", ["carol@example.test"], MAR5_2330, "Mahnung"),
                   spool_record("zed@example.test", ["bob@example.test"], MAR5_2330 - 60, "other")]
        for encrypt in ("false", "true"):
            with self.subTest(encrypt=encrypt):
                inst = self.fresh(encrypt=encrypt)
                d = self.ingest(inst, records)
                out = os.path.join(inst.root, "out")
                r = inst.keepd("export", out, "from:alice", env=inst.env(TZ="Pacific/Kiritimati"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), f"exported 2 message(s) to {out} (errors: 0)\n")
                # Newest capture first; the .eml holds the record as captured, decrypted.
                self.assertEqual(read(os.path.join(out, "CHECKSUMS.sha256")),
                                 f"{d[1]}  {d[1]}.eml\n{d[0]}  {d[0]}.eml\n")
                self.assertEqual(read(os.path.join(out, d[0] + ".eml"), "rb"), records[0])
                self.assertEqual(read(os.path.join(out, "export-index.tsv")),
                                 "digest\tcaptured\tfrom\tto\tsubject\n"
                                 f"{d[1]}\t2026-03-05\talice@example.test\tcarol@example.test\tMahnung\n"
                                 f"{d[0]}\t2026-01-02\talice@example.test\tbob@example.test,bcc@example.test"
                                 "\tRechnung Nr. 7\n")
                self.assertEqual(readme_of(out), README.format(query="from:alice", exported=2, errors=0))
                check = subprocess.run(["sha256sum", "-c", "CHECKSUMS.sha256"], cwd=out, capture_output=True,
                                       timeout=TIMEOUT)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertEqual(sorted(os.listdir(out)), sorted(
                    [d[0] + ".eml", d[1] + ".eml", "export-index.tsv", "CHECKSUMS.sha256", "README-export.txt"]))

    def test_no_match_missing_object_and_reused_folder(self):
        inst = self.install()
        d = self.ingest(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "one"),
                               spool_record("c@example.test", ["b@example.test"], MAR5_2330, "two")])
        out = os.path.join(inst.root, "out")
        os.makedirs(out)
        with open(os.path.join(out, "earlier.eml"), "w") as f:
            f.write("from an earlier export")

        r = inst.keepd("export", out, "from:nobody", "subject:x")
        self.assertEqual((r.returncode, r.stdout), (0, f"exported 0 message(s) to {out} (errors: 0)\n".encode()))
        stay = (f"warning: 1 earlier file(s) in {out} stay beside this export; CHECKSUMS.sha256 and "
                "export-index.tsv list only this one\n")
        self.assertEqual(r.stderr.decode(), stay)
        self.assertEqual(read(os.path.join(out, "export-index.tsv")), "digest\tcaptured\tfrom\tto\tsubject\n")
        self.assertEqual(read(os.path.join(out, "CHECKSUMS.sha256")), "")
        self.assertEqual(readme_of(out), README.format(query="from:nobody subject:x", exported=0, errors=0))

        # An object purged without a rebuilt index is an error and gets no lines.
        os.remove(object_path(inst, d[1]))
        r = inst.keepd("export", out, "")
        self.assertEqual((r.returncode, r.stdout.decode()), (1, f"exported 1 message(s) to {out} (errors: 1)\n"))
        # The summary files and this export's records are its own; the earlier one is still counted.
        failure, warning = r.stderr.decode().splitlines(keepends=True)
        self.assertTrue(failure.startswith(f"export: {d[1]}: cannot be read: "), failure)
        self.assertEqual(warning, stay)
        self.assertEqual(read(os.path.join(out, "CHECKSUMS.sha256")), f"{d[0]}  {d[0]}.eml\n")
        self.assertEqual(len(read(os.path.join(out, "export-index.tsv")).splitlines()), 2)
        self.assertEqual(readme_of(out), README.format(query="", exported=1, errors=1))
        self.assertTrue(os.path.exists(os.path.join(out, "earlier.eml")))
        self.assertFalse([n for n in os.listdir(out) if n.endswith(".tmp")])

    def test_a_summary_file_not_written_is_counted_apart_from_the_records(self):
        inst = self.install()
        d = self.ingest(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "one")])
        out = os.path.join(inst.root, "out")
        # A folder of a summary file's name cannot be replaced by the file.
        os.makedirs(os.path.join(out, "CHECKSUMS.sha256", "in-the-way"))
        r = inst.keepd("export", out, "")
        self.assertEqual((r.returncode, r.stdout.decode()),
                         (1, f"exported 1 message(s) to {out} (errors: 0; summary files not written: 1)\n"))
        self.assertTrue(r.stderr.decode().startswith("export: CHECKSUMS.sha256: "), r.stderr)
        self.assertEqual(read(os.path.join(out, d[0] + ".eml"), "rb"), read(object_path(inst, d[0]), "rb"))
        self.assertEqual(readme_of(out), README.format(query="", exported=1, errors=0).replace(
            "(errors: 0)\n", "(errors: 0)\nNot written: 1 summary file(s) (see the export's output)\n"))

    @unittest.skipUnless(WINDOWS, "names that differ in case name one folder only on Windows")
    def test_an_existing_folder_named_in_another_case_is_no_link(self):
        inst = self.install()
        d = self.ingest(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "one")])
        os.makedirs(os.path.join(inst.root, "Out"))
        out = os.path.join(inst.root, "out")
        r = inst.keepd("export", out, "")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, f"exported 1 message(s) to {out} (errors: 0)\n"),
                         r.stderr)
        self.assertTrue(os.path.exists(os.path.join(inst.root, "Out", d[0] + ".eml")))

    def test_a_killed_exports_private_file_is_removed_and_not_counted(self):
        inst = self.install()
        d = self.ingest(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "one")])
        out = os.path.join(inst.root, "out")
        os.makedirs(out)
        dead = subprocess.Popen(["true"])
        dead.wait()
        left = os.path.join(out, f"{d[0]}.eml.{dead.pid}-0123456789abcdef.tmp")
        with open(left, "w") as f:
            f.write("half an export")
        os.utime(left, (1767341700, 1767341700))
        r = inst.keepd("export", out, "")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, f"exported 1 message(s) to {out} (errors: 0)\n"))
        said = joined(out, os.path.basename(left))
        self.assertRegex(r.stderr.decode(), rf"^\d+ stale-temp-removed {re.escape(said)}\n$")
        self.assertFalse(os.path.exists(left))

    @posix_only("mode bits; Windows files take the folder's access list")
    def test_export_is_private_to_its_owner(self):
        inst = self.install()
        d = self.ingest(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "one")])
        names = [d[0] + ".eml", "export-index.tsv", "CHECKSUMS.sha256", "README-export.txt"]
        made = os.path.join(inst.root, "new", "out")
        given = os.path.join(inst.root, "given")
        os.mkdir(given)
        os.chmod(given, 0o755)
        for out, folder_mode in ((made, 0o700), (given, 0o755)):
            old = os.umask(0)  # the umask must not decide who may read an export
            try:
                r = inst.keepd("export", out, "")
            finally:
                os.umask(old)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(out).st_mode & 0o7777, folder_mode, out)
            for name in names:
                self.assertEqual(os.stat(os.path.join(out, name)).st_mode & 0o7777, 0o600, name)

    def test_folder_that_cannot_be_created(self):
        inst = self.install()
        blocker = os.path.join(inst.root, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        r = inst.keepd("export", blocker, "x")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, f"export failed: cannot create {blocker}: ".encode() + os_text(
            "File exists (os error 17)", "File already exists. (os error 183)").encode() + b"\n")


@posix_only("a folder swapped for a link while an export runs")
class ExportRaceTest(TempDirTest):
    def test_a_folder_swapped_for_a_link_on_the_way_never_puts_an_export_into_the_services_folders(self):
        import threading
        inst = self.install()
        put_spool(inst, [spool_record("a@example.test", ["b@example.test"], JAN2_0815, "raced")])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        self.assertEqual(inst.keepd("verify").returncode, 0)
        before = sorted(os.listdir(inst.integrity))
        way = os.path.join(self.tmp, "way")
        aside = os.path.join(self.tmp, "way-real")
        link = os.path.join(self.tmp, "way-link")
        os.mkdir(way)
        os.symlink(inst.integrity, link)
        stop = threading.Event()
        swaps = [0]

        def swap():
            # The real folder and a link to the manifest folder take turns at the name.
            while not stop.is_set():
                try:
                    os.rename(way, aside)
                    os.rename(link, way)
                    os.rename(way, link)
                    os.rename(aside, way)
                    swaps[0] += 1
                except OSError:
                    pass

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            outcomes = set()
            for n in range(150):
                r = inst.keepd("export", os.path.join(way, f"out-{n}", "x"), "subject:raced")
                outcomes.add(r.returncode)
        finally:
            stop.set()
            swapper.join()
        self.assertGreater(swaps[0], 150)
        self.assertEqual(sorted(os.listdir(inst.integrity)), before)
        self.assertLessEqual(outcomes, {0, 1})
