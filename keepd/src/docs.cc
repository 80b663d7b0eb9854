/*
 * Builds a German-language procedure document in Markdown from a ProcedureDocInput. Fixed
 * paragraphs, kept as string constants, are joined in section order, and the parts that depend on
 * the running configuration are spliced in between them: encryption state, server binds, check
 * interval, time-stamp service, directories, health lines and per-class counts. Helper functions
 * each build one variable sentence or section, and then() puts a blank in front so one constant
 * can follow another inside the same paragraph. The platform constant picks the Windows or Linux
 * hardening paragraph at compile time. count_characters is a separate helper that counts UTF-8
 * characters.
 */
#include "docs.h"

#include "cipher.h"
#include "health.h"
#include "index.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "purge.h"
#include "retention.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Every statement below must hold for the code and the configuration the
// document is made from; what only the operator can ensure says so.

// Statements about behaviour that other code decides, one sentence each, so
// that each can be checked against that code on its own.
const char* const kKeepdProcesses =
    "`keepd run` führt die Übernahme aus dem Spool, die planmäßige Prüfung, die Kontroll-API und die "
    "Web-Oberfläche als Threads eines Prozesses aus, die keinen Speicher teilen und sich nur über Dateien "
    "begegnen; jeder andere Befehl (etwa `keepd verify`, `keepd export`, `keepd purge`) ist ein eigener "
    "Prozess auf denselben Dateien.";
// Says that where two of those processes write the same files (the next manifest, the index
// files), they take turns through lock files. It is joined right after kKeepdProcesses, so "two of
// them" refers to that sentence.
const char* const kSerialWrites =
    "Wo zwei von ihnen dieselben Dateien schreiben (das nächste Manifest, die Indexdateien), schreiben sie "
    "über Sperrdateien nacheinander.";
// Says that purge keeps the records whose digest begins with the digest field of a damaged
// class.tsv or holds.tsv line, and deletes the other purgeable ones. It is placed in the deletion
// paragraph of section 5.
const char* const kPurgeDamagedLine =
    "Ist eine Zeile von `class.tsv` oder `holds.tsv` beschädigt und ist ihr Digest-Feld der Anfang des "
    "Digests archivierter Datensätze, behält `purge` diese Datensätze und löscht die übrigen löschbaren.";
// Says that an unreadable side file, or a damaged line that matches no catalog record, makes
// `keepd purge --confirm` delete nothing and exit with status 1.
const char* const kPurgeDamagedFile =
    "Ist eine dieser Dateien nicht lesbar oder lässt eine beschädigte Zeile keinen Datensatz des Katalogs "
    "erkennen, löscht `keepd purge --confirm` nichts und endet mit Status 1.";
// Says that every check with a finding, whatever triggers it, writes an INTEGRITY ALERT event line
// plus one line per changed or removed object to the service's standard error. Those lines are
// capped at 20 per kind and then a count; `keepd verify` writes to its own standard error.
const char* const kCheckAlertLogged =
    "Jede Prüfung mit Befund, wer sie auch auslöst (`keepd run`, `keepd verify`, `VERIFY` über "
    "Kontroll-API oder Web-Oberfläche), schreibt die Ereigniszeile „INTEGRITY ALERT“ und je geändertem "
    "oder entferntem Objekt eine Zeile (höchstens 20 je Art, dann deren Zahl) auf die "
    "Standardfehlerausgabe des Dienstes, `keepd verify` auf seine eigene.";
// Says that export refuses a target inside the service's folders, and a link in place of the
// target directory. It appears only in section 7, and only when at least one server is on.
const char* const kExportTarget =
    "Ein Verzeichnis in den Verzeichnissen des Dienstes (Spool, Archiv, Manifeste, Index, Schlüssel- und "
    "Token-Datei) und eine Verknüpfung an Stelle des Verzeichnisses weist der Export ab.";
// Says that a missing key file while encrypted records exist, or a key that does not match, makes
// every command that opens the archive fail with the FATAL text instead of creating a new key, and
// that `keepd run` then does not start. It is appended only when encryption is on.
const char* const kKeyUnavailable =
    "Fehlt die Schlüsseldatei, während das Archiv verschlüsselte Datensätze enthält, oder passt sie nicht "
    "zum Archiv, scheitert jeder Befehl, der das Archiv öffnet, mit „FATAL: encryption enabled but key "
    "unavailable …“, statt einen neuen Schlüssel anzulegen; `keepd run` startet dann nicht.";
