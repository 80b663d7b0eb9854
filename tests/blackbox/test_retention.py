import os
import re

from harness import TempDirTest, joined
from records import archive, object_file, spool_record

Y1975 = 157766400  # 1975-01-01 00:00 UTC
RECENT = 1768469400  # 2026-01-15


class RetentionCommandsTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install()
        self.d = archive(self, self.inst, [
            spool_record("old@acme.example", "a@shop.example", "old brief", Y1975),
            spool_record("held@acme.example", "a@shop.example", "old held", Y1975 + 86400),
            spool_record("new@acme.example", "a@shop.example", "recent", RECENT),
            spool_record("old@acme.example", "a@shop.example", "old buch", Y1975 + 2 * 86400,
                         headers=["X-Journal-Retention: Buch"]),
        ])
        self.holds = os.path.join(self.inst.index, "holds.tsv")
        self.audit = os.path.join(self.inst.index, "purge-audit.log")

    def run_ok(self, *args):
        r = self.inst.keepd(*args)
        self.assertEqual(r.returncode, 0, (args, r.stdout, r.stderr))
        return r.stdout.decode()

    def test_hold_report_and_purge(self):
        self.assertEqual(self.run_ok("hold", "add", "Case 7", "from:held"),
                         "legal hold Case 7: 1 record(s) placed on hold\n")
        empty = self.inst.keepd("hold", "add", "empty", "from:nobody")
        self.assertEqual((empty.returncode, empty.stdout, empty.stderr),
                         (0, b"legal hold empty: 0 record(s) placed on hold\n",
                          b'warning: the query "from:nobody" matches no archived record; nothing is on hold under empty '
                          b"(try it with keepd search from:nobody)\n"))
        self.assertEqual(self.run_ok("hold", "list"), "  Case 7  1 record(s)\n")
        self.assertEqual(self.run_ok("classify", self.d[2], "beleg"), f"classified {self.d[2][:12]} as beleg (8y)\n")

        report = self.run_ok("retention", "extra")
        self.assertRegex(report, r"^retention report \(as of \d{4}-\d\d-\d\d\)\n")
        self.assertEqual(report.split("\n", 1)[1],
                         "  class   period   archived   purge-eligible\n"
                         "  brief    6y             2                1\n"
                         "  beleg    8y             1                0\n"
                         "  buch    10y             1                1\n"
                         "  total                   4                2\n"
                         "legal holds: 1 active\n")

        self.assertEqual(self.run_ok("purge"), (
            "DRY RUN — nothing deleted. Re-run with --confirm to purge.\n"
            "2 record(s) past their retention period and purgeable:\n"
            f"  {self.d[0][:12]}  class=brief captured=1975-01-01 deletable-since=1982-01-01\n"
            f"  {self.d[3][:12]}  class=buch captured=1975-01-03 deletable-since=1986-01-01\n"
            "1 expired record(s) retained due to legal hold (not purgeable).\n"))
        self.assertFalse(os.path.exists(self.audit))
        self.assertTrue(all(os.path.exists(object_file(self.inst, d)) for d in self.d))

        self.assertEqual(self.run_ok("purge", "x", "--confirm"), (
            "purged 2 record(s); rebuilding index…\n"
            f"index rebuilt: 2 record(s). Audit: {joined(self.inst.root, 'index', 'purge-audit.log')}\n"))
        self.assertEqual([os.path.exists(object_file(self.inst, d)) for d in self.d], [False, True, True, False])
        with open(self.audit, encoding="utf-8") as f:
            lines = f.read().splitlines()
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d UTC "
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[0], "^" + stamp + "PURGE-RUN confirmed records_eligible=2$")
        self.assertRegex(lines[1], "^" + stamp + f"PURGE digest={self.d[0]} class=brief captured=1975-01-01 "
                                                 "earliest_deletion=1982-01-01$")
        self.assertRegex(lines[2], "^" + stamp + f"PURGE digest={self.d[3]} class=buch captured=1975-01-03 "
                                                 "earliest_deletion=1986-01-01$")
        self.assertEqual(self.run_ok("search", "from:old"), "0 hit(s) for from:old\n")
        self.assertTrue(self.run_ok("search", "from:held").startswith("1 hit(s)"))

        # A mistyped id is said to be unknown (its release line is written, as always); the hold stays.
        r = self.inst.keepd("hold", "release", "Case 8")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"no legal hold Case 8; a release line was recorded\n"))
        self.assertTrue(self.run_ok("search", "from:held").startswith("1 hit(s)"))
        self.assertIn("  Case 7  1 record(s)\n", self.run_ok("hold", "list"))

        # Once released, the held record becomes purgeable, and the id cannot be reused.
        self.assertEqual(self.run_ok("hold", "release", "Case 7"), "legal hold Case 7 released\n")
        r = self.inst.keepd("hold", "add", "Case 7", "from:new")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"hold add failed: hold Case 7 was released; use a new hold id\n"))
        self.assertEqual(self.run_ok("hold", "list"), "  Case 7  1 record(s)  [released]\n")
        self.assertIn("1 record(s) past their retention period and purgeable:\n  " + self.d[1][:12],
                      self.run_ok("purge"))

    def test_verify_after_a_purge_finds_every_removal_in_the_audit_log(self):
        self.run_ok("verify")
        self.assertIn("purged 3 record(s)", self.run_ok("purge", "--confirm"))
        r = self.inst.keepd("verify")
        out = r.stdout.decode()
        self.assertEqual((r.returncode, r.stderr), (0, b""), out)
        self.assertIn("since last check: added=0 changed=0 removed=3\nchain_ok=true\n"
                      "all 3 removals are in purge-audit.log\n", out)
        self.assertEqual(out.count(" (purged)\n"), 3, out)
        self.assertNotIn("TAMPER", out)
        # An object removed behind the service's back afterwards is tamper again.
        os.remove(object_file(self.inst, self.d[2]))
        r = self.inst.keepd("verify")
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertIn(b"!! TAMPER SUSPECTED: changed=0 removed=1 ", r.stdout)
        self.assertNotIn(b"(purged)", r.stdout)

    def test_usage_and_unopenable_side_files(self):
        usage = b"usage: keepd hold add <hold-id> <query> | hold list | hold release <hold-id>\n"
        for args in (["hold"], ["hold", "foo"], ["hold", "release"], ["hold", "add", "H"]):
            r = self.inst.keepd(*args)
            self.assertEqual((r.returncode, r.stderr), (2, usage), args)
        r = self.inst.keepd("classify", "abcde", "gold")
        self.assertEqual((r.returncode, r.stderr),
                         (2, b"unknown class gold; use one of: brief (6y) | beleg (8y) | buch (10y)\n"))

        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w") as f:
            f.write("x")
        self.install(index_dir=os.path.join(blocker, "index"))
        for args in (["classify", "abcde", "buch"], ["hold", "list"], ["retention"], ["purge"]):
            r = self.inst.keepd(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(re.search(rb"(^|\n)open retention sidecar: .+ \(os error \d+\)\n$", r.stderr), (args, r.stderr))
