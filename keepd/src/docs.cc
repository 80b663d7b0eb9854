#include "docs.h"

#include "cipher.h"
#include "commands.h"
#include "health.h"
#include "index.h"
#include "platform/fs.h"
#include "purge.h"
#include "retention.h"

namespace pellor::keepd {
namespace {

const char* const kTitle =
    "# Verfahrensdokumentation — rechtssicheres E-Mail-Journaling (pellor-journal)\n\n";

const char* const kIntro =
    "> Dieses Dokument beschreibt die Verfahren und Kontrollen zur revisionssicheren Archivierung "
    "des E-Mail-Verkehrs nach den GoBD. Es wird aus den tatsächlichen Betriebsparametern erzeugt; "
    "die Zuordnung der einzelnen Anforderungen zu den Kontrollen zeigt die Konformitätsmatrix "
    "`docs/legal-conformance.md`.\n\n";

const char* const kPurpose =
    "## 1. Zweck und Geltungsbereich\n\n"
    "Alle geschäftlichen E-Mails werden vollständig und unveränderbar archiviert, um die "
    "Aufbewahrungspflichten nach **HGB §257** und **AO §147** sowie die Grundsätze der **GoBD** zu "
    "erfüllen. Die private Nutzung ist organisatorisch ausgeschlossen (Fernmeldegeheimnis, §88 TKG / "
    "§206 StGB). Erfasst werden ausschließlich die dafür konfigurierten Domänen.\n\n";

const char* const kComponents =
    "## 2. Systemkomponenten\n\n"
    "- **keepcap** — Mailserver-ExternalFilter. Erfasst jede Nachricht mit ihrem vollständigen "
    "Umschlag (einschließlich **BCC**) aus dem Queue-Umschlag und schreibt sie in den Spool. "
    "**Fail-closed:** Ist der Filter nicht verfügbar, hält der Mailserver die Nachricht zurück, statt "
    "sie unarchiviert zuzustellen.\n"
    "- **keepd** — Dienst: archiviert aus dem Spool in den WORM-Speicher und betreibt Index, "
    "Aufbewahrung, Integritätsprüfung, Export und Kontroll-API (ein Prozess, weil diese Aufgaben über "
    "den eingebetteten Speicher gekoppelt sind).\n"
    "- **Spool** — dauerhafte Übergabe zwischen Erfassung und Archiv (Fehlerbarriere: Ein Ausfall "
    "der einen Seite gefährdet die andere nicht).\n\n";

const char* const kCapture =
    "## 3. Erfassung (Vollständigkeit)\n\n"
    "Die Erfassung erfolgt auf Ebene des ExternalFilter vor der Zustellung. Alle Empfänger "
    "einschließlich BCC werden als `X-Journal-*`-Provenienz-Header am archivierten Datensatz "
    "festgehalten; die zugestellte Nachricht bleibt unverändert.\n\n";

const char* const kStorageHead =
    "## 4. Speicherung und Unveränderbarkeit\n\n"
    "- **WORM-Speicher, inhaltsadressiert über SHA-256**: Jede Änderung ändert die Adresse; stille "
    "Änderungen am gespeicherten Datensatz sind ausgeschlossen.\n";

const char* const kEncryptionOn = "**aktiv** (XChaCha20-Poly1305; Schlüsseldatei separat gesichert)";
const char* const kEncryptionOff = "deaktiviert (Konfiguration `encrypt=false`)";

const char* const kStorageTail =
    "- **Betriebssystem-Immutabilität** (Bereitstellung): Bei der Bereitstellung wird das "
    "Archivverzeichnis unter Windows durch eine Zugriffsregel geschützt, die das Löschen verweigert "
    "(Deny-Delete-ACL), unter Linux durch das Append-only-Attribut (`chattr +a`).\n\n";

const char* const kRetention =
    "## 5. Aufbewahrungsfristen und Löschung\n\n"
    "Die Aufbewahrungsfrist beginnt mit dem Schluss des Kalenderjahres, in dem der Datensatz "
    "entstanden ist (HGB §257(5) / AO §147(4)). Frühester Löschtermin ist der 1. Januar des Jahres "
    "(Entstehungsjahr + Frist + 1). Das Entstehungsjahr gilt nach deutscher Zeit: Was ab 23:00 UTC "
    "am 31. Dezember erfasst wurde, zählt zum Folgejahr. Datensätze ohne bekannten "
    "Erfassungszeitpunkt werden nie gelöscht.\n\n"
    "| Klasse | Frist | Rechtsgrundlage |\n"
    "|---|---|---|\n"
    "| `brief` (Handels-/Geschäftsbriefe, Standard) | 6 Jahre | HGB §257(4), AO §147(3) |\n"
    "| `beleg` (Buchungsbelege) | 8 Jahre | HGB §257(4) i.d.F. BEG IV (seit 2025) |\n"
    "| `buch` (Handelsbücher, Jahresabschlüsse) | 10 Jahre | HGB §257(4), AO §147(3) |\n\n";

const char* const kDefaultClass = "brief";

const char* const kDeletion =
    " Gelöscht wird ausschließlich durch den Betreiber gesteuert (Vorschau, dann `--confirm`), "
    "niemals automatisch und niemals vor dem Löschtermin. Jede Löschung wird protokolliert "
    "(`purge-audit.log`). Eine gesetzlich gebotene Aufbewahrung (Legal Hold) hat Vorrang vor der "
    "Löschung.\n\n";

const char* const kAccessTail =
    "), tokenbasiert mit zwei Rollen: **auditor** (Suche und Export) und **admin** (zusätzlich "
    "Klassifizierung, Legal Hold, Löschung). Verbindungen von Nicht-Loopback-Adressen werden "
    "abgewiesen.\n\n";

const char* const kDataAccess =
    "## 8. Datenzugriff / Auswertbarkeit (Z1–Z3)\n\n"
    "Die strukturierte Suche (`from:`/`to:`/`subject:`/`id:`/`case:`/`after:`/`before:` und "
    "Freitext; BCC durchsuchbar) dient dem unmittelbaren und dem mittelbaren Datenzugriff (Z1, Z2). "
    "Die Datenträgerüberlassung (Z3) erfolgt über den Export: `.eml`-Dateien, ein maschinell "
    "auswertbarer Index (`export-index.tsv`) und Prüfsummen (`CHECKSUMS.sha256`). Jede Prüfsumme "
    "entspricht dem Dateinamen (Inhalts-Hash) und weist so die Echtheit jedes einzelnen Datensatzes "
    "nach.\n\n";

const char* const kChangeControl =
    "\n## 11. Änderungs- und Versionskontrolle\n\n"
    "Softwareversion und Konfiguration sind in diesem automatisch erzeugten Dokument festgehalten. "
    "Nach jeder Änderung der Konfiguration oder der Software ist das Dokument neu zu erzeugen. Die "
    "Historie ergibt sich aus den aufbewahrten Fassungen dieses Dokuments und der verketteten Reihe "
    "der Integritätsmanifeste.\n";

}  // namespace

std::string build_procedure_document(const ProcedureDocInput& in) {
  const std::string interval = std::to_string(in.verify_interval_secs);
  std::string d;
  d += kTitle;
  d += "**Stand:** " + in.date + "  \n**Software-Version:** pellor-journal " + in.version +
       "  \n**Erstellt:** automatisch aus der laufenden Konfiguration\n\n";
  d += kIntro;
  d += kPurpose;
  d += kComponents;
  d += kCapture;
  d += kStorageHead;
  d += std::string("- **Verschlüsselung at rest:** ") + (in.encrypted ? kEncryptionOn : kEncryptionOff) +
       "\n";
  d += kStorageTail;
  d += kRetention;
  d += std::string("Standardklasse: **") + kDefaultClass + "**." + kDeletion;
  d += "## 6. Integrität und Nachprüfbarkeit (IKS)\n\n"
       "Verkettete Integritätsmanifeste (SHA-256): Jede Prüfung ist mit dem Top-Hash der vorherigen "
       "verknüpft (manipulationsevidenter, lückenlos fortgeschriebener Nachweis). Planmäßige Prüfung "
       "beim Start und alle **" +
       interval +
       " Sekunden**. `changed` = Manipulation, `removed` = mit dem Löschprotokoll abzugleichen, "
       "`added` = regulärer Zuwachs.\n\n";
  d += "## 7. Zugriffskontrolle (DSGVO)\n\nKontroll-API nur über Loopback (`" + in.api_bind + "`" +
       kAccessTail;
  d += kDataAccess;
  d += "## 9. Aktuelle Betriebsparameter\n\n"
       "| Parameter | Wert |\n"
       "|---|---|\n";
  d += "| Archivverzeichnis | `" + in.archive_dir + "` |\n";
  d += "| Index-/Sidecar-Verzeichnis | `" + in.index_dir + "` |\n";
  d += "| Manifest-Verzeichnis | `" + in.manifest_dir + "` |\n";
  d += std::string("| Verschlüsselung at rest | ") + (in.encrypted ? "aktiv" : "deaktiviert") + " |\n";
  d += "| Integritätsprüfung-Intervall | " + interval + " s |\n";
  d += "| Kontroll-API | " + in.api_bind + " |\n";
  d += "\n## 10. Aktueller Datenbestand (Momentaufnahme)\n\n";
  for (const auto& line : in.health_lines) d += "- `" + line + "`\n";
  d += "\nBestand je Aufbewahrungsklasse (Stand " + in.date + "):\n\n";
  d += "| Klasse | Frist | archiviert | löschbar |\n|---|---|---|---|\n";
  for (const auto& row : in.classes) {
    d += "| " + std::string(retention_class_name(row.retention_class)) + " | " +
         std::to_string(retention_years(row.retention_class)) + "J | " + std::to_string(row.archived) +
         " | " + std::to_string(row.eligible) + " |\n";
  }
  d += kChangeControl;
  return d;
}

std::uint64_t count_characters(std::string_view utf8) {
  std::uint64_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

int handle_docs_command(const Config& config, const Words& words, Console& console) {
  if (words.empty()) {
    console.err(kUsageDocs);
    return 2;
  }
  const std::string& out_path = words[0];
  // One clock reading: the document's date and the purge eligibility in its table agree.
  const std::uint64_t now = get_unix_seconds();

  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return 1;
  }
  IndexFiles index = open_index(config.index_dir, console);
  auto sidecar = open_retention_sidecar(config.index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return 1;
  }
  auto records = load_retention_records(index.catalog);
  auto summary = summarize_retention_classes(
      *sidecar, records ? *records : std::vector<RetentionRecord>{}, now);
  auto health = build_health_lines(config, console);
  if (!health) {
    console.err(store_fatal_line(config, health.error()));
    return 1;
  }

  ProcedureDocInput in;
  in.date = format_utc_date(now);
  in.version = kVersion;
  in.encrypted = store->cipher != nullptr;
  in.verify_interval_secs = config.verify_interval_secs;
  in.api_bind = config.api_bind;
  in.archive_dir = config.archive_dir;
  in.index_dir = config.index_dir;
  in.manifest_dir = config.manifest_dir;
  in.health_lines = std::move(*health);
  for (const auto& row : summary) in.classes.push_back({row.retention_class, row.archived, row.eligible});

  std::string doc = build_procedure_document(in);
  // Through a temporary name: a reader never finds half a document.
  if (auto s = fs::write_file_atomic(out_path, doc); !s) {
    console.err("docs write failed: " + s.error().text + "\n");
    return 1;
  }
  console.out("Verfahrensdokumentation geschrieben: " + out_path + " (" +
              std::to_string(count_characters(doc)) + " Zeichen)\n");
  return 0;
}

}  // namespace pellor::keepd