// Follows kKeyUnavailable: running servers report the missing key as the command's error and keep
// running, matching how the control dispatcher handles it.
const char* const kKeyUnavailableServers =
    "Laufende Kontroll-API und Web-Oberfläche melden dies als Fehler des Befehls und bleiben in Betrieb.";

// A sentence that follows another in the same paragraph.
std::string then(const char* sentence) { return std::string(" ") + sentence; }

// Document title heading, followed by a blank line so the metadata block starts a new paragraph.
const char* const kTitle =
    "# Verfahrensdokumentation — rechtssicheres E-Mail-Journaling (pellor-journal)\n\n";

// Blockquote saying the document is generated from the actual operating parameters, and pointing
// to the conformance matrix both in the sources and at its installed path.
const char* const kIntro =
    "> Dieses Dokument beschreibt die Verfahren und Kontrollen zur revisionssicheren Archivierung "
    "des E-Mail-Verkehrs nach den GoBD. Es wird aus den tatsächlichen Betriebsparametern erzeugt; "
    "die Zuordnung der einzelnen Anforderungen zu den Kontrollen zeigt die Konformitätsmatrix "
    "`docs/legal-conformance.md` der Quellen, nach `cmake --install` "
    "`share/doc/pellor-journal/legal-conformance.md` im Installationsverzeichnis.\n\n";

// No setting limits capture to domains or mailboxes: the registered rule takes every message.
const char* const kPurpose =
    "## 1. Zweck und Geltungsbereich\n\n"
    "Archiviert wird jede E-Mail, die der Mailserver dem Filter keepcap übergibt, um die "
    "Aufbewahrungspflichten nach **HGB §257** und **AO §147** sowie die Grundsätze der **GoBD** zu "
    "erfüllen. Die Filterregel, die `keepd register` einrichtet, übergibt ihm jede Nachricht "
    "(Nachrichtengröße größer als 0). Die Software ändert einen archivierten Datensatz nicht; eine "
    "Änderung oder Entfernung durch Dritte zeigt die Integritätsprüfung an (Abschnitte 4 und 6). "
    "Eine Beschränkung der Erfassung auf geschäftliche E-Mails, Domänen oder Postfächer bietet das "
    "System nicht: Die private Nutzung auszuschließen (Fernmeldegeheimnis, § 3 TDDDG, vormals §88 "
    "TKG / §206 StGB), organisatorisch oder durch eigene Regeln des Mailservers, ist Aufgabe des "
    "Betreibers.\n\n";

// keepd cannot read keepcap.cfg, so fail-closed is stated as keepcap's default and the operator's duty.
const char* const kComponents =
    "## 2. Systemkomponenten\n\n"
    "- **keepcap** — Mailserver-ExternalFilter. Erfasst jede Nachricht, die der Mailserver ihm "
    "übergibt, mit ihrem vollständigen Umschlag (einschließlich **BCC**) aus dem Queue-Umschlag und "
    "schreibt sie in den Spool. **Fail-closed:** In der "
    "Voreinstellung (`fail_closed` in `keepcap.cfg`) beantwortet der Filter eine fehlgeschlagene "
    "Erfassung mit einer Ablehnung, statt die Nachricht unarchiviert durchzulassen. keepd kann diese "
    "Einstellung nicht einsehen; sie beizubehalten und festzulegen, wie der Mailserver Nachrichten "
    "behandelt, solange der Filter nicht läuft, ist Aufgabe des Betreibers.\n"
    "- **keepd** — Dienst: archiviert aus dem Spool in den WORM-Speicher und betreibt Index, "
    "Aufbewahrung, Integritätsprüfung, Export und Kontroll-API.";
// Its leading newline ends the keepd bullet, which the process and locking sentences extend, and
// then adds the spool bullet that closes the component list.
const char* const kComponentsTail =
    "\n- **Spool** — dauerhafte Übergabe zwischen Erfassung und Archiv (Fehlerbarriere: Ein Ausfall "
    "der einen Seite gefährdet die andere nicht).\n\n";

// Section 3: capture happens in the mail server's filter before delivery, all recipients including
// BCC are kept as X-Journal-* headers on the archived record, and the delivered message stays
// unchanged.
const char* const kCapture =
    "## 3. Erfassung (Vollständigkeit)\n\n"
    "Die Erfassung erfolgt auf Ebene des ExternalFilter vor der Zustellung. Alle Empfänger "
    "einschließlich BCC werden als `X-Journal-*`-Provenienz-Header am archivierten Datensatz "
    "festgehalten; die zugestellte Nachricht bleibt unverändert.\n\n";

