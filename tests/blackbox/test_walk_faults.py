"""Single listing and write faults over the commands that walk the archive or write an export: each
run gives the full result or a failure, never a partial result reported as complete."""
import calendar
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import faults
from harness import KEEPD, WAIT, TempDirTest
from records import archive, object_file, spool_record


def at(y, m, d):
    return calendar.timegm((y, m, d, 0, 0, 0))


NOW = at(2033, 6, 1)
# Six records in distinct fan-out folders; the old "contract" mails are what a hold must keep.
SUBJECTS = ["contract one", "contract two", "contract three", "invoice", "offer", "note"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(faults.available(), "fault-injection library not built")
class WalkFaultTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install()
        self.d = archive(self, self.inst, [spool_record(f"s{i}@acme.example", "a@shop.example", s, at(2020, 3, 1 + i))
                                           for i, s in enumerate(SUBJECTS)])
        self.catalog = os.path.join(self.inst.index, "catalog.tsv")
        self.audit = os.path.join(self.inst.index, "purge-audit.log")
        self.pristine = self.tmp + "-pristine"
        self.addCleanup(shutil.rmtree, self.pristine, ignore_errors=True)
        for sub in ("archive", "index"):
            shutil.copytree(os.path.join(self.tmp, sub), os.path.join(self.pristine, sub))

    def restore(self):
        for sub in ("archive", "index", "integrity", "export"):
            shutil.rmtree(os.path.join(self.tmp, sub), ignore_errors=True)
            if os.path.exists(os.path.join(self.pristine, sub)):
                shutil.copytree(os.path.join(self.pristine, sub), os.path.join(self.tmp, sub))

    def env(self):
        return self.inst.env(PELLOR_FAKE_TIME=str(NOW))

    def sweep(self, args, calls, path, limit=40):
        runs = 0
        for n, r in faults.sweep([KEEPD, *args], self.env(), calls=calls, path=path, before_each=self.restore,
                                 limit=limit):
            runs += 1
            self.assertNotIn(b"Sanitizer", r.stderr)
            yield n, r
        self.assertGreater(runs, 0)

    def test_reindex_and_status_give_all_or_fail(self):
        catalog = read(self.catalog)
        for n, r in self.sweep(["reindex"], "opendir,readdir", self.inst.archive):
            if r.returncode == 0:
                self.assertEqual(r.stdout, f"reindex: 6 record(s) indexed from {self.inst.archive}\n".encode(), n)
                self.assertEqual(sorted(read(self.catalog).splitlines()), sorted(catalog.splitlines()), n)
            else:
                self.assertEqual((r.returncode, r.stdout), (1, b""), n)
                self.assertRegex(r.stderr, rb"^reindex failed: .*/archive.*: Input/output error \(os error 5\)\n$")
                self.assertEqual(read(self.catalog), catalog, n)
        for n, r in self.sweep(["status"], "opendir,readdir", self.tmp):
            if r.returncode == 0:
                self.assertIn(b"archived      = 6\nindexed       = 6\n", r.stdout, n)
                self.assertIn(b"  archived=6\n", r.stdout, n)
            else:
                self.assertEqual((r.returncode, r.stdout), (1, b""), (n, r.stderr))
                self.assertRegex(r.stderr, rb"^status failed: /.*: Input/output error \(os error 5\)\n$")

    def owner_check_listings(self):
        # A writing command first lists the archive's folders (not .staging) to check who controls them.
        count = 0
        for folder, subfolders, _ in os.walk(self.inst.archive):
            subfolders[:] = [s for s in subfolders if not (folder == self.inst.archive and s == ".staging")]
            count += 1
        return count

    def test_a_failed_rebuild_never_lets_a_purge_delete_a_held_record(self):
        # One folder of the archive cannot be listed while the index is rebuilt.
        checks = self.owner_check_listings()
        r = faults.run([KEEPD, "reindex"], self.env(), calls="opendir", n=3 + checks, path=self.inst.archive)
        self.assertEqual(r.returncode, 1, r.stderr)
        r = self.inst.keepd("hold", "add", "CASE-9", "subject:contract")
        self.assertEqual((r.returncode, r.stdout), (0, b"legal hold CASE-9: 3 record(s) placed on hold\n"), r.stderr)
        r = faults.run([KEEPD, "purge", "--confirm"], self.env(), calls="opendir", n=2 + checks,
                       path=self.inst.archive)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"purge done but reindex failed: ", r.stderr)
        r = faults.run([KEEPD, "purge", "--confirm"], self.env(), calls="open")  # the faked clock, no fault
        self.assertEqual(r.returncode, 0, r.stderr)
        for digest, subject in zip(self.d, SUBJECTS):
            self.assertEqual(os.path.exists(object_file(self.inst, digest)), subject.startswith("contract"), subject)
        # The stale catalog of the failed rebuild made the second run meet the deleted records again:
        # one PURGE line each, and the count says they were already gone.
        self.assertIn(b"purged 0 record(s) (3 already absent, not deleted again)", r.stdout)
        with open(self.audit, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for digest in self.d[3:]:
            self.assertEqual(sum(f" PURGE digest={digest} " in l for l in lines), 1, lines)
            self.assertFalse(any(f"PURGE-ABSENT digest={digest}" in l for l in lines), lines)

    def test_verify_never_takes_an_unreadable_folder_for_removed_records(self):
        self.assertEqual(self.inst.keepd("verify").returncode, 0)
        folder = os.path.dirname(object_file(self.inst, self.d[0]))
        r = faults.run([KEEPD, "verify"], self.env(), calls="readdir", n=",".join(map(str, range(1, 9))),
                       path=folder)
        self.assertNotIn(b"TAMPER", r.stdout)
        self.assertTrue(r.stderr.startswith(f"verify failed: {folder}: Input/output error".encode()), r.stderr)
        r = self.inst.keepd("verify")
        self.assertIn(b"since last check: added=0 changed=0 removed=0\n", r.stdout)

    def test_export_folder_holds_exactly_what_its_checksums_list(self):
        out = os.path.join(self.tmp, "export")
        summary = {"export-index.tsv", "CHECKSUMS.sha256", "README-export.txt"}
        for calls in ("write", "fsync"):
            for n, r in self.sweep(["export", out, "subject:contract"], calls, out):
                names = set(os.listdir(out)) if os.path.isdir(out) else set()
                sums = {}
                if "CHECKSUMS.sha256" in names:
                    for line in read(os.path.join(out, "CHECKSUMS.sha256")).decode().splitlines():
                        digest, name = line.split("  ")
                        sums[name] = digest
                # Without a checksum file the export failed as a whole (status 1, below).
                for name in names - summary if sums or "CHECKSUMS.sha256" in names else ():
                    self.assertIn(name, sums, (calls, n, r.stderr))
                    self.assertEqual(hashlib.sha256(read(os.path.join(out, name))).hexdigest(), sums[name])
                if r.returncode == 0:
                    self.assertTrue(r.stdout.endswith(b"(errors: 0)\n"), r.stdout)
                    self.assertEqual(names, summary | {d + ".eml" for d in self.d[:3]})
                else:
                    self.assertEqual(r.returncode, 1, (calls, n, r.stderr))
                    self.assertRegex(r.stderr, rb"(^|\n)export(: | failed: )\S+", (calls, n))
                    self.assertNotIn(b"(errors: 0)", r.stdout, (calls, n))
        # An unreadable catalog is no empty export.
        self.restore()
        r = faults.run([KEEPD, "export", out, "subject:contract"], self.env(), calls="read", n=1, path="catalog.tsv")
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertTrue(re.match(rb"^export failed: \S*catalog\.tsv: ", r.stderr), r.stderr)


    def start_run(self, calls, n, path, trace_file=None):
        """`keepd run` with one fault, until its start-up catch-up has said how it ended; its output lines."""
        env = faults.fault_env(self.env(), calls, n, path=path, trace_file=trace_file)
        proc = subprocess.Popen([KEEPD, "run"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
        reader.start()
        end = time.monotonic() + WAIT
        try:
            while time.monotonic() < end and proc.poll() is None:
                if any(re.search(rb" index-rebuil(t |d-error: )", l) for l in list(lines)):
                    break
                time.sleep(0.02)
        finally:
            proc.kill()
            proc.wait()
            reader.join(timeout=10)
            proc.stdout.close()
        return [l.rstrip(b"\n") for l in lines]

    def test_run_start_catch_up_gives_the_whole_index_or_keeps_the_old(self):
        whole = {name: read(os.path.join(self.inst.index, name)) for name in ("catalog.tsv", "fulltext.tsv")}
        # As an older run killed between objects and lines left it: the start must rebuild.
        for name, keep in (("catalog.tsv", 2), ("fulltext.tsv", 1)):
            path = os.path.join(self.pristine, "index", name)
            with open(path, "wb") as f:
                f.writelines(whole[name].splitlines(keepends=True)[:keep])
        short = {name: read(os.path.join(self.pristine, "index", name)) for name in whole}
        calls = "opendir,readdir,read"
        outcomes = set()
        # The archive's folders and objects, then the index files the catch-up counts.
        for path in (self.inst.archive, self.inst.index):
            self.restore()
            with tempfile.TemporaryDirectory(prefix="pellor-fault-") as t:
                trace = os.path.join(t, "trace")
                lines = self.start_run(calls, 0, path, trace_file=trace)
                with open(trace, "rb") as f:
                    total = len(f.read().splitlines())
            self.assertIn(b" index-rebuilt 6 record(s) for 6 object file(s)", b"\n".join(lines))
            self.assertGreater(total, 0)
            points = sorted({max(1, round(i * total / 30)) for i in range(1, 31)}) if total > 30 else range(1, total + 1)
            for n in points:
                self.restore()
                lines = self.start_run(calls, n, path)
                done = [l for l in lines if re.search(rb" index-rebuil(t |d-error: )", l)]
                self.assertEqual(len(done), 1, (path, n, lines))
                index = {name: read(os.path.join(self.inst.index, name)) for name in whole}
                if b" index-rebuilt " in done[0]:
                    outcomes.add("whole")
                    self.assertRegex(done[0], rb" index-rebuilt 6 record\(s\) for 6 object file\(s\)$", (path, n))
                    for name in whole:
                        self.assertEqual(sorted(index[name].splitlines()), sorted(whole[name].splitlines()),
                                         (path, n, name))
                else:
                    outcomes.add("failed")
                    self.assertRegex(done[0], rb" index-rebuild-error: /.*: Input/output error \(os error 5\)$",
                                     (path, n))
                    self.assertEqual(index, short, (path, n))
        # Faults fell both inside the catch-up and after it.
        self.assertEqual(outcomes, {"whole", "failed"})


if __name__ == "__main__":
    unittest.main()
