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
// order. A missing file reads as empty; one that exists but cannot be read (the
// catalog, or fulltext.tsv for text terms) is the error, naming the file.
[[nodiscard]] Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query,
                                                          std::uint64_t limit);

}  // namespace pellor::keepd