// An object edited in place keeps its name: only the next check shows it.
const char* const kStorageHead =
    "## 4. Speicherung und Unveränderbarkeit\n\n"
    "- **WORM-Speicher, inhaltsadressiert über SHA-256**: Jeder Datensatz wird einmal als "
    "Objektdatei gespeichert, deren Name der SHA-256 seines Inhalts (vor einer Verschlüsselung) ist; "
    "die Software ändert oder überschreibt ein gespeichertes Objekt nie, ein Datensatz gleichen "
    "Inhalts wird als Duplikat erkannt. Einen Schutz auf Ebene des Datenträgers bietet der Speicher "
    "nicht: Wer Schreibrecht auf die Objektdateien hat (der Benutzer des Dienstes, root), kann eine "
    "Objektdatei ändern, ohne dass sich ihr Name ändert. Eine solche Änderung oder Entfernung meldet die nächste Integritätsprüfung "
    "(Abschnitt 6).\n";

// Opens a parenthesis that kEncryptionOnTail closes; encryption_state may put the quoted setting
// between them.
const char* const kEncryptionOn = "**aktiv** (XChaCha20-Poly1305";
// Begins with the closing parenthesis, then says that only records archived after encryption was
// switched on are encrypted, and that the operator must keep the key file apart from the archive.
const char* const kEncryptionOnTail =
    "). Jeder neu archivierte Datensatz wird verschlüsselt gespeichert; vor dem Einschalten "
    "archivierte Datensätze bleiben unverschlüsselt. Die Schlüsseldatei getrennt vom Archiv zu "
    "sichern, ist Aufgabe des Betreibers: Ohne sie sind die verschlüsselten Datensätze nicht lesbar.";
// Opens the parenthesis that encryption_state closes after the setting text.
const char* const kEncryptionOff = "deaktiviert (";
// Used when the configuration has no encrypt value at all.
const char* const kEncryptionNotSet = "Konfiguration: `encrypt` nicht gesetzt";
// Hint on the only values that switch encryption on. It is added when the setting exists but is
// not exactly "false".
const char* const kEncryptionOnValues = "; eingeschaltet wird sie nur mit `1`, `yes` oder `true`";

// Nothing in the system sets or checks the protection, and it guards names, not content.
const char* const kStorageTailLead =
    "- **Betriebssystem-Immutabilität** (Bereitstellung): Aufgabe des Betreibers; die Software "
    "setzt und prüft keinen Schutz des Betriebssystems. ";
// Chosen at compile time by os::kWindows. The Windows text describes the deny-delete rule of the
// bundled PowerShell script, the other text the append-only attribute. Both say that file content
// is not protected, that sufficiently privileged accounts can lift the protection, and that purge
// cannot delete while it is set.
const char* const kStorageTailProtection =
    os::kWindows
        ? "Unter Windows kann der Betreiber den Ordner "
          "des Archivs mit dem beigelegten `harden-worm.ps1` durch eine Zugriffsregel schützen, die allen "
          "das Löschen verweigert und für alle Ordner und Datensätze darunter gilt, außer für den Ordner "
          "`.staging`. Sie verhindert, dass Datensätze entfernt oder umbenannt werden, schützt aber nicht "
          "den Inhalt einer Datei. Wer die Zugriffsregeln ändern darf (der Eigentümer der Datensätze, also "
          "das Konto, unter dem `keepd` läuft, und die Administratoren), kann sie ohne weitere Rechte "
          "entfernen; Windows protokolliert das nur, wenn die Überwachung des Ordners eingerichtet ist "
          "(eine Überwachungsregel und die Richtlinie „Dateisystem überwachen“), was das Skript nicht tut. "
          "Solange sie gesetzt ist, kann `keepd purge --confirm` nicht löschen.\n\n"
        : "Unter Linux kann der Betreiber die Ordner des "
          "Archivs, die `keepd init` dafür nennt, mit dem Append-only-Attribut (`chattr +a`) versehen. Es "
          "verhindert, dass Einträge dieser Ordner entfernt oder umbenannt werden, schützt aber nicht den "
          "Inhalt einer Datei und kann mit Root-Rechten wieder entfernt werden; solange es gesetzt ist, "
          "kann `keepd purge --confirm` in diesen Ordnern nicht löschen.\n\n";

