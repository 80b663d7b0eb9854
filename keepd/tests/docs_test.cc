/*
 * Tests the German procedure document that build_procedure_document renders from a
 * ProcedureDocInput, and one integrity-check behaviour that the document describes. Each test
 * starts from sample(), changes one setting and searches the rendered text, either as whole lines
 * through lines_of with has_line or starts_a_line, or as raw substrings with find. The tests check
 * that statements follow the settings as written, that known false claims are absent, that the
 * blocks come in a fixed order with the values inserted, and that characters are counted rather
 * than bytes. One test also runs real integrity checks over a temporary archive to show when a
 * time stamp is requested.
 */
#include "docs.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "event_lines.h"
#include "integrity.h"
#include "manifest.h"
#include "platform/fs.h"
#include "sha256.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

// Fixed input whose figures the order test expects verbatim; encrypt_setting mirrors the flag as
// "true" or "false", and tests of other settings overwrite it.
ProcedureDocInput sample(bool encrypted) {
  ProcedureDocInput in;
  in.date = "2026-05-10";
  in.version = "1.0.0";
  in.encrypted = encrypted;
  in.encrypt_setting = encrypted ? "true" : "false";
  in.verify_interval_secs = 3600;
  in.api_bind = "127.0.0.1:9086";
  in.web_bind = "127.0.0.1:9087";
  in.archive_dir = "/srv/a";
  in.index_dir = "/srv/i";
  in.manifest_dir = "/srv/m";
  // Twelve health lines, so that the order test can find the first, the second and the twelfth in
  // section 10.
  for (int i = 1; i <= 12; ++i) in.health_lines.push_back("k" + std::to_string(i) + "=v");
  // Each entry is class, archived count and deletable count; the order test expects them as the
  // rows brief 3 1, beleg 0 0 and buch 12 0.
  in.classes = {{RetentionClass::Brief, 3, 1}, {RetentionClass::Beleg, 0, 0}, {RetentionClass::Buch, 12, 0}};
  return in;
}

// Splits on LF with getline: a final line without an LF still counts, a trailing LF adds no empty
// line, and a CR would stay inside the line.
std::vector<std::string> lines_of(const std::string& doc) {
  std::vector<std::string> out;
  std::istringstream s(doc);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l == want) return true;
  return false;
}

// For expected lines that go on past the known text, such as the encrypted storage item, which
// continues with a further sentence.
bool starts_a_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(ProcedureDocTest, EncryptionStatementQuotesTheSettingAsWritten) {
  // The flag and the setting vary apart: the case "TRUE" with encryption off shows that a setting
  // which does not turn encryption on is quoted together with the values that do.
  struct Case {
    bool encrypted;
    std::optional<std::string> setting;
    const char* storage_item;  // the start of the line in section 4
    const char* parameter_row;
  } cases[] = {
      {true, "true", "- **Verschlüsselung at rest:** **aktiv** (XChaCha20-Poly1305; Konfiguration `encrypt=true`). ",
       "| Verschlüsselung at rest | aktiv |"},
      {true, "yes", "- **Verschlüsselung at rest:** **aktiv** (XChaCha20-Poly1305; Konfiguration `encrypt=yes`). ",
       "| Verschlüsselung at rest | aktiv |"},
      {false, "false", "- **Verschlüsselung at rest:** deaktiviert (Konfiguration `encrypt=false`)",
       "| Verschlüsselung at rest | deaktiviert |"},
      {false, "TRUE",
       "- **Verschlüsselung at rest:** deaktiviert (Konfiguration `encrypt=TRUE`; eingeschaltet wird sie nur mit "
       "`1`, `yes` oder `true`)",
       "| Verschlüsselung at rest | deaktiviert |"},
      {false, std::nullopt, "- **Verschlüsselung at rest:** deaktiviert (Konfiguration: `encrypt` nicht gesetzt)",
       "| Verschlüsselung at rest | deaktiviert |"},
  };
  for (const auto& c : cases) {
    ProcedureDocInput in = sample(c.encrypted);
    // Replaces the setting that sample() derived from the flag, so the unset case (nullopt) can be
    // tested.
    in.encrypt_setting = c.setting;
    std::string doc = build_procedure_document(in);
    auto lines = lines_of(doc);
    // Failure messages name the setting, with "(not set)" for the unset case.
    const std::string label = c.setting.value_or("(not set)");
    // With encryption on, the storage item continues past the given text, so only its start is
    // matched; with encryption off, the whole line must match.
    if (c.encrypted) {
      EXPECT_TRUE(starts_a_line(lines, c.storage_item)) << label;
      // Keeping the key is the operator's part; the document must not claim it is done.
      EXPECT_NE(doc.find("Die Schlüsseldatei getrennt vom Archiv zu sichern, ist Aufgabe des Betreibers"),
                std::string::npos);
    } else {
      EXPECT_TRUE(has_line(lines, c.storage_item)) << label;
    }
    EXPECT_TRUE(has_line(lines, c.parameter_row)) << label;
    // The phrase "separat gesichert" must be absent whichever setting is used.
    EXPECT_EQ(doc.find("separat gesichert"), std::string::npos) << label;
  }
}

