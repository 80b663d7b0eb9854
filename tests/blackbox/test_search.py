import json
import os

from harness import TempDirTest, host_path, joined
from records import archive, spool_record

USAGE = (b"usage: keepd search [--json] <query>   e.g.  from:acme to:buyer subject:invoice after:2026-01-01\n")
JAN15 = 1768435200 + 3600 * 9 + 60 * 30  # 2026-01-15 09:30 UTC
JAN31_END = 1769903999                  # 2026-01-31 23:59:59 UTC
FEB01 = 1769904000                      # 2026-02-01 00:00 UTC


class SearchCommandTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.inst = self.install()
        self.d = archive(self, self.inst, [
            spool_record("billing@acme.example", "buyer@shop.example", "Invoice 2026-001", JAN15,
                         "Please pay the invoice now."),
            spool_record("Ärger@acme.example", "buyer@shop.example, boss@shop.example",
                         'Reminder "again" C:\\path ' + "x" * 40, JAN31_END, "invoices overdue"),
            spool_record("news@zeta.example", "all@shop.example", "Newsletter", FEB01, "no bills here"),
        ])

    def test_text_output_newest_first(self):
        r = self.inst.keepd("search", "FROM:ACME")
        self.assertEqual(r.returncode, 0, r.stderr)
        subject = 'Reminder "again" C:\\path ' + "x" * 24 + "…"
        self.assertEqual(r.stdout.decode(), (
            "2 hit(s) for FROM:ACME\n"
            f"  2026-01-31 23:59 UTC  Ärger@acme.example  ->  buyer@shop.example,boss@shop.example  |  {subject}"
            f"  [{self.d[1][:12]}]\n"
            f"  2026-01-15 09:30 UTC  billing@acme.example  ->  buyer@shop.example  |  Invoice 2026-001"
            f"  [{self.d[0][:12]}]\n"))

    def test_json_output_and_terms(self):
        cases = [
            (["--json", "text:invoice"], [0]),
            (["text:invoices", "--json"], [1]),
            (["--json", "text:invoice", "text:pay", "from:billing"], [0]),
            (["--json", "after:2026-01-01", "before:2026-01-31"], [1, 0]),
            (["--json", "after:2026-02-01"], [2]),
            (["--json", "after:2026-13-01", "shop"], [2, 1, 0]),
            (["--json", "to:boss@", "ärger"], [1]),
            (["--json", "text:e-mail"], []),
        ]
        for args, expected in cases:
            r = self.inst.keepd("search", *args)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            self.assertEqual(r.stdout.count(b"\n"), 1, args)
            hits = json.loads(r.stdout)
            self.assertEqual([h["id"] for h in hits], [self.d[i] for i in expected], args)
        hit = json.loads(self.inst.keepd("search", "--json", "subject:again").stdout)[0]
        self.assertEqual(hit, {"id": self.d[1], "from": "Ärger@acme.example",
                               "to": "buyer@shop.example,boss@shop.example",
                               "subject": 'Reminder "again" C:\\path ' + "x" * 40,
                               "arrived": JAN31_END, "date": "2026-01-31 23:59 UTC"})

    def test_a_cut_list_says_so_and_a_non_ascii_text_term_is_warned_about(self):
        archive(self, self.inst, [spool_record("bulk@acme.example", "x@shop.example", f"bulk {i}", JAN15 + i)
                                  for i in range(52)])
        r = self.inst.keepd("search", "from:bulk")
        lines = r.stdout.decode().splitlines()
        self.assertEqual((lines[0], len(lines)), ("50 hit(s) for from:bulk", 52))
        self.assertEqual(lines[-1], "50 of 52 hit(s) for from:bulk shown, the newest first; narrow the query to see "
                                    "the others (export takes them all)")
        self.assertEqual(r.stderr, b"")
        # All 52 fit the JSON list: nothing is said.
        r = self.inst.keepd("search", "--json", "from:bulk")
        self.assertEqual((len(json.loads(r.stdout)), r.stderr), (52, b""))
        self.assertEqual(self.inst.keepd("search", "from:billing").stdout.decode().splitlines()[-1][:2], "  ")

        for args in (["text:Größe"], ["--json", "body:straße", "from:acme"]):
            r = self.inst.keepd("search", *args)
            term = args[-2] if args[0] == "--json" else args[0]
            term = term.split(":", 1)[1].lower()
            self.assertEqual(r.stderr.decode(), f'warning: text term "{term}" holds letters outside ASCII; full-text '
                                                "tokens are ASCII only, so it cannot match\n")
            self.assertEqual(r.returncode, 0)

    def test_usage_missing_and_broken_catalog(self):
        for args in (["--json"], ["--json", "--json"], ["  "], []):
            r = self.inst.keepd("search", *args)
            self.assertEqual((r.returncode, r.stderr, r.stdout), (2, USAGE, b""), args)

        # As the program derives its default index folder: beside keepd.cfg, with its own separator.
        catalog = joined(self.inst.root, "index", "catalog.tsv")
        with open(host_path(catalog), "ab") as f:
            f.write(b"\xff\n")
        failed = f"search failed: {catalog}: stream did not contain valid UTF-8\n".encode()
        r = self.inst.keepd("search", "x")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (1, failed, b""))
        r = self.inst.keepd("search", "--json", "x")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (1, failed, b""))

        # A missing catalog is an empty one (this rewrites the configuration, so it comes last).
        empty = self.install(index_dir=os.path.join(self.tmp, "other-index"))
        self.assertEqual(empty.keepd("search", "x").stdout, b"0 hit(s) for x\n")
        self.assertEqual(empty.keepd("search", "--json", "x").stdout, b"[]\n")