// Section 5 with the class table. Under the stated rule, a record from year Y in a 6-year class
// first becomes deletable on 1 January of Y+7. The years in the table are fixed text, while
// section 10 prints retention_years() for each class, so the two must be kept equal.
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

// Default class name printed in section 5; it is fixed text and not read from the retention code.
const char* const kDefaultClass = "brief";

// Starts with a blank because it follows "Standardklasse: **brief**." directly, in the same
// paragraph.
const char* const kClassAssignment =
    " Eine andere Klasse erhält ein Datensatz durch eine Kopfzeile `X-Journal-Retention` (`beleg` "
    "oder `buch`) in der Nachricht oder durch `keepd classify`, das jede Klasse setzen kann; welche "
    "Klasse ein Datensatz nach seinem Inhalt braucht, entscheidet der Betreiber.";

// Says that deletion happens only on the operator's command, as a preview and then a confirmed
// run, never before the deletion date. It also says the capture time is checked on the archived
// record itself.
const char* const kDeletion =
    " Gelöscht wird ausschließlich durch den Betreiber gesteuert (Vorschau mit `keepd purge`, dann "
    "`keepd purge --confirm`), niemals automatisch und niemals vor dem Löschtermin. Als "
    "Entstehungszeitpunkt gilt die Erfassungszeit (`X-Journal-Captured`); vor dem Löschen wird sie am "
    "archivierten Datensatz selbst geprüft, und ein Datensatz mit unbekannter Erfassungszeit wird nie "
    "löschbar.";
// Says that each deletion is logged in purge-audit.log before it runs, and that a failed deletion
// gets a further line.
const char* const kDeletionAudit =
    " Jede Löschung wird vor ihrer Ausführung protokolliert (`purge-audit.log`); scheitert sie, hält "
    "eine weitere Zeile das fest.";
// A run killed between its PURGE line and the deletion leaves a line that claims too much.
const char* const kDeletionTakeBack =
    "Bevor `keepd purge --confirm` löscht, nimmt es jede PURGE-Zeile eines abgebrochenen früheren Laufs, "
    "deren Objekt noch vorhanden ist, mit „PURGE-FAILED digest=<Digest> error=interrupted“ zurück; für "
    "ein Objekt steht nie mehr als eine gültige PURGE-Zeile.";

// A hold stores the digests its query found; it is no standing rule.
const char* const kHold =
    " Eine gesetzlich gebotene Aufbewahrung (Legal Hold) hat Vorrang vor der Löschung. Ein Legal Hold "
    "(`keepd hold add`) erfasst die Datensätze, die seine Suchanfrage beim Setzen findet; später "
    "archivierte Datensätze erfasst er nicht, auch wenn sie zur Anfrage passen, er ist dann erneut zu "
    "setzen (Betreiber). Nach AO §147(3) läuft die Aufbewahrungsfrist nicht ab, solange die Unterlagen "
    "für Steuern von Bedeutung sind, deren Festsetzungsfrist noch nicht abgelaufen ist; das berechnet "
    "das System nicht, solche Datensätze sichert der Betreiber mit einem Legal Hold.\n\n";

// Ends right after an opening bold marker. integrity_section appends the interval and
// kIntegrityTail closes the bold, so 3600 gives "alle **3600 Sekunden**".
const char* const kIntegrityHead =
    "## 6. Integrität und Nachprüfbarkeit (IKS)\n\n"
    "Verkettete Integritätsmanifeste (SHA-256): Jede Prüfung schreibt ein Manifest mit dem SHA-256 "
    "jeder Objektdatei (bei Verschlüsselung: der gespeicherten, verschlüsselten Datei) und ist mit dem "
    "Top-Hash der vorherigen verknüpft (manipulationsevidenter Nachweis über den Bestand der "
    "Objektdateien). Planmäßige Prüfung beim Start und alle **";

// Closes the bold interval, then names what `changed`, `added` and `removed` mean in a check.
const char* const kIntegrityTail =
    " Sekunden**, solange `keepd run` läuft; `keepd verify` prüft auf Anforderung. `changed` = "
    "Manipulation, `added` = regulärer Zuwachs, `removed` gleicht die Prüfung selbst mit dem "
    "Löschprotokoll ab.";
// A line alone is not enough: an object a later manifest still listed outlived its line.
const char* const kRemovalsPurged =
    "Als gelöscht gilt ein entferntes Objekt nur, wenn in `purge-audit.log` eine gültige PURGE-Zeile für "
    "es steht und kein nach dieser Zeile geschriebenes Manifest es noch verzeichnete. Sind alle "
    "Entfernungen so belegt, meldet die Prüfung „all <n> removals are in purge-audit.log“ und keinen "
    "Befund.";