TEST(ProcedureDocTest, ServerStatementsFollowTheBindSettings) {
  struct Case {
    const char* api_bind;
    const char* web_bind;
    const char* access;  // the start of section 7's paragraph
    const char* parameter_row;
    // roles tells whether the role list naming **auditor** is printed; in these cases it is left
    // out only when both servers are off.
    bool roles;
  } cases[] = {
      {"127.0.0.1:9086", "127.0.0.1:9087",
       "Kontroll-API nur über Loopback (`127.0.0.1:9086`), Web-Oberfläche nur über Loopback (`127.0.0.1:9087`); "
       "jeder Befehl verlangt ein Token",
       "| Kontroll-API | 127.0.0.1:9086 |", true},
      {"off", "127.0.0.1:9087",
       "Kontroll-API abgeschaltet (Konfiguration `api_bind=off`), Web-Oberfläche nur über Loopback "
       "(`127.0.0.1:9087`); jeder Befehl verlangt ein Token",
       "| Kontroll-API | off (abgeschaltet) |", true},
      {"127.0.0.1:9086", "off",
       "Kontroll-API nur über Loopback (`127.0.0.1:9086`), Web-Oberfläche abgeschaltet (Konfiguration "
       "`web_bind=off`); jeder Befehl verlangt ein Token",
       "| Kontroll-API | 127.0.0.1:9086 |", true},
      {"", "off",
       "Kontroll-API abgeschaltet (Konfiguration: `api_bind` leer), Web-Oberfläche abgeschaltet (Konfiguration "
       "`web_bind=off`). Auf dem Rechner selbst",
       "| Kontroll-API | (leer, abgeschaltet) |", false},
  };
  for (const auto& c : cases) {
    ProcedureDocInput in = sample(false);
    // Both "off" and an empty api_bind mean disabled, with different wording: an empty value is
    // named as empty rather than quoted.
    in.api_bind = c.api_bind;
    in.web_bind = c.web_bind;
    std::string doc = build_procedure_document(in);
    auto lines = lines_of(doc);
    EXPECT_TRUE(starts_a_line(lines, c.access)) << c.api_bind << " " << c.web_bind;
    EXPECT_TRUE(has_line(lines, c.parameter_row)) << c.api_bind;
    EXPECT_EQ(doc.find("**auditor**") != std::string::npos, c.roles) << c.api_bind << " " << c.web_bind;
    // A disabled server's value, "off" or empty, must never be printed as if it were a loopback
    // address.
    EXPECT_EQ(doc.find("nur über Loopback (`off`)"), std::string::npos);
    EXPECT_EQ(doc.find("nur über Loopback (``)"), std::string::npos);
  }
}

TEST(ProcedureDocTest, TimeStampStatementFollowsTheAuthoritySetting) {
  // A tsa_url made only of blanks counts as unset, just like an empty one.
  struct Case {
    const char* tsa_url;
    const char* present;
    const char* absent;
  } cases[] = {
      {"", "Es ist kein Zeitstempeldienst konfiguriert (`tsa_url` leer)", "Zeitstempel nach RFC 3161:"},
      {"  ", "Es ist kein Zeitstempeldienst konfiguriert (`tsa_url` leer)", "Zeitstempel nach RFC 3161:"},
      {"http://tsa.example:318/ts",
       "lässt `keepd run` beim Zeitstempeldienst `http://tsa.example:318/ts` zeitstempeln", "kein Zeitstempeldienst"},
  };
  for (const auto& c : cases) {
    ProcedureDocInput in = sample(false);
    in.tsa_url = c.tsa_url;
    std::string doc = build_procedure_document(in);
    // Takes section 6 as the text from its heading up to the heading of section 7: the present
    // statement is looked for only there, while the absent one must be missing from the whole
    // document.
    std::string section6 = doc.substr(doc.find("## 6. "), doc.find("## 7. ") - doc.find("## 6. "));
    EXPECT_NE(section6.find(c.present), std::string::npos) << "[" << c.tsa_url << "]";
    EXPECT_EQ(doc.find(c.absent), std::string::npos) << "[" << c.tsa_url << "]";
  }
}

