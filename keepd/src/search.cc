#include "search.h"

#include <algorithm>

#include "platform/fs.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Any failure to read fulltext.tsv (missing, unreadable, not UTF-8) gives an
// empty token index: text terms then match nothing, silently.
std::unordered_set<std::string> load_text_matches(const std::string& path, const std::vector<std::string>& terms) {
  TextMatcher matcher(terms);
  if (!for_each_line_block(path, [&](std::string_view block) { matcher.add_block(block); })) return {};
  return matcher.take();
}

// The hits of one search in catalog order, cut to the newest `limit` now and then
// so a broad query with a small limit holds little: a stable sort of the kept hits
// (already in order) followed by later catalog lines gives the same first `limit`
// as one stable sort of everything at the end.
class HitCollector {
 public:
  explicit HitCollector(std::uint64_t limit) : limit_(limit) {}

  void add(std::string_view digest, std::string_view from, std::string_view to, std::string_view subject,
           std::uint64_t captured) {
    ++matched_;
    if (limit_ == 0) return;
    hits_.push_back(SearchHit{std::string(digest), std::string(from), std::string(to), std::string(subject), captured});
    if (hits_.size() >= 2 * limit_ && hits_.size() >= kCompactFrom) cut();
  }

  std::uint64_t matched() const { return matched_; }

  std::vector<SearchHit> take() {
    cut();
    return std::move(hits_);
  }

 private:
  static constexpr size_t kCompactFrom = 4096;

  void cut() {
    // Stable: records captured at the same second keep their catalog order.
    std::stable_sort(hits_.begin(), hits_.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.captured > b.captured; });
    if (hits_.size() > limit_) hits_.resize(static_cast<size_t>(limit_));
  }

  std::uint64_t limit_;
  std::uint64_t matched_ = 0;
  std::vector<SearchHit> hits_;
};

}  // namespace

Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query_text,
                                            std::uint64_t limit, std::uint64_t* matched) {
  SearchQuery query = parse_search_query(query_text);
  bool text = !query.text_terms.empty();
  std::unordered_set<std::string> text_digests;
  if (text) text_digests = load_text_matches(index.fulltext, query.text_terms);
  // The catalog is streamed, never held: only the records that match are kept.
  RecordMatcher matcher(query);
  HitCollector hits(limit);
  DigestFilter filter;
  for (const auto& d : text_digests) filter.add(d);
  std::string key;
  const std::function<void(const CatalogLine&)> visit = [&](const CatalogLine& r) {
    if (text) {
      if (text_digests.empty() || !filter.may_hold(r.digest)) return;
      key.assign(r.digest);
      if (!text_digests.contains(key)) return;
    }
    if (matcher.matches(r)) hits.add(r.digest, r.from, r.to, r.subject, r.captured);
  };
  std::optional<LinePrefilter> prefilter = LinePrefilter::for_query(query);
  const std::function<void(std::string_view)> visit_lines = [&](std::string_view lines) {
    for_each_catalog_record_in(lines, visit);
  };
  auto read = for_each_line_block(index.catalog, [&](std::string_view block) {
    if (text && text_digests.empty()) return;
    if (prefilter) {
      prefilter->candidates(block, visit_lines);
    } else {
      for_each_catalog_record_in(block, visit);
    }
  });
  if (!read && !read.error().is_not_found()) return fail(read.error());
  if (matched) *matched = hits.matched();
  return hits.take();
}

std::vector<std::string> search_query_warnings(std::string_view query_text) {
  std::vector<std::string> out;
  for (const auto& term : parse_search_query(query_text).text_terms) {
    if (std::none_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    out.push_back("text term \"" + term +
                  "\" holds letters outside ASCII; full-text tokens are ASCII only, so it cannot match");
  }
  return out;
}

std::string cut_list_line(std::size_t shown, std::uint64_t matched, std::string_view query) {
  if (matched <= shown) return {};
  return std::to_string(shown) + " of " + std::to_string(matched) + " hit(s) for " + std::string(query) +
         " shown, the newest first; narrow the query to see the others (export takes them all)";
}

}  // namespace pellor::keepd