// Each check compares with the manifest before it, so a finding is reported once only.
const char* const kFindingOnce =
    "Befund ist jede Änderung und jede Entfernung ohne solchen Beleg; ihn meldet nur die erste Prüfung "
    "danach (`keepd verify`: „TAMPER SUSPECTED“; `VERIFY` über Kontroll-API oder Web-Oberfläche: "
    "`tamper_suspected=true` mit `finding=`-Zeilen).";
// Starts with its own blank and is appended without then().
const char* const kIntegrityRepeat =
    " Ihr Manifest enthält bereits den geänderten Stand: Jede spätere Prüfung vergleicht damit und meldet "
    "die Änderung nicht erneut; die früheren Manifeste behalten den alten Stand.";
// The check record outlives the check that found something.
const char* const kStatusOutcome =
    "`keepd status` und `HEALTH` zeigen den Ausgang der letzten Prüfung (`last_check=`) und den der "
    "letzten Prüfung mit Befund oder unterbrochener Kette (`last_alert=`), auch nach späteren Prüfungen "
    "ohne Befund.";
// States that the operator must watch the service's event lines and clarify and document each
// alert at once.
const char* const kMonitor =
    "Die Ereigniszeilen des Dienstes zu überwachen und jede Meldung sofort zu klären und zu "
    "dokumentieren, ist Aufgabe des Betreibers.";

// The latest manifest is checked against its own content and its predecessor.
const char* const kChainCheck =
    " Jede Prüfung rechnet außerdem den Top-Hash des jüngsten Manifests nach und prüft, dass es an "
    "sein Vorgängermanifest anschließt und dass seine jüngste Zeitstempel-Antwort den SHA-256 genau "
    "dieses Manifests trägt; ist es unbrauchbar, schließt es nicht an oder wurde es nach dem Stempeln "
    "umgeschrieben, meldet sie eine unterbrochene Kette (`chain_ok=false`).";
// Lists the exit statuses of `keepd verify`: 3 for suspected tampering, a broken chain or an
// object that does not match its name; 1 when no check could run; 0 otherwise.
const char* const kVerifyStatus =
    "`keepd verify` endet mit Status 3 bei „TAMPER SUSPECTED“, bei unterbrochener Kette und bei „NOT "
    "THEIR NAME“ (ein unverschlüsseltes Objekt, dessen SHA-256 nicht sein Name ist), mit 1, wenn die "
    "Prüfung nicht durchgeführt werden konnte oder Archiv und Manifeste nie eingerichtet wurden, sonst "
    "mit 0 („integrity OK“ oder „all <n> removals are in purge-audit.log“).";

// The manifests cover object files only.
const char* const kNotCovered =
    " Nicht erfasst sind der Index (`catalog.tsv`, `fulltext.tsv`; `keepd reindex` baut ihn aus den "
    "Objekten neu auf) und die Seitendateien `class.tsv`, `holds.tsv` und `purge-audit.log` im "
    "Index-Verzeichnis: Sie sind nicht manipulationsevident; sie zu schützen und zu sichern, ist "
    "Aufgabe des Betreibers.";

// What a check cannot see on its own; the replies kept outside are the defence.
const char* const kLimits =
    " Grenzen der Prüfung: Sie vergleicht nur mit dem jüngsten Manifest. Für sich allein erkennt sie "
    "nicht, wenn Archiv und Manifest-Verzeichnis gemeinsam auf einen älteren Stand zurückgesetzt "
    "werden (etwa aus einer älteren Sicherung), wenn jemand mit Schreibrecht auf das Archiv Datensätze "
    "hinzufügt (sie erscheinen als `added` wie neue Post), eine Entfernung, für die jemand mit "
    "Schreibrecht auf das Index-Verzeichnis eine PURGE-Zeile in `purge-audit.log` einträgt (sie gilt als "
    "gelöscht), und Änderungen am Index und an den Seitendateien. Beim Start meldet `keepd run` Datensätze, die der Katalog nennt, die das Archiv "
    "nicht mehr enthält und die das Löschprotokoll nicht als gelöscht verzeichnet („INTEGRITY ALERT: "
    "<n> indexed record(s) missing from the archive and not purged“), und behält ihre Katalogzeilen, "
    "bis der Betreiber `keepd reindex` ausführt. Schutz bieten die Zeitstempel-Antworten, außerhalb "
    "des Systems aufbewahrt: jede `.tsr`-Datei mit ihrem Manifest sofort an einen Ort kopieren, den "
    "die Administratoren des Archivs nicht ändern können, und dort mit `openssl ts -verify -data "
    "<Manifest> -in <Manifest>.tsr -CAfile <Zertifikat>` prüfen; die jüngste aufbewahrte Antwort "
    "begrenzt jedes Zurücksetzen auf ihren Zeitpunkt.";

