// The search language: prefixed terms and free words, and how a record is tested against them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bytes.h"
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

// Tests records against every structured term, both date bounds and every free
// word; text terms are not looked at here. The lower-cased fields go to buffers
// kept from one record to the next. The query must outlive the matcher.
class RecordMatcher {
 public:
  explicit RecordMatcher(const SearchQuery& query) : query_(query) {}
  bool matches(const CatalogLine& record);

 private:
  struct RunHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void lower(std::string_view text, std::string& out);
  const std::string& lower_run(std::string_view run);

  const SearchQuery& query_;
  std::string from_, to_, subject_, other_;
  // Lower case of the non-ASCII runs met so far (names and words recur from record to record).
  std::unordered_map<std::string, std::string, RunHash, std::equal_to<>> runs_;
};

// Passes over catalog lines that cannot match: a matching line holds each term of the
// query in its lower-cased fields, so its raw bytes hold the longest ASCII term in any
// ASCII case. Lower-casing takes only two characters to ASCII letters (KELVIN SIGN to
// "k", CAPITAL I WITH DOT ABOVE to "i" and a combining dot); a block holding one that
// could give part of the term is passed on whole.
class LinePrefilter {
 public:
  // None when the query has no ASCII term to look for (dates alone, only non-ASCII terms).
  static std::optional<LinePrefilter> for_query(const SearchQuery& query);

  // Hands on, in order, runs of whole lines of `block` (whole lines itself) that may match.
  void candidates(std::string_view block, const std::function<void(std::string_view)>& visit);

 private:
  explicit LinePrefilter(std::string_view term);
  ByteFinder probe_;  // blind to ASCII case
  bool needs_kelvin_;
  bool needs_dotted_i_;
};

// A quick "certainly not" in front of a set of digests: one bit per hash of each
// digest added, never cleared. A digest not added may still pass (rarely), so a
// pass must be confirmed in the set itself.
class DigestFilter {
 public:
  DigestFilter() : bits_(kWords, 0) {}
  void add(std::string_view digest) {
    size_t h = hash(digest);
    bits_[h / 64 % kWords] |= std::uint64_t{1} << (h % 64);
  }
  bool may_hold(std::string_view digest) const {
    size_t h = hash(digest);
    return (bits_[h / 64 % kWords] >> (h % 64)) & 1;
  }

 private:
  static constexpr size_t kWords = 1 << 14;  // 2^20 bits, 128 KiB: stays in the cache
  static size_t hash(std::string_view s);
  std::vector<std::uint64_t> bits_;
};

// The digests of fulltext.tsv content whose token set holds every term exactly,
// from content that arrives in blocks of whole lines, in file order. A later line
// for a digest replaces the earlier one.
class TextMatcher {
 public:
  explicit TextMatcher(const std::vector<std::string>& terms);
  void add_block(std::string_view lines);
  std::unordered_set<std::string> take() { return std::move(matching_); }

 private:
  void add_line(std::string_view line, bool ended_by_lf);
  void forget_lines(std::string_view lines);
  void forget(std::string_view digest);

  const std::vector<std::string>& terms_;
  ByteFinder probe_;  // the longest term: its bytes must occur in a matching line
  std::unordered_set<std::string> matching_;
  DigestFilter seen_;  // every digest ever added to matching_
  std::string key_;
};

}  // namespace pellor::keepd
