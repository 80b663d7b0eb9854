/*
 * Formats what the command handlers print and opens the shared side files and store on their
 * behalf. Truncation counts Unicode characters, not bytes, by walking code points with
 * next_code_point, so a cut never splits a character. Search hits become a fixed-width text line
 * or a compact JSON object, and the retention report lays out per-class rows plus a total row. The
 * openers print their own error and return nothing, leaving the caller only to return 1.
 */
#include "cli_output.h"

#include "cipher.h"
#include "dates.h"
#include "json.h"
#include "purge.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Printed after the summed count of records with unknown capture time, only when that count is
// above zero.
constexpr std::string_view kUnknownCaptureLine = " record(s) with unknown capture time (never purged)\n";

// Byte length of the first n characters of valid UTF-8 text.
size_t prefix_bytes(std::string_view text, size_t n, size_t& count) {
  // Steps one code point at a time until n characters or the end; count reports how many were
  // taken. E.g. "aé" (3 bytes) with n=2 returns 3 and count 2.
  size_t pos = 0;
  count = 0;
  while (pos < text.size() && count < n) {
    next_code_point(text, pos);
    ++count;
  }
  return pos;
}

// Width is measured in bytes; a string at or over the width is returned unchanged.
std::string pad_left(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
std::string pad_right(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string first_characters(std::string_view text, size_t n) {
  size_t count = 0;
  return std::string(text.substr(0, prefix_bytes(text, n, count)));
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  size_t count = 0;
  // Asking for n+1 characters tells whether the text is longer than n without counting all of it.
  // E.g. "abcd" with n=3 gives count 4, so the result is "ab…"; "abc" comes back whole.
  prefix_bytes(text, n + 1, count);
  if (count <= n) return std::string(text);
  // Keeps n-1 from wrapping around when text longer than zero characters must fit in none.
  if (n == 0) return {};
  std::string out = first_characters(text, n - 1);
  out += "\u2026";
  return out;
}

// Sender, recipient and subject are cut to 30, 40 and 50 characters, the digest to its first 12.
std::string format_search_hit_line(const SearchHit& hit) {
  return "  " + format_utc_date_time(hit.captured) + "  " + truncate_with_ellipsis(hit.from, 30) + "  ->  " +
         truncate_with_ellipsis(hit.to, 40) + "  |  " + truncate_with_ellipsis(hit.subject, 50) + "  [" +
         first_characters(hit.digest, 12) + "]\n";
}

// "arrived" is the raw capture time as a number; "date" is the same moment formatted as a string.
std::string format_search_hit_json(const SearchHit& hit) {
  return "{\"id\":" + encode_json_string(hit.digest) + ",\"from\":" + encode_json_string(hit.from) +
         ",\"to\":" + encode_json_string(hit.to) + ",\"subject\":" + encode_json_string(hit.subject) +
         ",\"arrived\":" + std::to_string(hit.captured) +
         ",\"date\":" + encode_json_string(format_utc_date_time(hit.captured)) + "}";
}

Result<std::string> format_retention_report(const RetentionSidecar& sidecar, const RetentionRecords& records,
                                            std::uint64_t as_of, SideFileDamage* damage) {
  // A summary error returns from here before any line is built.
  PELLOR_TRY(rows, summarize_retention_classes(sidecar, records, as_of, damage));
  std::string out = "retention report (as of " + format_utc_date(as_of) + ")\n";
  out += "  class   period   archived   purge-eligible\n";
  std::uint64_t archived = 0, eligible = 0, unknown = 0;
  for (const auto& row : rows) {
    out += "  " + pad_right(std::string(retention_class_name(row.retention_class)), 6) + "  " +
           pad_left(std::to_string(retention_years(row.retention_class)), 2) + "y      " +
           pad_left(std::to_string(row.archived), 8) + "   " + pad_left(std::to_string(row.eligible), 14) + "\n";
    archived += row.archived;
    eligible += row.eligible;
    unknown += row.unknown_capture;
  }
  // The total row sums every class row, padded to the same widths as the rows above.
  out += "  total            " + pad_left(std::to_string(archived), 8) + "   " +
         pad_left(std::to_string(eligible), 14) + "\n";
  if (unknown > 0) out += std::to_string(unknown) + std::string(kUnknownCaptureLine);
  std::uint64_t active = 0;
  // The summary reported the damage of holds.tsv already.
  for (const auto& h : list_holds(sidecar.holds_path))
    if (!h.released) ++active;
  out += "legal holds: " + std::to_string(active) + " active\n";
  return out;
}

std::string object_mismatch_line(const std::string& object_path) {
  return "reindex: " + object_path + " " + std::string(kNotItsRecord) + "\n";
}

std::string stray_object_line(const std::string& object_path) {
  return "reindex: " + object_path + " " + std::string(kStrayObject) + "\n";
}

void print_side_file_damage(const SideFileDamage& damage, Console& console) {
  // Lines of an unreadable file are printed bare; every other damage line gets the
  // kDamagedSideFile prefix.
  for (const auto& d : damage) console.err((d.unreadable ? std::string() : std::string(kDamagedSideFile)) + d.text + "\n");
}

std::optional<RetentionSidecar> open_sidecar_or_report(const std::string& index_dir, Console& console) {
  auto sidecar = open_retention_sidecar(index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return std::nullopt;
  }
  return std::move(*sidecar);
}

std::optional<ObjectStore> open_store_or_report(const Config& config, Console& console) {
  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return std::nullopt;
  }
  return std::move(*store);
}

}  // namespace pellor::keepd