// Ends inside a backtick span that integrity_section fills with tsa_url and kStampsTail closes. It
// applies only to scheduled checks without findings or removals.
const char* const kStampsHead = " Zeitstempel nach RFC 3161: Jedes Manifest einer planmäßigen Prüfung ohne "
                                "Befund und ohne Entfernung (auch ohne protokollierte Löschung) lässt "
                                "`keepd run` beim Zeitstempeldienst `";
// keepd stores the authority's reply without checking its signature.
const char* const kStampsTail =
    "` zeitstempeln und legt die Antwort als `<Manifest>.tsr` daneben ab; `keepd timestamp` stempelt "
    "das jüngste Manifest auf Anforderung, nur wenn seine Kette hält und seine Prüfung nichts Geändertes "
    "oder Entferntes fand, und legt jede weitere Antwort neben die früheren (`<Manifest>.<k>.tsr`); "
    "eine Antwort wird nie ersetzt. Ein fehlgeschlagener Zeitstempel wird gemeldet und nicht "
    "nachgeholt. keepd prüft von den Antworten nur den Hash des Manifests, nicht die Signatur; sie mit dem Zertifikat des Dienstes zu prüfen "
    "(`openssl ts -verify -data <Manifest> -in <Manifest>.tsr -CAfile <Zertifikat>`), ist Aufgabe des "
    "Betreibers.\n\n";
// Used when tsa_url is empty after trimming white space. It says manifests then carry no
// third-party time stamp and names the operator's alternatives.
const char* const kNoStamps =
    " Es ist kein Zeitstempeldienst konfiguriert (`tsa_url` leer): Die Manifeste tragen keinen "
    "Zeitstempel eines Dritten, und wer Schreibrecht auf Archiv- und Manifest-Verzeichnis hat, könnte "
    "Objekte und Manifeste gemeinsam neu schreiben, ohne dass eine Prüfung es meldet. Die Manifeste "
    "regelmäßig an einen getrennten Ort zu sichern oder `tsa_url` zu setzen, ist Aufgabe des "
    "Betreibers.\n\n";

// The auditor's verbs: PING, STATUS, HEALTH, SEARCH, EXPORT, VERIFY, RETENTION, HOLD-LIST.
const char* const kRoles =
    "; jeder Befehl verlangt ein Token, mit zwei Rollen: **auditor** (Suche und Export, dazu Status, "
    "Integritätsprüfung, Aufbewahrungsbericht und Liste der Legal Holds) und **admin** (zusätzlich "
    "Klassifizierung, Legal Hold, Löschung). Verbindungen von Nicht-Loopback-Adressen werden "
    "abgewiesen. Auch Befehle des auditor schreiben: Der Export legt das angegebene Verzeichnis an "
    "und schreibt dort seine Dateien.";
// Follows kRoles and kExportTarget in section 7. It says that the integrity check writes a
// manifest but changes no records, classes or holds, and that the operator protects the token
// file.
const char* const kRolesTail =
    " Die Integritätsprüfung schreibt ein neues Manifest; archivierte Datensätze, Klassen und Legal Holds "
    "ändert er nicht. Die Tokens stehen in der Token-Datei; sie zu schützen, ist Aufgabe des "
    "Betreibers.";
// Always appended in section 7, even when both servers are off: local command-line access needs no
// token.
const char* const kCommandLine =
    " Auf dem Rechner selbst ist jeder Befehl über die Kommandozeile ohne Token möglich; diesen "
    "Zugang beschränkt der Betreiber über die Rechte des Betriebssystems.";
