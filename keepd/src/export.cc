#include "export.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "cipher.h"
#include "dates.h"
#include "index.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/temp_name.h"
#include "search.h"
#include "sha256.h"
#include "store.h"

namespace pellor::keepd {
namespace {

// An object that does not hold its record is never handed out as the original.
constexpr std::string_view kDigestMismatch = "export: object does not match its digest, not exported: ";
// An export holds mail: only its owner may list or read it.
constexpr unsigned kExportFolderMode = 0700;
constexpr unsigned kExportFileMode = 0600;

std::string tabs_to_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t') c = ' ';
  return out;
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Written whole and flushed, then read back: only a file that holds what was
// meant counts as written. One that fails is removed again where it can be.
Status write_checked(const std::string& path, std::string_view data) {
  std::optional<Error> not_removed;
  fs::WriteOptions options = fs::WriteOptions::replace(kExportFileMode);
  options.take_back_unsynced = true;
  options.not_removed = &not_removed;
  if (auto s = fs::write_file(path, data, options); !s) {
    Error e = with_context(s.error(), "cannot be written: ");
    if (not_removed) e.text += "; not removed: " + not_removed->text;
    return fail(std::move(e));
  }
  auto back = fs::read_file(path);
  if (back && *back == data) return {};
  Error e = back ? Error{ErrorKind::InvalidData, "read back other bytes than were written", 0}
                 : with_context(back.error(), "cannot be read back: ");
  if (auto r = fs::remove_file(path); !r && !r.error().is_not_found()) e.text += "; not removed: " + r.error().text;
  return fail(std::move(e));
}

// `path` with every link in the folders that exist followed; the names still
// to be made are added as they are. None when those names would climb out ("..").
std::optional<std::string> real_target(const std::string& path) {
  std::string missing;
  std::string existing = path;
  while (!fs::name_exists(existing)) {
    std::string parent = fs::parent_path(existing);
    std::string name = fs::file_name(existing);
    if (name == "..") return std::nullopt;
    if (name != "." && !name.empty()) missing = missing.empty() ? name : fs::join_path(name, missing);
    if (parent.empty() || parent == existing) {
      existing = parent.empty() ? "." : parent;
      break;
    }
    existing = std::move(parent);
  }
  auto real = fs::resolve_links(existing);
  if (!real) return std::nullopt;
  return missing.empty() ? *real : fs::join_path(*real, missing);
}

// An export written into the service's own folders would be taken for its
// data (a manifest number, a side file); one through a link lands where the
// link's maker wants.
// The target's real path.
Result<std::string> check_export_target(const Config& config, const std::string& folder) {
  const std::string name = fs::file_name(folder);
  if (fs::name_exists(folder) && !name.empty() && name != "." && name != "..") {
    // The entry itself, not a comparison of spellings: on Windows another case,
    // a short name or a trailing dot names the same folder.
    auto facts = Env::Default().path_facts(folder);
    if (!facts || facts->is_link)
      return fail(ErrorKind::InvalidInput, folder + ": a link, not followed; name the folder itself");
  }
  auto target = real_target(folder);
  if (!target) return fail(ErrorKind::InvalidInput, folder + ": cannot be resolved to a folder outside the service's");
  const std::string own[] = {config.spool_dir, config.archive_dir, config.manifest_dir, config.index_dir,
                             fs::parent_path(config.key_file), fs::parent_path(config.token_file)};
  for (const std::string& dir : own) {
    if (dir.empty()) continue;
    auto real = real_target(dir);
    if (real && fs::is_within(*target, *real))
      return fail(ErrorKind::InvalidInput, folder + ": inside the service's folder " + dir + "; export elsewhere");
  }
  return *target;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string export_mismatch_line(std::string_view digest) {
  return std::string(kDigestMismatch) + std::string(digest) + "\n";
}

std::string export_failure_line(std::string_view failure) { return "export: " + std::string(failure) + "\n"; }

std::string format_export_index_line(const SearchHit& hit) {
  return hit.digest + "\t" + format_utc_date(hit.captured) + "\t" + tabs_to_blanks(hit.from) + "\t" +
         tabs_to_blanks(hit.to) + "\t" + tabs_to_blanks(hit.subject) + "\n";
}

std::string build_export_readme(std::string_view query, const ExportCounts& counts,
                                std::uint64_t created_unix_seconds) {
  std::string r;
  r += "pellor-journal export (GoBD Datenzugriff Z3)\n";
  r += std::string(44, '=') + "\n";
  r += "\n";
  r += "Query     : " + std::string(query) + "\n";
  r += "Exported  : " + std::to_string(counts.exported) + " message(s)   (errors: " +
       std::to_string(counts.errors) + ")\n";
  if (counts.summary_errors != 0)
    r += "Not written: " + std::to_string(counts.summary_errors) + " summary file(s) (see the export's output)\n";
  r += "Created   : " + format_utc_date_time(created_unix_seconds) + "\n";
  r += "\n";
  r += "Files:\n";
  r += "- <digest>.eml       one archived message each (RFC822, decrypted)\n";
  r += "- export-index.tsv   machine-evaluable index (digest, date, from, to, subject)\n";
  r += "- CHECKSUMS.sha256   SHA-256 of each .eml; the sum equals the file name (digest),\n";
  r += std::string(19, ' ') + "so each message is provably the original, unaltered record.\n";
  r += "\n";
  r += "Verify (Linux/macOS):  sha256sum -c CHECKSUMS.sha256\n";
  r += "Verify (Windows PS) :  Get-FileHash *.eml -Algorithm SHA256\n";
  return r;
}

std::expected<ExportCounts, ExportFailure> export_records(const Config& config, const std::string& folder,
                                                          std::string_view query, Console& console) {
  IndexFiles index = open_index(config.index_dir, console);
  auto store = open_store(config);
  if (!store) return std::unexpected(ExportFailure{store.error(), true});
  auto target = check_export_target(config, folder);
  if (!target) return std::unexpected(ExportFailure{target.error(), false});
  // Made and then written through a folder held open: a folder on the path
  // swapped for a link after the check cannot send the files elsewhere.
  auto pinned = Env::Default().make_pinned_folder(*target, kExportFolderMode);
  if (!pinned) {
    Error e = pinned.error();
    e.text = replace_all(e.text, *target, folder);
    return std::unexpected(ExportFailure{with_context(std::move(e), "cannot create " + folder + ": "), false});
  }
  const std::string& into = pinned->path();
  // What an export killed half-way left of its own: no earlier file of anyone's.
  const auto start = static_cast<std::int64_t>(os::unix_time_nanos() / 1000000000ull);
  for (const std::string& path : remove_stale_temp_files(Env::Default(), into, start))
    console.err(event_line("stale-temp-removed " + replace_all(path, into, folder)));
  std::unordered_set<std::string> earlier;
  if (auto listed = fs::list_dir(into))
    for (auto& e : *listed) earlier.insert(std::move(e.name));

  // An export of a search that could not be made would look like one of nothing.
  auto hits = search_index(index, query, kNoSearchLimit);
  if (!hits) return std::unexpected(ExportFailure{hits.error(), false});
  std::string index_text(kExportIndexHeader);
  std::string checksums;
  ExportCounts counts;
  auto failed = [&](const std::string& name, const std::string& reason) {
    counts.failed.push_back(name + ": " + replace_all(reason, into, folder));
    ++counts.errors;
  };
  auto summary_failed = [&](const std::string& name, const std::string& reason) {
    counts.failed.push_back(name + ": " + replace_all(reason, into, folder));
    ++counts.summary_errors;
  };
  for (const SearchHit& hit : *hits) {
    // read_object refuses digests that could name a path outside the store,
    // so a readable record's digest is also a safe file name here.
    auto bytes = read_object(*store, hit.digest);
    if (!bytes) {
      failed(hit.digest, "cannot be read: " + bytes.error().text);
      continue;
    }
    std::string sum = sha256_hex(*bytes);
    if (sum != hit.digest) {
      counts.mismatched.push_back(hit.digest);
      ++counts.errors;
      continue;
    }
    std::string name = hit.digest + ".eml";
    if (auto s = write_checked(fs::join_path(into, name), *bytes); !s) {
      failed(name, s.error().text);
      // Still there: it must not pass for an exported record.
      if (fs::exists(fs::join_path(into, name)))
        index_text += hit.digest + "\tFAILED\t\t\t" + tabs_to_blanks(one_line(replace_all(s.error().text, into, folder))) + "\n";
      else
        earlier.erase(name);
      continue;
    }
    earlier.erase(name);
    checksums += sum + "  " + name + "\n";
    index_text += format_export_index_line(hit);
    ++counts.exported;
  }
  for (auto [name, text] : {std::pair{"export-index.tsv", &index_text}, std::pair{"CHECKSUMS.sha256", &checksums}})
    if (auto s = write_checked(fs::join_path(into, name), *text); !s) summary_failed(name, s.error().text);
  // Written last, so its count includes the other summary files.
  const std::string readme = "README-export.txt";
  if (auto s = write_checked(fs::join_path(into, readme), build_export_readme(query, counts, get_unix_seconds()));
      !s)
    summary_failed(readme, s.error().text);
  for (const char* name : {"export-index.tsv", "CHECKSUMS.sha256", "README-export.txt"}) earlier.erase(name);
  counts.earlier_files = static_cast<std::uint32_t>(earlier.size());
  return counts;
}

std::string export_earlier_files_warning(const std::string& folder, const ExportCounts& counts) {
  if (counts.earlier_files == 0) return {};
  return std::to_string(counts.earlier_files) + " earlier file(s) in " + folder +
         " stay beside this export; CHECKSUMS.sha256 and export-index.tsv list only this one";
}

}  // namespace pellor::keepd
