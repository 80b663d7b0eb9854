// The files keepd reads back: the token file, class.tsv, holds.tsv and
// catalog.tsv, each given the same bytes. Readers never crash, keep fields
// free of their separators, and the tokens they find write back to a file
// that reads the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_check.h"
#include "fuzz_support.h"
#include "index.h"
#include "platform/fs.h"
#include "retention.h"
#include "tokens.h"

namespace {

// True when s holds neither a tab nor a newline, the two separators of these files; an empty
// string passes.
bool one_field(std::string_view s) {
  return s.find('\t') == std::string_view::npos && s.find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // Made once per process: every input overwrites the same three files in this process's own
  // scratch folder.
  static const std::string dir = fuzz::scratch_dir("fuzz_side_files");
  static const std::string class_path = pellor::fs::join_path(dir, "class.tsv");
  static const std::string holds_path = pellor::fs::join_path(dir, "holds.tsv");
  static const std::string catalog_path = pellor::fs::join_path(dir, "catalog.tsv");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The count of '\n' plus one, so "a\nb" gives 2 and empty input gives 1; no reader may find more
  // entries than this.
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;

  if (auto tokens = pellor::keepd::parse_api_tokens(bytes)) {
    FUZZ_CHECK(!tokens->admin.empty() && !tokens->auditor.empty());
    FUZZ_CHECK(tokens->admin.find('\n') == std::string::npos && tokens->auditor.find('\n') == std::string::npos);
    // The found tokens, written back in the token file's own form, must read back to the same two
    // tokens.
    auto again = pellor::keepd::parse_api_tokens("admin\t" + tokens->admin + "\nauditor\t" + tokens->auditor + "\n");
    FUZZ_CHECK(again && again->admin == tokens->admin && again->auditor == tokens->auditor);
  }

  fuzz::put_file(class_path, bytes);
  const auto classes = pellor::keepd::load_class_overrides(class_path);
  FUZZ_CHECK(classes.size() <= lines);
  // Each override's key must hold no separator.
  for (const auto& entry : classes) FUZZ_CHECK(one_field(entry.first));

  fuzz::put_file(holds_path, bytes);
  const auto active = pellor::keepd::load_active_hold_digests(holds_path);
  FUZZ_CHECK(active.size() <= lines);
  for (const auto& digest : active) FUZZ_CHECK(one_field(digest));
  // Listed holds come back in strictly increasing id order, so no id appears twice.
  const auto holds = pellor::keepd::list_holds(holds_path);
  FUZZ_CHECK(holds.size() <= lines);
  std::uint64_t added = 0;
  for (size_t i = 0; i < holds.size(); ++i) {
    FUZZ_CHECK(one_field(holds[i].id));
    if (i > 0) FUZZ_CHECK(holds[i - 1].id < holds[i].id);
    // Summed over all holds, the records may not exceed the line count, as each line adds to at
    // most one hold.
    added += holds[i].records;
  }
  FUZZ_CHECK(added <= lines);

  fuzz::put_file(catalog_path, bytes);
  const auto records = pellor::keepd::load_catalog(catalog_path);
  const auto retention = pellor::keepd::load_retention_records(catalog_path);
  // Both catalog readers must agree on whether the file reads at all, on how many records it has,
  // and, entry by entry, on digest and capture time.
  FUZZ_CHECK(records.has_value() == retention.has_value());
  if (records) {
    FUZZ_CHECK(records->size() <= lines && records->size() == retention->size());
    // The counting reader must find exactly as many entries as the full load.
    FUZZ_CHECK(pellor::keepd::count_catalog_entries(catalog_path) == records->size());
    for (size_t i = 0; i < records->size(); ++i) {
      const auto& r = (*records)[i];
      for (std::string_view field : {std::string_view(r.digest), std::string_view(r.from), std::string_view(r.to),
                                     std::string_view(r.subject), std::string_view(r.message_id),
                                     std::string_view(r.case_id), std::string_view(r.retention)})
        FUZZ_CHECK(one_field(field));
      FUZZ_CHECK((*retention)[i].digest == r.digest && (*retention)[i].captured == r.captured);
    }
  }
  return 0;
}