// What another account could change in them, the service would have to trust.
// Windows names carry no owner ids the service could compare.
const char* const kOwnFolders =
    "Ein schreibender Befehl weist die Ordner des Dienstes (Archiv und jeder Ordner darin, Manifeste, "
    "Index, die Ordner von Schlüssel- und Token-Datei) ab, wenn ein anderes Konto sie besitzt oder Gruppe "
    "oder andere in sie schreiben dürfen (einen eigenen, nur zu weit offenen Ordner im Archiv setzt er "
    "auf 0700), und läuft nur unter dem Konto, dem das Archiv gehört („run as "
    "<Konto>“); Schlüsseldatei, Prüfwert des Schlüssels und Token-Datei verwendet der Dienst nur als "
    "eigene reguläre Datei mit einem einzigen Verweis, in die Gruppe und andere nicht schreiben dürfen.";

// Export checks each record against its name before it writes the file.
const char* const kDataAccess =
    "## 8. Datenzugriff / Auswertbarkeit (Z1–Z3)\n\n"
    "Die strukturierte Suche (`from:`/`to:`/`subject:`/`id:`/`case:`/`after:`/`before:` und "
    "Freitext; BCC durchsuchbar) dient dem unmittelbaren und dem mittelbaren Datenzugriff (Z1, Z2). "
    "Die Datenträgerüberlassung (Z3) erfolgt über den Export: `.eml`-Dateien, ein maschinell "
    "auswertbarer Index (`export-index.tsv`) und Prüfsummen (`CHECKSUMS.sha256`). Beim Export prüft "
    "das System jeden gelesenen Datensatz gegen seinen Namen; einen Datensatz, der nicht dazu passt, "
    "zählt es als Fehler und gibt ihn nicht als Original aus. Jede Prüfsumme entspricht daher dem "
    "Dateinamen (Inhalts-Hash) und belegt so, dass die Datei dem unter diesem Namen archivierten "
    "Datensatz gleicht.\n\n";

// Section 11. Its leading newline adds a blank line after the last class table row.
const char* const kChangeControl =
    "\n## 11. Änderungs- und Versionskontrolle\n\n"
    "Softwareversion und die maßgeblichen Konfigurationswerte sind in diesem automatisch erzeugten "
    "Dokument festgehalten. Nach jeder Änderung der Konfiguration oder der Software ist das Dokument "
    "neu zu erzeugen (Betreiber). Die Historie ergibt sich aus den Fassungen dieses Dokuments, "
    "die der Betreiber aufbewahrt, und der verketteten Reihe der Integritätsmanifeste.\n";

// "encrypt=…" as written in the file, so a value that is not on (TRUE, Yes) shows as such.
std::string encryption_state(const ProcedureDocInput& in) {
  // A setting of "TRUE" is shown as Konfiguration `encrypt=TRUE`; with no setting,
  // kEncryptionNotSet is used instead.
  std::string quoted = in.encrypt_setting ? "Konfiguration `encrypt=" + *in.encrypt_setting + "`"
                                          : std::string(kEncryptionNotSet);
  // When encryption is on, the setting follows a semicolon only if one was given, and both
  // key-availability sentences come after the tail.
  if (in.encrypted)
    return kEncryptionOn + (in.encrypt_setting ? "; " + quoted : std::string()) + kEncryptionOnTail +
           then(kKeyUnavailable) + then(kKeyUnavailableServers);
  std::string text = kEncryptionOff + quoted;
  // encrypted=false with setting "Yes" gives "deaktiviert (Konfiguration `encrypt=Yes`;
  // eingeschaltet wird sie nur mit …)"; with "false" the hint is left out.
  if (in.encrypt_setting && *in.encrypt_setting != "false") text += kEncryptionOnValues;
  return text + ")";
}

// A server switched off is named as configured ("off" or blank), never as a loopback address.
std::string bind_state(std::string_view setting, const std::string& bind) {
  // bind_is_off decides; a bind that is on is shown unchanged as loopback-only.
  if (!bind_is_off(bind)) return "nur über Loopback (`" + bind + "`)";
  if (bind == "off") return "abgeschaltet (Konfiguration `" + std::string(setting) + "=off`)";
  // Any other bind that bind_is_off treats as off is described as an empty setting.
  return "abgeschaltet (Konfiguration: `" + std::string(setting) + "` leer)";
}

std::string access_section(const ProcedureDocInput& in) {
  std::string d = "## 7. Zugriffskontrolle (DSGVO)\n\nKontroll-API " + bind_state("api_bind", in.api_bind) +
                  ", Web-Oberfläche " + bind_state("web_bind", in.web_bind);
  // With both servers off the sentence simply ends. Otherwise the role, export-target and
  // write-effect text follows, since it concerns only API and web clients.
  d += bind_is_off(in.api_bind) && bind_is_off(in.web_bind)
           ? std::string(".")
           : std::string(kRoles) + then(kExportTarget) + kRolesTail;
  d += kCommandLine;
  // The owner and permission paragraph is added only when the build is not for Windows.
  if (!os::kWindows) d += then(kOwnFolders);
  return d + "\n\n";
}

