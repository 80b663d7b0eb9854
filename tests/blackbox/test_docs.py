import glob
import importlib
import os
import re
import stat
import tempfile

from harness import Installation, TempDirTest, os_text, posix_only
from spool_records import put_spool, spool_record

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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

    def test_statements_match_the_configuration(self):
        # settings, fragments the document must hold, fragments it must not
        cases = [
            (dict(encrypt="true", api_bind="127.0.0.1:19086", tsa_url="http://127.0.0.1:9/tsa"),
             ["- **Verschlüsselung at rest:** **aktiv** (XChaCha20-Poly1305; Konfiguration `encrypt=true`). ",
              "| Verschlüsselung at rest | aktiv |\n", "- `encrypted=true`\n",
              "Kontroll-API nur über Loopback (`127.0.0.1:19086`), Web-Oberfläche abgeschaltet "
              "(Konfiguration `web_bind=off`); jeder Befehl verlangt ein Token",
              "| Integritätsprüfung-Intervall | 900 s |\n| Kontroll-API | 127.0.0.1:19086 |\n",
              "beim Zeitstempeldienst `http://127.0.0.1:9/tsa` zeitstempeln"],
             ["kein Zeitstempeldienst", "Kontroll-API abgeschaltet"]),
            (dict(encrypt="TRUE", tsa_url=""),
             ["- **Verschlüsselung at rest:** deaktiviert (Konfiguration `encrypt=TRUE`; eingeschaltet wird sie "
              "nur mit `1`, `yes` oder `true`)\n",
              "| Verschlüsselung at rest | deaktiviert |\n", "- `encrypted=false`\n",
              "Kontroll-API abgeschaltet (Konfiguration `api_bind=off`), Web-Oberfläche abgeschaltet "
              "(Konfiguration `web_bind=off`). ",
              "| Kontroll-API | off (abgeschaltet) |\n",
              "Es ist kein Zeitstempeldienst konfiguriert (`tsa_url` leer)"],
             ["**aktiv**", "`encrypt=false`", "nur über Loopback", "**auditor**", "Zeitstempel nach RFC 3161:"]),
            (dict(encrypt="false", web_bind="127.0.0.1:19087"),
             ["- **Verschlüsselung at rest:** deaktiviert (Konfiguration `encrypt=false`)\n",
              "Kontroll-API abgeschaltet (Konfiguration `api_bind=off`), Web-Oberfläche nur über Loopback "
              "(`127.0.0.1:19087`); jeder Befehl verlangt ein Token"],
             ["eingeschaltet wird sie nur"]),
            (dict(),
             ["- **Verschlüsselung at rest:** deaktiviert (Konfiguration: `encrypt` nicht gesetzt)\n"],
             ["`encrypt="]),
        ]
        for settings, present, absent in cases:
            with self.subTest(**settings):
                inst = self.fresh(verify_interval_secs=900, **settings)
                text = self.docs(inst, os.path.join(inst.root, "vd.md"))
                for fragment in present:
                    self.assertIn(fragment, text)
                for fragment in absent:
                    self.assertNotIn(fragment, text)
                self.assertIn("alle **900 Sekunden**", text)
                self.assertIn(f"| Archivverzeichnis | `{inst.archive}` |\n", text)
                # The operating system's protection, as the platform offers it.
                self.assertIn(os_text("mit dem Append-only-Attribut (`chattr +a`) versehen",
                                      "mit dem beigelegten `harden-worm.ps1` durch eine Zugriffsregel schützen"), text)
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
        self.assertTrue(r.stderr.endswith(f"open retention sidecar: cannot create {blocked.settings['index_dir']}: "
                                          f"{exists}\n".encode()), r.stderr)
        self.assertFalse(os.path.exists(out))


    def test_the_named_path_is_created_or_truncated_in_place(self):
        inst = self.install()
        target = os.path.join(self.tmp, "target.md")
        with open(target, "wb") as f:
            f.write(b"old text, longer than nothing" * 1000)
        os.chmod(target, 0o640)
        link = os.path.join(self.tmp, "link.md")
        os.symlink(target, link)
        text = self.docs(inst, link)
        self.assertEqual(os.readlink(link), target)  # the link stays, its target gets the document
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)

        long_name = os.path.join(self.tmp, "v" * 252)  # no room left for a temporary name
        self.assertEqual(self.docs(inst, long_name), text)

        try:
            device = os.path.join(self.tmp, "null")
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except OSError as e:
            self.skipTest(f"cannot make a device node here: {e}")
        r = inst.keepd("docs", device)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        self.assertEqual(os.lstat(device).st_rdev, os.makedev(1, 3))

    @posix_only("named pipes (FIFOs) in the file system")
    def test_pipe_without_reader_fails_at_once(self):
        inst = self.install()
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        r = inst.keepd("docs", fifo)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"docs write failed: No such device or address (os error 6)\n")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class ConformanceMatrixTest(TempDirTest):
    def test_every_named_test_exists(self):
        with open(os.path.join(REPO, "docs", "legal-conformance.md"), encoding="utf-8") as f:
            matrix = f.read()
        unit = set(re.findall(r"`([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9]*)`", matrix))
        blackbox = set(re.findall(r"`(test_\w+)\.(\w+)\.(test_\w+)`", matrix))
        self.assertGreater(len(unit), 10)
        self.assertGreater(len(blackbox), 10)
        sources = ""
        for path in glob.glob(os.path.join(REPO, "*", "tests", "*.cc")):
            with open(path, encoding="utf-8") as f:
                sources += f.read()
        # The reading guide names the forms with these placeholders.
        unit.discard(("Gruppe", "Fall"))
        blackbox.discard(("test_datei", "Klasse", "test_fall"))
        for group, case in sorted(unit):
            self.assertTrue(re.search(rf"TEST(_F)?\(\s*{group},\s*{case}\)", sources), f"{group}.{case}")
        for module, cls, case in sorted(blackbox):
            self.assertTrue(callable(getattr(getattr(importlib.import_module(module), cls), case, None)),
                            f"{module}.{cls}.{case}")
