// Searching the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// fulltext.tsv just leaves text terms unmatched. `matched`, when given, gets
// the number of all matching records, also those beyond the limit.
[[nodiscard]] Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query,
                                                          std::uint64_t limit, std::uint64_t* matched = nullptr);

// One text per query term that can never match: text: and body: terms with
// letters outside ASCII (full-text tokens are ASCII only).
std::vector<std::string> search_query_warnings(std::string_view query);

// "<shown> of <matched> hit(s) for <query> ..." when the list was cut, else empty.
std::string cut_list_line(std::size_t shown, std::uint64_t matched, std::string_view query);

}  // namespace pellor::keepd