// Cell for the parameter table in section 9: an active bind is shown unchanged, an off one with
// "abgeschaltet".
std::string api_parameter(const std::string& bind) {
  if (!bind_is_off(bind)) return bind;
  return bind == "off" ? "off (abgeschaltet)" : "(leer, abgeschaltet)";
}

std::string integrity_section(const ProcedureDocInput& in) {
  // The order matters: kIntegrityHead and kIntegrityTail bracket the interval, and the constants
  // joined without then() already start with their own blank or begin a new sentence.
  std::string d = kIntegrityHead + std::to_string(in.verify_interval_secs) + kIntegrityTail +
                  then(kRemovalsPurged) + then(kFindingOnce) + then(kCheckAlertLogged) + kIntegrityRepeat +
                  then(kStatusOutcome) + then(kMonitor) + kChainCheck + then(kVerifyStatus) + kNotCovered + kLimits;
  // Trimming makes a tsa_url of only blanks count as no service.
  if (trim_white_space(in.tsa_url).empty()) return d + kNoStamps;
  return d + kStampsHead + in.tsa_url + kStampsTail;
}

}  // namespace

// Assembles sections 1 to 11 in order. Only date, version, directories, binds, interval,
// encryption, tsa_url, health lines and class rows come from the input; everything else is fixed
// text.
std::string build_procedure_document(const ProcedureDocInput& in) {
  const std::string interval = std::to_string(in.verify_interval_secs);
  std::string d;
  d += kTitle;
  d += "**Stand:** " + in.date + "  \n**Software-Version:** pellor-journal " + in.version +
       "  \n**Erstellt:** automatisch aus der laufenden Konfiguration\n\n";
  d += kIntro;
  d += kPurpose;
  // The process and locking sentences extend the keepd bullet before kComponentsTail adds the
  // spool bullet.
  d += kComponents + then(kKeepdProcesses) + then(kSerialWrites) + kComponentsTail;
  d += kCapture;
  d += kStorageHead;
  d += "- **Verschlüsselung at rest:** " + encryption_state(in) + "\n";
  d += kStorageTailLead;
  d += kStorageTailProtection;
  d += kRetention;
  // The section 5 paragraph after the table: default class, how to assign a class, deletion rules,
  // the damaged-file behaviour of purge, the audit log, the take-back of interrupted lines, and
  // legal holds.
  d += std::string("Standardklasse: **") + kDefaultClass + "**." + kClassAssignment + kDeletion +
       then(kPurgeDamagedLine) + then(kPurgeDamagedFile) + kDeletionAudit + then(kDeletionTakeBack) + kHold;
  d += integrity_section(in);
  d += access_section(in);
  d += kDataAccess;
  d += "## 9. Aktuelle Betriebsparameter\n\n"
       "| Parameter | Wert |\n"
       "|---|---|\n";
  d += "| Archivverzeichnis | `" + in.archive_dir + "` |\n";
  d += "| Index-/Sidecar-Verzeichnis | `" + in.index_dir + "` |\n";
  d += "| Manifest-Verzeichnis | `" + in.manifest_dir + "` |\n";
  // The table shows only on or off; section 4 carries the detailed state with the setting.
  d += std::string("| Verschlüsselung at rest | ") + (in.encrypted ? "aktiv" : "deaktiviert") + " |\n";
  d += "| Integritätsprüfung-Intervall | " + interval + " s |\n";
  // Only the control API bind is listed here; the web bind appears only in section 7.
  d += "| Kontroll-API | " + api_parameter(in.api_bind) + " |\n";
  d += "\n## 10. Aktueller Datenbestand (Momentaufnahme)\n\n";
  // Each health line becomes one bullet in code style, unchanged.
  for (const auto& line : in.health_lines) d += "- `" + line + "`\n";
  d += "\nBestand je Aufbewahrungsklasse (Stand " + in.date + "):\n\n";
  d += "| Klasse | Frist | archiviert | löschbar |\n|---|---|---|---|\n";
  for (const auto& row : in.classes) {
    // A row with 6 years, 120 archived and 3 eligible becomes "| <class> | 6J | 120 | 3 |".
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

}  // namespace pellor::keepd
