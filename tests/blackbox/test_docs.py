import glob
import hashlib
import importlib
import json
import os
import re
import stat
import subprocess
import tempfile
import threading
import time

from harness import KEEPD, TIMEOUT, WAIT, WINDOWS, Installation, TempDirTest, assert_gap_free_chain, free_port, host_path, os_text, posix_only
from records import archive, object_file
from records import spool_record as archived_record
from server_process import exchange, read_tokens, start_server
from spool_records import put_spool, spool_record
from test_run_loop import Service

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


def reply_lines(reply):
    """The lines of an "OK <n>" reply of the control API, or the whole "ERR ..." reply."""
    text = reply.decode()
    if not text.startswith("OK "):
        return text
    return text.split("\n")[1:-1]


class ProcedureStatementsTest(TempDirTest):
    """Statements of the document, generated for the configurations they cover, against what the system does."""

    def states(self, inst, *sentences):
        path = os.path.join(inst.root, "vd.md")
        r = inst.keepd("docs", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for sentence in sentences:
            self.assertIn(sentence, text)
        return text

    def matrix_states(self, *fragments):
        with open(os.path.join(REPO, "docs", "legal-conformance.md"), encoding="utf-8") as f:
            matrix = f.read()
        for fragment in fragments:
            self.assertIn(fragment, matrix)

    def test_a_damaged_side_file_line_keeps_only_the_records_it_may_name(self):
        line_kept = ("Ist eine Zeile von `class.tsv` oder `holds.tsv` beschädigt und ist ihr Digest-Feld der Anfang "
                     "des Digests archivierter Datensätze, behält `purge` diese Datensätze und löscht die übrigen "
                     "löschbaren.")
        nothing = ("Ist eine dieser Dateien nicht lesbar oder lässt eine beschädigte Zeile keinen Datensatz des "
                   "Katalogs erkennen, löscht `keepd purge --confirm` nichts und endet mit Status 1.")
        self.matrix_states("Ist eine Zeile von `class.tsv` oder `holds.tsv` beschädigt und ist ihr Digest-Feld der "
                           "Anfang des Digests archivierter Datensätze, behält `purge` diese Datensätze",
                           "lässt eine beschädigte Zeile keinen Datensatz des Katalogs erkennen, löscht "
                           "`keepd purge --confirm` nichts und endet mit Status 1")

        def unused_prefix(digests):
            return next(p for p in ("0" * 6, "f" * 6, "abcdef") if not any(d.startswith(p) for d in digests))

        # side file, its line from the three digests, purge's status, which records stay
        cases = [
            ("class.tsv", lambda d: f"{d[0]}\tgold\n", 0, {0}),
            ("class.tsv", lambda d: f"{d[1][:10].upper()}\tgold\n", 0, {1}),
            ("holds.tsv", lambda d: f"HOLD\tcase 1\t{d[2]}\n", 0, {2}),
            ("class.tsv", lambda d: "no digest here\n", 1, {0, 1, 2}),
            ("class.tsv", lambda d: f"{unused_prefix(d)}\tgold\n", 1, {0, 1, 2}),
            ("holds.tsv", lambda d: "ADD\tcase 1\n", 1, {0, 1, 2}),
        ]
        for name, line, status, kept in cases:
            with self.subTest(name=name, status=status, kept=kept):
                inst = Installation(tempfile.mkdtemp(dir=self.tmp))
                digests = archive(self, inst, [archived_record("a@example.test", "b@example.test", f"old {n}",
                                                            Y2010 + n) for n in range(3)])
                for settings in ({}, {"encrypt": "true"}):
                    inst.settings.update(settings)
                    inst.write_cfg()
                    self.states(inst, line_kept, nothing)
                with open(os.path.join(inst.index, name), "w", encoding="utf-8") as f:
                    f.write(line(digests))
                r = inst.keepd("purge", "--confirm")
                self.assertEqual(r.returncode, status, (r.stdout, r.stderr))
                if status:
                    self.assertTrue(r.stderr.startswith(b"purge failed: nothing deleted, a side file is damaged: "),
                                    r.stderr)
                self.assertEqual({n for n, d in enumerate(digests) if os.path.exists(object_file(inst, d))}, kept)

    def test_every_check_with_findings_is_told_to_the_service_log(self):
        told = ("Jede Prüfung mit Befund, wer sie auch auslöst (`keepd run`, `keepd verify`, `VERIFY` über "
                "Kontroll-API oder Web-Oberfläche), schreibt die Ereigniszeile „INTEGRITY ALERT“ und je geändertem "
                "oder entferntem Objekt eine Zeile (höchstens 20 je Art, dann deren Zahl) auf die "
                "Standardfehlerausgabe des Dienstes, `keepd verify` auf seine eigene.")
        self.matrix_states("schreibt die Ereigniszeile „INTEGRITY ALERT“ und je geändertem oder entferntem Objekt "
                           "eine Zeile")
        api_port, web_port = free_port(), free_port()
        inst = self.install(api_bind=f"127.0.0.1:{api_port}", web_bind=f"127.0.0.1:{web_port}")
        d = archive(self, inst, [archived_record("a@example.test", "b@example.test", f"r{n}", Y2026 + n)
                                 for n in range(3)])
        text = self.states(inst, told)
        self.assertNotIn("nicht protokolliert", text)
        api = start_server(self, inst, "serve-api", b"control API on")
        web = start_server(self, inst, "serve-web", b"admin web UI on")
        admin, _ = read_tokens(inst)

        def api_verify():
            return reply_lines(exchange("127.0.0.1", api_port, f"{admin}\nVERIFY\n".encode()))

        def web_verify():
            body = f"VERIFY".encode()
            head = (f"POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\nX-Auth-Token: {admin}\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            reply = exchange("127.0.0.1", web_port, head + body)
            return json.loads(reply.partition(b"\r\n\r\n")[2])["lines"]

        def seq(lines):
            return int(lines[0].split("=")[1])

        self.assertIn("tamper_suspected=false", api_verify())
        with open(object_file(inst, d[0]), "ab") as f:
            f.write(b"changed")
        lines = api_verify()
        self.assertIn("tamper_suspected=true", lines)
        n = seq(lines)
        api.wait_line(f" INTEGRITY ALERT manifest #{n}: changed=1 removed=0 ".encode())
        self.assertIn(d[0].encode(), api.wait_line(f" manifest #{n} changed ".encode()))
        # Said once: the next check compares with the manifest that holds the change.
        self.assertIn("tamper_suspected=false", api_verify())

        os.remove(object_file(inst, d[1]))
        lines = web_verify()
        self.assertIn("tamper_suspected=true", lines)
        n = seq(lines)
        web.wait_line(f" INTEGRITY ALERT manifest #{n}: changed=0 removed=1 ".encode())
        self.assertIn(d[1].encode(), web.wait_line(f" manifest #{n} removed ".encode()))

        os.remove(object_file(inst, d[2]))
        r = inst.keepd("verify")
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertRegex(r.stderr.decode(), r"(?m)^\d+ INTEGRITY ALERT manifest #\d+: changed=0 removed=1 ")
        self.assertRegex(r.stderr.decode(), rf"(?m)^\d+ manifest #\d+ removed \S*{d[2]}")

    def test_export_refuses_the_services_folders_and_links(self):
        refused = ("Ein Verzeichnis in den Verzeichnissen des Dienstes (Spool, Archiv, Manifeste, Index, Schlüssel- "
                   "und Token-Datei) und eine Verknüpfung an Stelle des Verzeichnisses weist der Export ab.")
        self.matrix_states("`EXPORT` legt das genannte Verzeichnis an und schreibt dort seine Dateien; ein "
                           "Verzeichnis in den Verzeichnissen des Dienstes")
        inst = self.install(api_bind="127.0.0.1:19086", index_dir=os.path.join(self.tmp, "index"))
        archive(self, inst, [archived_record("a@example.test", "b@example.test", "one", Y2026)])
        self.states(inst, refused)
        for folder, dir_named in ((inst.spool, inst.spool), (os.path.join(inst.archive, "x"), inst.archive),
                                  (os.path.join(inst.integrity, "x", "y"), inst.integrity),
                                  (os.path.join(inst.index, "out"), inst.index), (inst.keys, inst.keys)):
            with self.subTest(folder=folder):
                r = inst.keepd("export", folder, "")
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                # The key's folder is named as keepd derives it, with the platform's separator.
                self.assertEqual(host_path(r.stderr.decode()), host_path(
                    f"export failed: {folder}: inside the service's folder {dir_named}; export elsewhere\n"))
        outside = os.path.join(self.tmp, "outside")
        self.assertEqual(inst.keepd("export", outside, "").returncode, 0)
        if not WINDOWS:
            link = os.path.join(self.tmp, "link")
            os.symlink(outside, link)
            r = inst.keepd("export", link, "")
            self.assertEqual((r.returncode, r.stderr.decode()),
                             (1, f"export failed: {link}: a link, not followed; name the folder itself\n"))

    def test_an_unavailable_key_stops_commands_and_leaves_the_servers_up(self):
        stops = ("Fehlt die Schlüsseldatei, während das Archiv verschlüsselte Datensätze enthält, oder passt sie "
                 "nicht zum Archiv, scheitert jeder Befehl, der das Archiv öffnet, mit „FATAL: encryption enabled "
                 "but key unavailable …“, statt einen neuen Schlüssel anzulegen; `keepd run` startet dann nicht.")
        up = "Laufende Kontroll-API und Web-Oberfläche melden dies als Fehler des Befehls und bleiben in Betrieb."
        self.matrix_states("Laufende Kontroll-API und Web-Oberfläche melden dies als Fehler des Befehls und bleiben "
                           "in Betrieb")
        api_port, web_port = free_port(), free_port()
        key_file = os.path.join(self.tmp, "keys", "archive.key")
        inst = self.install(encrypt="true", key_file=key_file, api_bind=f"127.0.0.1:{api_port}",
                            web_bind=f"127.0.0.1:{web_port}")
        archive(self, inst, [archived_record("a@example.test", "b@example.test", "sealed", Y2026)])
        self.states(inst, stops, up)
        inst.settings["encrypt"] = "false"
        inst.write_cfg()
        plain = self.states(inst)
        self.assertNotIn(stops, plain)
        self.assertNotIn(up, plain)
        inst.settings["encrypt"] = "true"
        inst.write_cfg()

        start_server(self, inst, "serve-api", b"control API on")
        start_server(self, inst, "serve-web", b"admin web UI on")
        admin, _ = read_tokens(inst)
        os.rename(key_file, key_file + ".away")
        fatal = (f"FATAL: encryption enabled but key unavailable ({key_file}): key file {key_file} is missing but "
                 "the archive holds encrypted records; restore the key file from its backup")
        for command in ("run", "run-once", "status"):
            r = inst.keepd(command)
            self.assertEqual((command, r.returncode), (command, 1))
            self.assertIn(fatal + "\n", r.stderr.decode())
        self.assertFalse(os.path.exists(key_file))
        self.assertEqual(exchange("127.0.0.1", api_port, f"{admin}\nSTATUS\n".encode()), f"ERR {fatal}\n".encode())
        self.assertEqual(exchange("127.0.0.1", api_port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")
        body = b"STATUS"
        head = (f"POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\nX-Auth-Token: {admin}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        reply = json.loads(exchange("127.0.0.1", web_port, head + body).partition(b"\r\n\r\n")[2])
        self.assertEqual(reply, {"ok": False, "error": fatal})
        self.assertEqual(exchange("127.0.0.1", api_port, f"{admin}\nPING\n".encode()), b"OK 1\nrole=admin\n")

    def test_run_is_one_process_and_writers_of_the_same_files_take_turns(self):
        one_process = ("`keepd run` führt die Übernahme aus dem Spool, die planmäßige Prüfung, die Kontroll-API und "
                       "die Web-Oberfläche als Threads eines Prozesses aus, die keinen Speicher teilen und sich nur "
                       "über Dateien begegnen; jeder andere Befehl (etwa `keepd verify`, `keepd export`, "
                       "`keepd purge`) ist ein eigener Prozess auf denselben Dateien.")
        turns = ("Wo zwei von ihnen dieselben Dateien schreiben (das nächste Manifest, die Indexdateien), schreiben "
                 "sie über Sperrdateien nacheinander.")
        port = free_port()
        inst = self.install(poll_interval_secs=0, verify_interval_secs=0, api_bind=f"127.0.0.1:{port}")
        text = self.states(inst, one_process, turns)
        self.assertNotIn("eingebetteten Speicher", text)
        os.makedirs(inst.spool)
        svc = Service(inst)
        self.addCleanup(svc.stop)
        svc.wait_for(r"^\d+ integrity check #1 ok")
        admin, _ = read_tokens(inst)
        records = [archived_record("a@example.test", "b@example.test", f"while running {n}", Y2026 + n)
                   for n in range(6)]
        failures = []

        def verify_by_command():
            for _ in range(3):
                r = inst.keepd("verify")
                if r.returncode != 0:
                    failures.append(r.stdout + r.stderr)

        def verify_by_api():
            for _ in range(3):
                reply = exchange("127.0.0.1", port, f"{admin}\nVERIFY\n".encode())
                if not reply.startswith(b"OK "):
                    failures.append(reply)

        def ingest_by_command():
            for n, data in enumerate(records):
                with open(os.path.join(inst.spool, f"{n:032x}-1-{n}.tmp"), "wb") as f:
                    f.write(data)
                os.rename(os.path.join(inst.spool, f"{n:032x}-1-{n}.tmp"),
                          os.path.join(inst.spool, f"{n:032x}-1-{n}.spool"))
                r = inst.keepd("run-once")
                if r.returncode != 0:
                    failures.append(r.stdout + r.stderr)

        workers = [threading.Thread(target=t) for t in (verify_by_command, verify_by_api, ingest_by_command)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while os.listdir(inst.spool) and time.monotonic() < deadline:
            time.sleep(0.05)
        svc.stop()
        self.assertEqual(failures, [])
        self.assertGreaterEqual(len(assert_gap_free_chain(self, inst.integrity)), 7)
        with open(os.path.join(inst.index, "catalog.tsv"), encoding="utf-8") as f:
            catalog = [line.split("\t")[0] for line in f.read().splitlines()]
        self.assertEqual(sorted(catalog), sorted(hashlib.sha256(data).hexdigest() for data in records))

    def test_removals_the_purge_trail_explains_are_no_finding(self):
        reconciled = ("`removed` gleicht die Prüfung selbst mit dem Löschprotokoll ab. Als gelöscht gilt ein entferntes "
                      "Objekt nur, wenn in `purge-audit.log` eine gültige PURGE-Zeile für es steht und kein nach dieser "
                      "Zeile geschriebenes Manifest es noch verzeichnete. Sind alle Entfernungen so belegt, meldet die "
                      "Prüfung „all <n> removals are in purge-audit.log“ und keinen Befund. Befund ist jede Änderung "
                      "und jede Entfernung ohne solchen Beleg; ihn meldet nur die erste Prüfung danach")
        shown = ("`keepd status` und `HEALTH` zeigen den Ausgang der letzten Prüfung (`last_check=`) und den der "
                 "letzten Prüfung mit Befund oder unterbrochener Kette (`last_alert=`), auch nach späteren Prüfungen "
                 "ohne Befund.")
        self.matrix_states("Entfernungen, die `purge-audit.log` so belegt, meldet sie mit „all <n> removals are in "
                           "purge-audit.log“, ohne Befund", "`last_alert=`")
        inst = self.install()
        d = archive(self, inst, [archived_record("a@example.test", "b@example.test", f"old {n}", Y2010 + n)
                                 for n in range(2)] + [archived_record("a@example.test", "b@example.test", "new", Y2026)])
        text = self.states(inst, reconciled, shown)
        self.assertNotIn("zeigt nur Alter und Überfälligkeit", text)

        def status():
            lines = inst.keepd("status").stdout.decode().splitlines()
            return [l.strip() for l in lines if l.strip().startswith(("last_check=", "last_alert="))]

        self.assertEqual(inst.keepd("verify").returncode, 0)
        self.assertEqual(inst.keepd("purge", "--confirm").returncode, 0)
        # removed by the purge, removed behind the service's back, then nothing new
        steps = [(None, 0, "all 2 removals are in purge-audit.log\n", False, "ok", "none"),
                 (d[2], 3, "!! TAMPER SUSPECTED: changed=0 removed=1 ", True, "TAMPER SUSPECTED changed=0 removed=1",
                  "TAMPER SUSPECTED changed=0 removed=1"),
                 (None, 0, "integrity OK", False, "ok", "TAMPER SUSPECTED changed=0 removed=1")]
        for gone, code, said, alert, last_check, last_alert in steps:
            with self.subTest(said=said):
                if gone:
                    os.remove(object_file(inst, gone))
                r = inst.keepd("verify")
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertIn(said, r.stdout.decode())
                self.assertEqual(" INTEGRITY ALERT " in r.stderr.decode(), alert, r.stderr)
                check, last = status()
                self.assertTrue(check.startswith(f"last_check={last_check} (manifest #"), check)
                self.assertTrue(last.startswith(f"last_alert={last_alert}"), last)

    def test_verify_ends_with_the_status_the_document_gives(self):
        told = ("`keepd verify` endet mit Status 3 bei „TAMPER SUSPECTED“, bei unterbrochener Kette und bei „NOT "
                "THEIR NAME“ (ein unverschlüsseltes Objekt, dessen SHA-256 nicht sein Name ist), mit 1, wenn die "
                "Prüfung nicht durchgeführt werden konnte oder Archiv und Manifeste nie eingerichtet wurden, sonst "
                "mit 0 („integrity OK“ oder „all <n> removals are in purge-audit.log“).")
        self.matrix_states("mit 3 bei „TAMPER SUSPECTED“, unterbrochener Kette oder „NOT THEIR NAME“")

        def never_set_up(inst):
            pass

        def forged_object(inst):
            archive(self, inst, [archived_record("a@example.test", "b@example.test", "one", Y2026)])
            self.assertEqual(inst.keepd("verify").returncode, 0)
            forged = "ab" * 32
            os.makedirs(os.path.join(inst.archive, "ab", "ab"), exist_ok=True)
            with open(object_file(inst, forged), "wb") as f:
                f.write(b"bytes that are not the record of this name")

        # what is done first, verify's status, what it says
        cases = [(never_set_up, 1, "stderr", "was never set up"),
                 (forged_object, 3, "stdout", "!! NOT THEIR NAME: 1 plain object(s) whose SHA-256 is not the digest")]
        for prepare, code, stream, said in cases:
            with self.subTest(prepare.__name__):
                inst = Installation(tempfile.mkdtemp(dir=self.tmp))
                prepare(inst)
                self.states(inst, told)
                r = inst.keepd("verify")
                self.assertEqual(r.returncode, code, (r.stdout, r.stderr))
                self.assertIn(said, getattr(r, stream).decode())

    def test_a_purge_takes_back_the_standing_lines_of_an_interrupted_run(self):
        told = ("Bevor `keepd purge --confirm` löscht, nimmt es jede PURGE-Zeile eines abgebrochenen früheren Laufs, "
                "deren Objekt noch vorhanden ist, mit „PURGE-FAILED digest=<Digest> error=interrupted“ zurück; für "
                "ein Objekt steht nie mehr als eine gültige PURGE-Zeile.")
        self.matrix_states("PURGE-FAILED digest=<Digest> error=interrupted")
        inst = self.install()
        d = archive(self, inst, [archived_record("a@example.test", "b@example.test", "old", Y2010)])[0]
        self.states(inst, told)
        audit = os.path.join(inst.index, "purge-audit.log")
        with open(audit, "a", encoding="utf-8") as f:  # a run killed between its line and the deletion
            f.write(f"2030-01-01 00:00 UTC PURGE digest={d} class=brief captured=2010-01-01 "
                    "earliest_deletion=2017-01-01\n")
        for _ in range(2):
            self.assertEqual(inst.keepd("purge", "--confirm").returncode, 0)
        with open(audit, encoding="utf-8") as f:
            kinds = [l.split()[3] for l in f.read().splitlines() if f"digest={d}" in l]
        self.assertEqual(kinds, ["PURGE", "PURGE-FAILED", "PURGE"])
        self.assertFalse(os.path.exists(object_file(inst, d)))

    @posix_only("owners and mode bits of POSIX folders")
    def test_folders_and_secrets_other_accounts_control_are_refused(self):
        told = ("Ein schreibender Befehl weist die Ordner des Dienstes (Archiv und jeder Ordner darin, Manifeste, Index, "
                "die Ordner von Schlüssel- und Token-Datei) ab, wenn ein anderes Konto sie besitzt oder Gruppe oder "
                "andere in sie schreiben dürfen (einen eigenen, nur zu weit offenen Ordner im Archiv setzt er auf "
                "0700), und läuft nur unter dem Konto, dem das Archiv gehört („run as <Konto>“); Schlüsseldatei, "
                "Prüfwert des Schlüssels und Token-Datei verwendet der Dienst nur als eigene reguläre Datei mit einem "
                "einzigen Verweis, in die Gruppe und andere nicht schreiben dürfen.")
        self.matrix_states("Unter Linux weist ein schreibender Befehl die Ordner des Dienstes", "„run as <Konto>“")
        nobody = 65534
        # what is changed, the refusal's words in what run-once says
        cases = [(lambda i: os.chmod(i.archive, 0o777), lambda i: f"folder refused: {i.archive} (owner root, mode "
                  "0777): writable by group or others"),
                 (lambda i: os.chown(i.archive, nobody, nobody),
                  lambda i: f"keepd: {i.archive} belongs to nobody, not to root: run as nobody\n"),
                 (lambda i: os.link(os.path.join(i.keys, "archive.key"), os.path.join(i.keys, "second")),
                  lambda i: f"key file refused: {i.keys}/archive.key (owner root, mode 0600, 2 links)")]
        for n, (change, refusal) in enumerate(cases):
            with self.subTest(n=n):
                inst = Installation(tempfile.mkdtemp(dir=self.tmp), encrypt="true")
                archive(self, inst, [archived_record("a@example.test", "b@example.test", "one", Y2026)])
                self.states(inst, told)
                change(inst)
                r = inst.keepd("run-once")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(refusal(inst), r.stderr.decode())

    def test_the_matrix_is_installed_where_the_document_says(self):
        told = ("die Zuordnung der einzelnen Anforderungen zu den Kontrollen zeigt die Konformitätsmatrix "
                "`docs/legal-conformance.md` der Quellen, nach `cmake --install` "
                "`share/doc/pellor-journal/legal-conformance.md` im Installationsverzeichnis.")
        build = os.path.dirname(os.path.dirname(os.path.abspath(KEEPD)))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest(f"no CMake build folder above {KEEPD}")
        self.states(self.install(), told)
        prefix = os.path.join(self.tmp, "prefix")
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(REPO, "docs", "legal-conformance.md"), "rb") as f, \
                open(os.path.join(prefix, "share", "doc", "pellor-journal", "legal-conformance.md"), "rb") as g:
            self.assertEqual(g.read(), f.read())
