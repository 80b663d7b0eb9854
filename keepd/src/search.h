// Searching the index and the output of the search command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "index.h"
#include "search_query.h"

namespace pellor::keepd {

// One result; texts exactly as the catalog holds them.
struct SearchHit {
  std::string digest;
  std::string from;
  std::string to;
  std::string subject;
  std::uint64_t captured = 0;
};

inline constexpr std::uint64_t kNoSearchLimit = UINT64_MAX;
inline constexpr std::uint64_t kSearchTextLimit = 50;
inline constexpr std::uint64_t kSearchJsonLimit = 500;

// Evaluates the query over the catalog (and fulltext.tsv when the query has
// text terms): at most `limit` hits, newest capture first, ties in catalog
// order. Fails only when the catalog exists but cannot be read; an unreadable
// fulltext.tsv just leaves text terms unmatched.
[[nodiscard]] Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query,
                                                          std::uint64_t limit);

// The filtering and ordering of search_index over records already loaded.
// `text_digests` is consulted only when the query has text terms.
std::vector<SearchHit> select_search_hits(const SearchQuery& query, std::vector<CatalogRecord> records,
                                          const std::unordered_set<std::string>& text_digests,
                                          std::uint64_t limit);

// At most n Unicode characters: longer text keeps its first n - 1 and gets "…".
std::string truncate_with_ellipsis(std::string_view text, size_t n);
// The first n Unicode characters (all of them when there are fewer).
std::string first_characters(std::string_view text, size_t n);

// "  <date time>  <from>  ->  <to>  |  <subject>  [<digest12>]\n"
std::string format_search_hit_line(const SearchHit& hit);
// {"id":…,"from":…,"to":…,"subject":…,"arrived":N,"date":…} without blanks.
std::string format_search_hit_json(const SearchHit& hit);

void print_search_results(const std::string& index_dir, std::string_view query, Console& console);
// Returns the exit status: 1 when the search failed, else 0.
int print_search_results_json(const std::string& index_dir, std::string_view query, Console& console);

}  // namespace pellor::keepd
