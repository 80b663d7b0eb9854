// The search language: prefixed terms and free words, and how a record is tested against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index.h"

namespace pellor::keepd {

// A parsed query; every text in it is lower-cased already.
struct SearchQuery {
  std::optional<std::uint64_t> after;   // inclusive lower bound of the capture time
  std::optional<std::uint64_t> before;  // exclusive upper bound (the whole before: day included)
  std::vector<std::string> from_terms;
  std::vector<std::string> to_terms;
  std::vector<std::string> subject_terms;
  std::vector<std::string> id_terms;
  std::vector<std::string> case_terms;
  std::vector<std::string> text_terms;  // text: and body:
  std::vector<std::string> free_words;
};

// Splits at Unicode white space, lower-cases each word (full mapping, final
// sigma included) and sorts the words by prefix. Never fails: an invalid
// after:/before: date removes that bound.
SearchQuery parse_search_query(std::string_view text);

// Every structured term, both date bounds and every free word; text terms are
// not looked at here.
bool match_catalog_record(const SearchQuery& query, const CatalogRecord& record);

// The digests of fulltext.tsv content whose token set holds every term
// exactly. A later line for a digest replaces the earlier one.
std::unordered_set<std::string> find_text_matching_digests(std::string_view fulltext,
                                                           const std::vector<std::string>& terms);

}  // namespace pellor::keepd
