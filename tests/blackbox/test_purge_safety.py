"""purge --confirm with damaged side files, doubtful dates and failing deletions: nothing held or
unexpired is ever deleted, and the audit log claims no deletion that did not happen."""
import calendar
import fcntl
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import faults
from harness import KEEPD, TIMEOUT, WAIT, TempDirTest
from records import archive, object_file, spool_record


def at(y, m, d, hh=0, mm=0):
    return calendar.timegm((y, m, d, hh, mm, 0))


NOW = at(2033, 6, 1)  # the faked clock of every purge below
# name, capture time, subject
RECORDS = [
    ("held", at(2020, 3, 1), "uralt held"),
    ("young", at(2030, 1, 1), "young"),
    ("old", at(2025, 2, 1), "old expired"),
    # 23:30 UTC on 31 Dec 2026 is 2027 in Germany: brief until 2034-01-01, not 2033-01-01.
    ("newyear", at(2026, 12, 31, 23, 30), "new year"),
    ("undated", 0, "undated"),
]
MUST_STAY = ("held", "young", "newyear", "undated")
KEPT_REPAIR = (rb"; to purge it, correct or blank that line by hand \(a later valid line does not cancel a damaged "
               rb"one\)\n")
REPAIR = (rb"; to repair, make each named file readable and correct or blank each named line in it by hand "
          rb"\(a later valid line does not cancel a damaged one\)\n$")


def audit_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


