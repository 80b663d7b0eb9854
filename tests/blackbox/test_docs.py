import os
import re
import tempfile

from harness import Installation, TempDirTest, os_text
from spool_records import put_spool, spool_record

Y2010 = 1262347200  # 2010-01-01 12:00 UTC: long past every retention period
Y2026 = 1767341700  # 2026-01-02 08:15 UTC


class DocsTest(TempDirTest):
    def fresh(self, **settings):
        return Installation(tempfile.mkdtemp(dir=self.tmp), **settings)

    def docs(self, inst, path):
        r = inst.keepd("docs", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(r.stdout.decode(),
                         f"Verfahrensdokumentation geschrieben: {path} ({len(text)} Zeichen)\n")
        self.assertLess(len(text), len(text.encode("utf-8")))  # umlauts and dashes count once
        return text

    def test_encryption_on_and_off(self):
        cases = [
            ("true", "- **Verschlüsselung at rest:** **aktiv** (XChaCha20-Poly1305; Schlüsseldatei separat gesichert)\n",
             "| Verschlüsselung at rest | aktiv |\n", "- `encrypted=true`\n"),
            ("false", "- **Verschlüsselung at rest:** deaktiviert (Konfiguration `encrypt=false`)\n",
             "| Verschlüsselung at rest | deaktiviert |\n", "- `encrypted=false`\n"),
        ]
        for encrypt, section4, row, health in cases:
            with self.subTest(encrypt=encrypt):
                inst = self.fresh(encrypt=encrypt, verify_interval_secs=900, api_bind="127.0.0.1:19086")
                text = self.docs(inst, os.path.join(inst.root, "vd.md"))
                self.assertIn(section4, text)
                self.assertIn(row, text)
                self.assertIn(health, text)
                self.assertIn("alle **900 Sekunden**", text)
                self.assertIn("| Integritätsprüfung-Intervall | 900 s |\n| Kontroll-API | 127.0.0.1:19086 |\n", text)
                self.assertIn(f"| Archivverzeichnis | `{inst.archive}` |\n", text)
                self.assertTrue(text.startswith(
                    "# Verfahrensdokumentation — rechtssicheres E-Mail-Journaling (pellor-journal)\n\n"
                    "**Stand:** "))
                self.assertRegex(text, r"\*\*Stand:\*\* \d{4}-\d\d-\d\d  \n\*\*Software-Version:\*\* pellor-journal 1\.0\.0  \n")
                # A fresh archive: the health lines of an empty archive and three empty class rows.
                self.assertIn("- `archived=0`\n- `indexed=0`\n- `newest_mail=none`\n", text)
                self.assertIn("| brief | 6J | 0 | 0 |\n| beleg | 8J | 0 | 0 |\n| buch | 10J | 0 | 0 |\n", text)
                headings = re.findall(r"(?m)^## (\d+)\. ", text)
                self.assertEqual(headings, [str(n) for n in range(1, 12)])
                self.assertTrue(text.endswith(".\n") and not text.endswith("\n\n"))

    def test_snapshot_of_an_archive_with_records(self):
        inst = self.install()
        put_spool(inst, [spool_record("a@example.test", ["b@example.test"], Y2010, "alt"),
                         spool_record("a@example.test", ["b@example.test"], Y2026, "neu"),
                         spool_record("a@example.test", ["b@example.test"], Y2010, "Beleg", retention="beleg")])
        self.assertEqual(inst.keepd("run-once").returncode, 0)
        status = inst.keepd("status").stdout.decode()
        health = [l[2:] for l in status.partition("-- health --\n")[2].splitlines()]
        text = self.docs(inst, os.path.join(inst.root, "vd.md"))
        for line in health:
            if not line.startswith("last_check_age_secs"):
                self.assertIn(f"- `{line}`\n", text)
        self.assertIn("| brief | 6J | 2 | 1 |\n| beleg | 8J | 1 | 1 |\n| buch | 10J | 0 | 0 |\n", text)

    def test_failures_write_nothing(self):
        inst = self.install()
        missing = os.path.join(inst.root, "no", "such", "vd.md")
        r = inst.keepd("docs", missing)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"docs write failed: " + os_text(
            "No such file or directory (os error 2)", "Path not found. (os error 3)").encode() + b"\n")

        blocked = self.fresh(index_dir=os.path.join(self.tmp, "index-is-a-file"))
        with open(blocked.settings["index_dir"], "w") as f:
            f.write("x")
        out = os.path.join(blocked.root, "vd.md")
        r = blocked.keepd("docs", out)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        exists = os_text("File exists (os error 17)", "File already exists. (os error 183)")
        self.assertTrue(r.stderr.endswith(f"open retention sidecar: {exists}\n".encode()), r.stderr)
        self.assertFalse(os.path.exists(out))
