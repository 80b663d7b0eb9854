// parse_search_query on any UTF-8 text (the control API and the web UI pass
// nothing else): every word lands in exactly one place, and a record whose
// fields hold every term matches whenever its time is inside the bounds.
// The input also serves as fulltext.tsv for the text terms.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "search_query.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pellor::is_valid_utf8(text)) return 0;
  using pellor::keepd::SearchQuery;
  const SearchQuery q = pellor::keepd::parse_search_query(text);
  size_t dates = 0;
  for (auto word : pellor::split_white_space(text)) {
    const std::string lower = pellor::unicode_lower(word);
    if (lower.starts_with("after:") || lower.starts_with("before:")) ++dates;
  }
  std::string all;
  size_t terms = 0;
  for (const auto* list : {&q.from_terms, &q.to_terms, &q.subject_terms, &q.id_terms, &q.case_terms,
                           &q.text_terms, &q.free_words}) {
    for (const auto& t : *list) {
      FUZZ_CHECK(pellor::is_valid_utf8(t));
      all += t + " ";
      ++terms;
    }
  }
  FUZZ_CHECK(terms + dates == pellor::split_white_space(text).size());

  // Fields already lower-case, so lower-casing them again must keep every term.
  pellor::keepd::CatalogLine record;
  record.from = record.to = record.subject = record.message_id = record.case_id = all;
  record.captured = q.after.value_or(0);
  if (pellor::unicode_lower(all) == all && (!q.before || record.captured < *q.before))
    FUZZ_CHECK(pellor::keepd::RecordMatcher(q).matches(record));

  pellor::keepd::TextMatcher matcher(q.text_terms);
  matcher.add_block(text);
  for (const auto& digest : matcher.take())
    FUZZ_CHECK(digest.find('\t') == std::string::npos && digest.find('\n') == std::string::npos);
  return 0;
}