TEST(ProcedureDocTest, ClaimsTheSystemCannotBackUpAreAbsent) {
  // Each of these was once printed and is untrue of the system whatever the configuration.
  const char* untrue[] = {
      "ausschließlich die dafür konfigurierten Domänen",
      "Jede Änderung ändert die Adresse",
      "stille Änderungen",
      "Deny-Delete",
      "Ist der Filter nicht verfügbar, hält der Mailserver",
      "separat gesichert",
      "weist so die Echtheit",
      "**auditor** (Suche und Export)",
      "beschädigt oder nicht lesbar, löscht `purge` nichts",
      "das der Dienst nicht protokolliert",
      "über den eingebetteten Speicher gekoppelt",
      "(jedes, in das der Dienst schreiben darf)",
  };
  // Runs for both encryption settings, because the encryption statement differs between them.
  for (bool encrypted : {false, true}) {
    std::string doc = build_procedure_document(sample(encrypted));
    for (const char* text : untrue) EXPECT_EQ(doc.find(text), std::string::npos) << text;
  }
}

TEST(ProcedureDocTest, BlocksInOrderWithInsertedValues) {
  std::string doc = build_procedure_document(sample(false));
  // Each fragment must appear after the one before it.
  const char* in_order[] = {
      "# Verfahrensdokumentation — rechtssicheres E-Mail-Journaling (pellor-journal)\n\n",
      "**Stand:** 2026-05-10  \n**Software-Version:** pellor-journal 1.0.0  \n"
      "**Erstellt:** automatisch aus der laufenden Konfiguration\n\n> ",
      "`docs/legal-conformance.md`",
      "\n\n## 1. Zweck und Geltungsbereich\n\n",
      "**HGB §257**",
      "\n\n## 2. Systemkomponenten\n\n- **keepcap** — Mailserver-ExternalFilter. ",
      "\n- **keepd** — Dienst: ",
      "\n- **Spool** — ",
      "\n\n## 3. Erfassung (Vollständigkeit)\n\n",
      "\n\n## 4. Speicherung und Unveränderbarkeit\n\n- **WORM-Speicher, inhaltsadressiert über SHA-256**",
      "\n- **Betriebssystem-Immutabilität** (Bereitstellung)",
      "\n\n## 5. Aufbewahrungsfristen und Löschung\n\n",
      "\n\n| Klasse | Frist | Rechtsgrundlage |\n|---|---|---|\n"
      "| `brief` (Handels-/Geschäftsbriefe, Standard) | 6 Jahre | HGB §257(4), AO §147(3) |\n"
      "| `beleg` (Buchungsbelege) | 8 Jahre | HGB §257(4) i.d.F. BEG IV (seit 2025) |\n"
      "| `buch` (Handelsbücher, Jahresabschlüsse) | 10 Jahre | HGB §257(4), AO §147(3) |\n\n"
      "Standardklasse: **brief**.",
      "`purge-audit.log`",
      "\n\n## 6. Integrität und Nachprüfbarkeit (IKS)\n\n",
      "alle **3600 Sekunden**",
      "\n\n## 7. Zugriffskontrolle (DSGVO)\n\n",
      "Kontroll-API nur über Loopback (`127.0.0.1:9086`)",
      "\n\n## 8. Datenzugriff / Auswertbarkeit (Z1–Z3)\n\n",
      "\n\n## 9. Aktuelle Betriebsparameter\n\n| Parameter | Wert |\n|---|---|\n"
      "| Archivverzeichnis | `/srv/a` |\n| Index-/Sidecar-Verzeichnis | `/srv/i` |\n"
      "| Manifest-Verzeichnis | `/srv/m` |\n| Verschlüsselung at rest | deaktiviert |\n"
      "| Integritätsprüfung-Intervall | 3600 s |\n| Kontroll-API | 127.0.0.1:9086 |\n"
      "\n## 10. Aktueller Datenbestand (Momentaufnahme)\n\n- `k1=v`\n- `k2=v`\n",
      "- `k12=v`\n\nBestand je Aufbewahrungsklasse (Stand 2026-05-10):\n\n"
      "| Klasse | Frist | archiviert | löschbar |\n|---|---|---|---|\n"
      "| brief | 6J | 3 | 1 |\n| beleg | 8J | 0 | 0 |\n| buch | 10J | 12 | 0 |\n"
      "\n## 11. Änderungs- und Versionskontrolle\n\n",
  };
  // pos moves past the end of each match, so every fragment must start after the previous one ends
  // and no two fragments can overlap; the first missing one stops the test.
  size_t pos = 0;
  for (const char* frag : in_order) {
    size_t at = doc.find(frag, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << frag;
    pos = at + std::string_view(frag).size();
  }
  // One paragraph closes the document, ended by exactly one LF.
  std::string tail = doc.substr(pos);
  // find returns the first LF, which equals the last index only when the tail holds exactly one
  // LF, placed at its end.
  EXPECT_EQ(tail.find('\n'), tail.size() - 1);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  // Three LFs in a row would mean two blank lines between blocks.
  EXPECT_EQ(doc.find("\n\n\n"), std::string::npos);
}

// The scheduled check asks the authority (here one that is not there) only
// after a pass without removals, audited ones included.
TEST(ProcedureDocTest, ScheduledStampsSkipEveryManifestWithRemovals) {
  ProcedureDocInput in = sample(false);
  // The authority URL points at a local address where nothing is expected to answer, so each
  // attempt shows up as a non-fatal failure on stderr.
  in.tsa_url = "http://127.0.0.1:9/";
  EXPECT_NE(build_procedure_document(in).find(
                "Jedes Manifest einer planmäßigen Prüfung ohne Befund und ohne Entfernung (auch ohne protokollierte "
                "Löschung) lässt `keepd run` beim Zeitstempeldienst `http://127.0.0.1:9/` zeitstempeln"),
            std::string::npos);
  testing::TempFolder tmp;
  Config config;
  config.archive_dir = tmp / "archive";
  config.manifest_dir = tmp / "integrity";
  config.index_dir = tmp / "index";
  config.tsa_url = in.tsa_url;
  ASSERT_TRUE(fs::create_dirs(config.archive_dir + "/.staging"));
  ASSERT_TRUE(fs::create_dirs(config.index_dir));
  // Stores the bytes as an object file named after their SHA-256 hex digest, under two folder
  // levels taken from its first four hex digits, and returns the digest and the path.
  auto add_object = [&](const std::string& bytes) {
    std::string d = sha256_hex(bytes);
    std::string folder = config.archive_dir + "/" + d.substr(0, 2) + "/" + d.substr(2, 2);
    EXPECT_TRUE(fs::create_dirs(folder));
    EXPECT_TRUE(fs::write_file(folder + "/" + d + ".m", bytes));
    return std::pair{d, folder + "/" + d + ".m"};
  };
  // Manifest 1 records the empty archive and manifest 2 both objects; the checks below then report
  // as #3 and #4.
  ASSERT_TRUE(write_integrity_manifest(config.archive_dir, config.manifest_dir, 1));
  const auto [purged, purged_path] = add_object("purged record");
  add_object("kept record");
  ASSERT_TRUE(write_integrity_manifest(config.archive_dir, config.manifest_dir, 2));
  // The audit line names the purged record's digest, so its later removal counts as a logged
  // deletion.
  ASSERT_TRUE(fs::write_file(fs::join_path(config.index_dir, "purge-audit.log"),
                             "2030-01-01 00:00 UTC PURGE digest=" + purged + " class=brief\n"));
  struct Step {
    bool purge;          // the purged record's object goes before the check
    bool stamp_tried;    // the check asked the authority
    const char* first;   // the check's first line
  } steps[] = {
      {true, false, "manifest #3 all 1 removals are in purge-audit.log"},
      {false, true, "integrity check #4 ok: files=1 added=0"},
  };
  // The steps share one archive. Step one removes the purged object, so its check finds one
  // removal covered by the audit log and asks for no stamp. Step two changes nothing, finds one
  // file with nothing added, and asks the authority.
  for (const Step& step : steps) {
    if (step.purge) {
      ASSERT_TRUE(fs::remove_file(purged_path));
    }
    Console c = Console::capture();
    run_integrity_check(config, c);
    // After the time prefix is stripped, the first event line carries the check's finding.
    auto out = testing::events(c.captured_out());
    ASSERT_FALSE(out.empty()) << step.first;
    EXPECT_EQ(out.front(), step.first);
    EXPECT_EQ(c.captured_err().find("timestamp (non-fatal) failed: ") != std::string::npos, step.stamp_tried)
        << c.captured_err();
    // Neither an audited removal nor a failed stamp may raise an integrity alert.
    EXPECT_EQ(c.captured_err().find("INTEGRITY ALERT"), std::string::npos) << step.first;
  }
}

TEST(ProcedureDocTest, CharactersAreCountedNotBytes) {
  struct Case {
    std::string_view text;
    std::uint64_t count;
  } cases[] = {{"", 0}, {"abc", 3}, {"ä", 1}, {"—", 1}, {"Prüfung — ok", 12}, {"\xF0\x9F\x93\xA7", 1}};
  // Counts UTF-8 characters: the two-byte umlaut, the three-byte dash and the four-byte last case
  // each count as one, so "Prüfung — ok" is 12 although it has 15 bytes.
  for (const auto& c : cases) EXPECT_EQ(count_characters(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace pellor::keepd