@unittest.skipUnless(faults.available(), "fault-injection library not built")
class PurgeSafetyTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install()
        digests = archive(self, self.inst, [spool_record(f"{n}@acme.example", "a@shop.example", subject, t)
                                             for n, t, subject in RECORDS])
        self.d = {name: digest for (name, _, _), digest in zip(RECORDS, digests)}
        self.holds = os.path.join(self.inst.index, "holds.tsv")
        self.classes = os.path.join(self.inst.index, "class.tsv")
        self.catalog = os.path.join(self.inst.index, "catalog.tsv")
        self.audit = os.path.join(self.inst.index, "purge-audit.log")
        r = self.inst.keepd("hold", "add", "LIT", "subject:uralt")
        self.assertEqual((r.returncode, r.stdout), (0, b"legal hold LIT: 1 record(s) placed on hold\n"), r.stderr)
        self.pristine = os.path.join(self.tmp + "-pristine")
        self.addCleanup(shutil.rmtree, self.pristine, ignore_errors=True)
        for sub in ("archive", "index"):
            shutil.copytree(os.path.join(self.tmp, sub), os.path.join(self.pristine, sub), symlinks=True)

    def restore(self):
        for sub in ("archive", "index"):
            shutil.rmtree(os.path.join(self.tmp, sub))
            shutil.copytree(os.path.join(self.pristine, sub), os.path.join(self.tmp, sub), symlinks=True)

    def env(self, now=NOW):
        return self.inst.env(PELLOR_FAKE_TIME=str(now))

    def purge(self, *args, calls="open", n=0, errno="EIO", path=None, now=NOW):
        return faults.run([KEEPD, "purge", *args], self.env(now), calls=calls, n=n, errno=errno, path=path)

    def exists(self, name):
        return os.path.exists(object_file(self.inst, self.d[name]))

    def append(self, path, data):
        with open(path, "ab") as f:
            f.write(data)

    def change_held_digest(self):
        held = self.d["held"].encode()
        other = held[:10] + (b"0" if held[10:11] != b"0" else b"1") + held[11:]
        with open(self.holds, "rb") as f:
            text = f.read()
        with open(self.holds, "wb") as f:
            f.write(text.replace(held, other))

    def set_catalog_capture(self, name, captured):
        with open(self.catalog, "rb") as f:
            lines = f.read().split(b"\n")
        for i, line in enumerate(lines):
            fields = line.split(b"\t")
            if fields[0] == self.d[name].encode():
                fields[1] = str(captured).encode()
                lines[i] = b"\t".join(fields)
        with open(self.catalog, "wb") as f:
            f.write(b"\n".join(lines))

    def assert_audit_true(self):
        """Every PURGE line whose record still exists is followed by a PURGE-FAILED line for it."""
        lines = audit_lines(self.audit)
        for i, line in enumerate(lines):
            m = re.search(r" PURGE digest=([0-9a-f]{64}) ", line)
            if m and os.path.exists(object_file(self.inst, m.group(1))):
                self.assertTrue(any(f" PURGE-FAILED digest={m.group(1)} " in later for later in lines[i + 1:]),
                                lines)

    def claimed_deletions(self):
        """Digests of PURGE lines that no later PURGE-FAILED line takes back."""
        claimed = set()
        for line in audit_lines(self.audit):
            m = re.search(r" PURGE(-FAILED)? digest=([0-9a-f]{64}) ", line)
            if m:
                (claimed.discard if m.group(1) else claimed.add)(m.group(2))
        return claimed

    def test_rebuild_after_purge_names_an_object_that_does_not_hold_its_record(self):
        with open(self.catalog, encoding="utf-8") as f:
            young_line = next(l for l in f.read().splitlines(keepends=True) if l.startswith(self.d["young"]))
        with open(object_file(self.inst, self.d["young"]), "r+b") as f:
            f.seek(-3, os.SEEK_END)
            f.write(b"XYZ")
        r = self.purge("--confirm")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{object_file(self.inst, self.d['young'])} does not hold the record its name promises; "
                      "kept in the index without re-reading it\n".encode(), r.stderr)
        self.assertTrue(self.exists("young"))
        # Still findable with the lines it was archived with, so search, export and status see it.
        with open(self.catalog, encoding="utf-8") as f:
            self.assertIn(young_line, f.read())
        r = self.inst.keepd("search", "subject:young")
        self.assertEqual((r.returncode, r.stdout.splitlines()[0]), (0, b"1 hit(s) for subject:young"), r.stderr)

    def test_each_fault_keeps_what_must_stay(self):
        d = self.d
        cases = [
            # name, setup, fault (calls, errno, path), status, stderr pattern, old deleted
            ("clean", None, None, 0, rb"^$", True),
            # A damaged line that names records keeps those only; one that names none blocks every purge.
            ("latin-1 hold line", lambda: self.append(self.holds, f"ADD\tLIT2\t{d['old']}\t1\tqu\xe9ry\n".encode("latin-1")),
             None, 0, rb"^kept " + d["old"].encode() + rb": a damaged side-file line may name it: .*holds\.tsv line 2: "
                      rb"not valid UTF-8" + KEPT_REPAIR, False),
            ("latin-1 class line", lambda: self.append(self.classes, f"{d['old']}\tbuch \xe9\n".encode("latin-1")),
             None, 0, rb"class\.tsv line 1: not valid UTF-8" + KEPT_REPAIR, False),
            ("12-character class digest", lambda: self.append(self.classes, f"{d['old'][:12]}\tbuch\n".encode()),
             None, 0, rb"^kept " + d["old"].encode() + rb": .*class\.tsv line 1: not a record digest" + KEPT_REPAIR, False),
            ("latin-1 hold line naming no record",
             lambda: self.append(self.holds, f"ADD\tLIT2\t{'f' * 64}\t1\tqu\xe9ry\n".encode("latin-1")),
             None, 1, rb"^purge failed: nothing deleted, a side file is damaged: .*holds\.tsv line 2: not valid UTF-8" + REPAIR,
             False),
            ("one hex digit of a held digest changed", lambda: self.change_held_digest(),
             None, 1, rb"holds\.tsv: a held digest that no catalog record bears: [0-9a-f]{64}" + REPAIR, False),
            ("release line of another form", lambda: self.append(self.holds, b"REL\tLIT\t\t1\t\n"),
             None, 1, rb"holds\.tsv line 2: not a release line as keepd writes it" + REPAIR, False),
            ("class line without a digest", lambda: self.append(self.classes, b"buch\n"),
             None, 1, rb"class\.tsv line 1: no tab between digest and class" + REPAIR, False),
            ("blank side-file lines", lambda: (self.append(self.classes, b"\n  \n"), self.append(self.holds, b"\t\n")),
             None, 0, rb"^$", True),
            ("holds.tsv a folder", lambda: (os.remove(self.holds), os.mkdir(self.holds)), None, 1,
             rb"^purge failed: nothing deleted: cannot read [^\n]*holds\.tsv: ", False),
            ("holds.tsv unreadable", None, ("open", "EACCES", "holds.tsv"), 1,
             rb"nothing deleted: cannot read [^\n]*holds\.tsv: Permission denied \(os error 13\)" + REPAIR, False),
            ("class.tsv unreadable", lambda: self.append(self.classes, f"{d['young']}\tbuch\n".encode()),
             ("read", "EIO", "class.tsv"), 1, rb"nothing deleted: cannot read [^\n]*class\.tsv: ", False),
            ("catalog date differs from the record", lambda: self.set_catalog_capture("old", at(2024, 2, 1)), None, 0,
             rb"^kept " + d["old"].encode() + rb": the capture time in the archived record differs", False),
            ("catalog date of a young record damaged", lambda: self.set_catalog_capture("young", at(2010, 1, 1)),
             None, 0, rb"^kept " + d["young"].encode() + rb": the capture time", True),
            ("append-only archive folders", None, ("unlink", "EPERM", "/archive/"), 1,
             rb"^purge failed: delete .*\.m: Operation not permitted \(os error 1\); the archive folders carry the "
             rb"append-only attribute \(chattr \+a\), which forbids any deletion\n$", False),
            ("a folder in the object's place",
             lambda: (os.remove(object_file(self.inst, d["old"])), os.mkdir(object_file(self.inst, d["old"]))), None, 0,
             rb"^kept " + d["old"].encode() + rb": the archived record cannot be read: ", False),
        ]
        for name, setup, fault, status, err, old_deleted in cases:
            with self.subTest(name):
                self.restore()
                if setup:
                    setup()
                calls, errno, path = fault or ("open", "EIO", None)
                r = self.purge("--confirm", calls=calls, n=1 if fault else 0, errno=errno, path=path)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertRegex(r.stderr, err)
                for keep in MUST_STAY:
                    self.assertTrue(self.exists(keep), keep)
                self.assertEqual(self.exists("old"), not old_deleted)
                self.assert_audit_true()
                self.assertEqual(self.claimed_deletions(), {self.d[n] for n in self.d if not self.exists(n)})
                if status == 1 and b"side file is damaged" in r.stderr:
                    dry = self.purge(calls=calls, n=1 if fault else 0, errno=errno, path=path)
                    self.assertEqual(dry.returncode, 1, dry.stderr)
                    self.assertRegex(dry.stderr, rb"^damaged side file: .*\npurge --confirm refuses to delete until "
                                                 rb"the side files are repaired\n$")
                    self.assertTrue(dry.stdout.startswith("DRY RUN \u2014 nothing deleted.".encode()), dry.stdout)
                if b"a damaged side-file line may name it" in r.stderr:
                    self.assertTrue(any(f" PURGE-KEPT digest={d['old']} reason=a damaged side-file line" in l
                                        for l in audit_lines(self.audit)))
                    dry = self.purge(calls=calls, n=1 if fault else 0, errno=errno, path=path)
                    self.assertEqual(dry.returncode, 0, dry.stderr)
                    self.assertIn(b"\n0 record(s) past their retention period and purgeable:\n", dry.stdout)
                    self.assertIn(b"\n1 expired record(s) kept while a damaged side-file line may name them "
                                  b"(not purgeable).\n", dry.stdout)
                    self.assertRegex(dry.stderr, rb"^damaged side file: [^\n]*\n$")
                    for cmd, out in (("retention", rb"\n  brief    6y             5                0\n"),
                                     ("hold", rb"^  LIT  1 record\(s\)\n$")):
                        rep = faults.run([KEEPD, cmd] + (["list"] if cmd == "hold" else []), self.env(), calls="open")
                        self.assertEqual(rep.returncode, 0, rep.stderr)
                        self.assertRegex(rep.stdout, out)
                        # hold list reads holds.tsv only.
                        named = cmd == "retention" or b"holds.tsv" in r.stderr
                        self.assertRegex(rep.stderr, rb"^damaged side file: [^\n]*\n$" if named else rb"^$")
                if "append-only" in name:
                    self.assertRegex(audit_lines(self.audit)[-1], f" PURGE-FAILED digest={d['old']} error=delete ")

    def test_dates_agree_in_report_dry_run_and_audit(self):
        r = self.purge(now=at(2034, 2, 1))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn(f"  {self.d['newyear'][:12]}  class=brief captured=2026-12-31 deletable-since=2034-01-01\n", out)
        self.assertNotIn(self.d["undated"][:12], out)
        r = faults.run([KEEPD, "retention"], self.env(at(2034, 2, 1)), calls="open")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  brief    6y             5                2\n", r.stdout)
        self.assertIn(b"\n1 record(s) with unknown capture time (never purged)\n", r.stdout)
        r = self.purge("--confirm", now=at(2034, 2, 1))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any(f" PURGE digest={self.d['newyear']} class=brief captured=2026-12-31 "
                            "earliest_deletion=2034-01-01" in l for l in audit_lines(self.audit)))
        self.assertTrue(self.exists("undated") and self.exists("held"))

    def test_hold_add_with_unreadable_catalog_and_classify_by_short_digest(self):
        with open(self.holds, "rb") as f:
            holds_before = f.read()
        with open(self.catalog, "rb") as f:
            catalog_before = f.read()
        self.append(self.catalog, b"\xff broken line\n")
        r = self.inst.keepd("hold", "add", "LIT2", "subject:old")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, f"hold add failed: {self.catalog}: stream did not contain valid UTF-8\n".encode())
        with open(self.holds, "rb") as f:
            self.assertEqual(f.read(), holds_before)

        for digest, err in ((self.d["old"][:12], b"not a record digest (64 lowercase hexadecimal characters): "),
                            (self.d["old"][:-1] + "0", b"no archived record ")):
            r = self.inst.keepd("classify", digest, "buch")
            self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
            self.assertEqual(r.stderr, b"classify failed: " + err + digest.encode() + b"\n")
        self.assertFalse(os.path.exists(self.classes))
        r = self.inst.keepd("classify", self.d["old"], "buch")
        self.assertEqual(r.returncode, 0, r.stderr)
        # An unreadable catalog is no empty archive: the purge fails and deletes nothing.
        r = self.purge("--confirm")
        self.assertEqual((r.returncode, r.stderr), (1, f"purge failed: {self.catalog}: stream did not contain "
                                                       "valid UTF-8\n".encode()))
        with open(self.catalog, "wb") as f:
            f.write(catalog_before)
        self.assertEqual(self.purge("--confirm").returncode, 0)
        self.assertTrue(self.exists("old"))  # buch: kept until 2036

    def test_hold_placed_during_a_purge_is_seen_or_waits(self):
        lock_path = os.path.join(self.inst.index, "retention.lock")
        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            purge = subprocess.Popen([KEEPD, "purge", "--confirm"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=faults.fault_env(self.env(), "open"))
            hold = subprocess.Popen([KEEPD, "hold", "add", "LATE", "subject:old"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=self.inst.env())
            self.wait_for_lock_waiters(lock_path, [purge.pid, hold.pid])
            fcntl.flock(lock, fcntl.LOCK_UN)
        purge_out, purge_err = purge.communicate(timeout=TIMEOUT)
        hold_out, hold_err = hold.communicate(timeout=TIMEOUT)
        self.assertEqual((purge.returncode, hold.returncode), (0, 0), (purge_err, hold_err))
        if self.exists("old"):
            self.assertEqual(hold_out, b"legal hold LATE: 1 record(s) placed on hold\n")
            self.assertFalse(any(self.d["old"] in l for l in audit_lines(self.audit)))
        else:
            self.assertEqual(hold_out, b"legal hold LATE: 0 record(s) placed on hold\n")
            self.assertTrue(any(f" PURGE digest={self.d['old']} " in l for l in audit_lines(self.audit)))

    def wait_for_lock_waiters(self, path, pids):
        """Until every process has the lock file open, as one does while it waits for the lock (bounded;
        the lock is tried again and again, not waited for inside the system)."""
        real = os.path.realpath(path)

        def holds_open(pid):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                return False
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == real:
                        return True
                except OSError:
                    pass
            return False

        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if all(holds_open(pid) for pid in pids):
                return
            time.sleep(0.02)
        self.fail("the commands never waited for the retention lock")

    def test_fault_sweep_over_confirmed_purge(self):
        env = self.env()
        runs, failures = 0, []
        for n, r in faults.sweep([KEEPD, "purge", "--confirm"], env, calls="unlink,open,write,fsync",
                                 before_each=self.restore, limit=60):
            runs += 1
            self.assertIn(r.returncode, (0, 1), (n, r.stderr))
            for keep in MUST_STAY:
                self.assertTrue(self.exists(keep), (n, keep, r.stderr))
            self.assert_audit_true()
            if r.stderr:
                failures.append(r.stderr)
        self.assertGreater(runs, 10)
        # The sweep reached the side files and the deletion, not only the rebuild.
        self.assertTrue(any(b"nothing deleted: cannot read " in e for e in failures), failures)
        self.assertTrue(any(b"purge failed: delete " in e for e in failures), failures)


@unittest.skipUnless(faults.available(), "fault-injection library not built")
class PurgeInterruptedTest(TempDirTest):
    """Ctrl-C or a termination request at any point of purge --confirm: the audit log tells what the
    archive shows, and a run that could stop in order rebuilt the index before it ended."""

    def test_interrupted_at_every_point(self):
        inst = self.install()
        old = [spool_record(f"old{i}@acme.example", "a@shop.example", f"old {i}", at(2020, 1, 1 + i))
               for i in range(4)]
        digests = archive(self, inst, old + [spool_record("young@acme.example", "a@shop.example", "young",
                                                           at(2032, 1, 1))])
        audit = os.path.join(inst.index, "purge-audit.log")
        catalog = os.path.join(inst.index, "catalog.tsv")
        pristine = self.tmp + "-pristine"
        self.addCleanup(shutil.rmtree, pristine, ignore_errors=True)
        for sub in ("archive", "index"):
            shutil.copytree(os.path.join(self.tmp, sub), os.path.join(pristine, sub))
        cmd = [KEEPD, "purge", "--confirm"]
        env = inst.env(PELLOR_FAKE_TIME=str(NOW))
        # Every open and deletion below the installation is a point where the signal may come.
        count, clean = faults.count_calls(cmd, env, calls="open,unlink", path=self.tmp)
        self.assertEqual(clean.returncode, 0, clean.stderr)
        self.assertGreater(count, 4)
        outcomes = set()
        for n in range(1, count + 1):
            for sub in ("archive", "index"):
                shutil.rmtree(os.path.join(self.tmp, sub))
                shutil.copytree(os.path.join(pristine, sub), os.path.join(self.tmp, sub))
            sig = signal.SIGINT if n % 2 else signal.SIGTERM
            r = faults.run(cmd, env, calls="open,unlink", n=n, path=self.tmp, signal=sig)
            with self.subTest(n=n, signal=sig.name, status=r.returncode):
                self.assertIn(r.returncode, (0, 1, -sig), r.stderr)
                lines = audit_lines(audit)
                claimed = set()
                for line in lines:
                    m = re.search(r" PURGE(-FAILED)? digest=([0-9a-f]{64}) ", line)
                    if m:
                        (claimed.discard if m.group(1) else claimed.add)(m.group(2))
                gone = {d for d in digests if not os.path.exists(object_file(inst, d))}
                self.assertEqual(gone, claimed, lines)
                self.assertTrue(os.path.exists(object_file(inst, digests[4])))
                if r.returncode == -sig:
                    continue  # ended before it took the signal over: nothing half done, as checked
                interrupted = [l for l in lines if " PURGE-INTERRUPTED " in l]
                self.assertEqual(len(interrupted), 1 if r.returncode == 1 else 0, lines)
                if interrupted:
                    self.assertIn(b"purge interrupted after ", r.stderr)
                    outcomes.add("interrupted")
                # The index was rebuilt: it lists what the archive holds.
                with open(catalog, encoding="utf-8") as f:
                    listed = {line.split("\t", 1)[0] for line in f.read().splitlines() if line}
                self.assertEqual(listed, set(digests) - gone)
                outcomes.add(len(gone))
        self.assertIn("interrupted", outcomes)
        self.assertTrue({1, 2, 3} <= outcomes, outcomes)


def standing_purge_lines(lines):
    """Digest -> PURGE lines of it that no later PURGE-FAILED line takes back."""
    standing = {}
    for line in lines:
        m = re.search(r" PURGE(-FAILED)? digest=([0-9a-f]{64})(?: |$)", line)
        if m:
            d = m.group(2)
            standing[d] = max(0, standing.get(d, 0) - 1) if m.group(1) else standing.get(d, 0) + 1
    return standing


@unittest.skipUnless(faults.available(), "fault-injection library not built")
class PurgeAuditTrailTest(TempDirTest):
    """A purge killed or failing at any call, then run again: the audit trail itself is the oracle.
    Every PURGE line that stands names an object that is gone, every object gone has one, and no
    digest has two."""

    def setUp(self):
        super().setUp()
        self.inst = self.install()
        old = [spool_record(f"old{i}@acme.example", "a@shop.example", f"old {i}", at(2020, 1, 1 + i))
               for i in range(3)]
        self.digests = archive(self, self.inst, old + [spool_record("young@acme.example", "a@shop.example",
                                                                     "young", at(2032, 1, 1))])
        self.audit = os.path.join(self.inst.index, "purge-audit.log")
        self.pristine = self.tmp + "-pristine"
        self.addCleanup(shutil.rmtree, self.pristine, ignore_errors=True)
        for sub in ("archive", "index"):
            shutil.copytree(os.path.join(self.tmp, sub), os.path.join(self.pristine, sub))
        self.cmd = [KEEPD, "purge", "--confirm"]
        self.env = self.inst.env(PELLOR_FAKE_TIME=str(NOW))

    def restore(self):
        for sub in ("archive", "index"):
            shutil.rmtree(os.path.join(self.tmp, sub))
            shutil.copytree(os.path.join(self.pristine, sub), os.path.join(self.tmp, sub))

    def assert_trail_true(self, context):
        lines = audit_lines(self.audit)
        standing = standing_purge_lines(lines)
        gone = {d for d in self.digests if not os.path.exists(object_file(self.inst, d))}
        self.assertEqual({d for d, n in standing.items() if n}, gone, (context, lines))
        self.assertTrue(all(n <= 1 for n in standing.values()), (context, lines))
        self.assertNotIn(self.digests[3], gone)

    def test_killed_or_failing_at_every_call_then_run_again(self):
        calls = "open,unlink,write,fsync"
        count, clean = faults.count_calls(self.cmd, self.env, calls=calls, path=self.tmp)
        self.assertEqual(clean.returncode, 0, clean.stderr)
        self.restore()
        killed_with_line = 0
        points = sorted({max(1, count * i // 60) for i in range(1, 61)})
        for how in ("kill", "fault"):
            for n in points:
                self.restore()
                if how == "kill":
                    r = faults.run(self.cmd, self.env, calls=calls, n=n, path=self.tmp, signal=signal.SIGKILL)
                else:
                    r = faults.run(self.cmd, self.env, calls=calls, n=n, path=self.tmp)
                with self.subTest(how=how, n=n, status=r.returncode):
                    self.assertIn(r.returncode, (0, 1, -signal.SIGKILL), r.stderr)
                    standing = standing_purge_lines(audit_lines(self.audit))
                    if any(n and os.path.exists(object_file(self.inst, d)) for d, n in standing.items()):
                        killed_with_line += 1
                    again = subprocess.run(self.cmd, env=self.env, capture_output=True, timeout=TIMEOUT)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assert_trail_true((how, n))
        # The sweep reached the point between a PURGE line and its deletion.
        self.assertGreater(killed_with_line, 0)

    def test_failed_deletion_whose_taking_back_fails_too_is_named_and_ends_with_status_1(self):
        calls = "unlink,open,write"
        trace, _ = faults.trace_calls(self.cmd, self.env, calls=calls, path=self.tmp)
        self.restore()
        unlink = next(i for i, (family, path) in enumerate(trace) if family == "unlink" and path.endswith(".m"))
        append = next(i for i, (family, path) in enumerate(trace)
                      if i > unlink and family == "open" and path.endswith("purge-audit.log"))
        digest = os.path.basename(trace[unlink][1])[:-2]
        r = faults.run(self.cmd, self.env, calls=calls, n=f"{unlink + 1},{append + 1}", errno="EPERM",
                       path=self.tmp)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.decode(), rf"^purge failed: delete {re.escape(trace[unlink][1])}: .*; no "
                                            rf"PURGE-FAILED line takes back the PURGE line of {digest}: append "
                                            rf"{re.escape(self.audit)}: .*\n$")
        self.assertEqual(standing_purge_lines(audit_lines(self.audit)).get(digest), 1)
        self.assertTrue(os.path.exists(object_file(self.inst, digest)))
        # The next run takes the line back before it deletes anything, then purges the record once.
        again = subprocess.run(self.cmd, env=self.env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(again.returncode, 0, again.stderr)
        lines = audit_lines(self.audit)
        run = max(i for i, l in enumerate(lines) if " PURGE-RUN " in l)
        self.assertRegex(lines[run + 1], rf" PURGE-FAILED digest={digest} error=interrupted$")
        self.assert_trail_true("after the double fault")

    def test_a_taking_back_that_cannot_be_appended_ends_the_purge_before_any_deletion(self):
        d = self.digests[0]

        def killed_run():
            self.restore()
            with open(self.audit, "a") as f:
                f.write(f"2030-01-01 00:00 UTC PURGE digest={d} class=brief captured=2020-01-01 "
                        "earliest_deletion=2027-01-01\n")

        # Opened to read the trail, to append the run's line, then to append the taking-back.
        killed_run()
        trace, _ = faults.trace_calls(self.cmd, self.env, calls="open", path=self.audit)
        self.assertGreaterEqual(len(trace), 3, trace)
        killed_run()
        with open(self.audit) as f:
            before = f.read()
        r = faults.run(self.cmd, self.env, calls="open", n=3, path=self.audit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.decode(), rf"^purge failed: the PURGE line of {d} \(a record still present\) could "
                                            rf"not be taken back: append {re.escape(self.audit)}: .*\n$")
        self.assertTrue(all(os.path.exists(object_file(self.inst, x)) for x in self.digests))
        with open(self.audit) as f:
            self.assertEqual(len(f.read().splitlines()), len(before.splitlines()) + 1)


if __name__ == "__main__":
    unittest.main()
