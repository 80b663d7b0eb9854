// The German procedure document (Verfahrensdokumentation) written by `keepd docs`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dates.h"

namespace pellor::keepd {

// One row of the stock table: a retention class with its counts.
struct DocClassRow {
  RetentionClass retention_class = RetentionClass::Brief;
  std::uint64_t archived = 0;
  std::uint64_t eligible = 0;  // purge-eligible at the document's date
};

// Everything the document shows; the generator reads nothing else.
struct ProcedureDocInput {
  std::string date;     // "2026-05-10"
  std::string version;  // "1.0.0"
  bool encrypted = false;
  std::optional<std::string> encrypt_setting;  // `encrypt` as written; none when the file lacks it
  std::uint64_t verify_interval_secs = 0;
  std::string api_bind;
  std::string web_bind;
  std::string tsa_url;  // blank: no time-stamping authority
  std::string archive_dir;
  std::string index_dir;
  std::string manifest_dir;
  std::vector<std::string> health_lines;
  std::vector<DocClassRow> classes;  // brief, beleg, buch
};

// The whole Markdown document, LF line ends, one LF at the end.
std::string build_procedure_document(const ProcedureDocInput& input);

// Number of Unicode scalar values in UTF-8 text (bytes that start a character).
std::uint64_t count_characters(std::string_view utf8);

}  // namespace pellor::keepd
