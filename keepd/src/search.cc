#include "search.h"

#include <algorithm>

#include "platform/fs.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// A missing fulltext.tsv matches nothing; one that cannot be read is the search's
// error, as an empty result would let a hold miss what it was meant to keep.
Result<std::unordered_set<std::string>> load_text_matches(const std::string& path,
                                                          const std::vector<std::string>& terms) {
  TextMatcher matcher(terms);
  auto read = for_each_line_block(path, [&](std::string_view block) { matcher.add_block(block); });
  if (!read) {
    if (read.error().is_not_found()) return std::unordered_set<std::string>{};
    return fail(read.error());
  }
  return matcher.take();
}

// The newest `limit` hits of one search; of hits captured in the same second, the one
// listed first in the catalog comes first. Once `limit` are held they form a heap with
// the one that would be listed last on top, and a better hit takes over its strings, so
// a broad query with a small limit neither grows nor allocates per hit.
class HitCollector {
 public:
  explicit HitCollector(std::uint64_t limit) : limit_(limit) {}

  void add(std::string_view digest, std::string_view from, std::string_view to, std::string_view subject,
           std::uint64_t captured) {
    const std::uint64_t seq = matched_++;
    if (limit_ == 0) return;
    if (hits_.size() < limit_) {
      hits_.push_back(SearchHit{std::string(digest), std::string(from), std::string(to), std::string(subject), captured});
      seqs_.push_back(seq);
      heap_.push_back(hits_.size() - 1);
      if (hits_.size() == limit_) std::make_heap(heap_.begin(), heap_.end(), listed_before());
      return;
    }
    const size_t last = heap_.front();
    // A later line needs a newer time to be listed before a kept one.
    if (captured <= hits_[last].captured) return;
    std::pop_heap(heap_.begin(), heap_.end(), listed_before());
    SearchHit& h = hits_[last];
    h.digest.assign(digest);
    h.from.assign(from);
    h.to.assign(to);
    h.subject.assign(subject);
    h.captured = captured;
    seqs_[last] = seq;
    std::push_heap(heap_.begin(), heap_.end(), listed_before());
  }

  std::uint64_t matched() const { return matched_; }

  std::vector<SearchHit> take() {
    std::sort(heap_.begin(), heap_.end(), listed_before());
    std::vector<SearchHit> out;
    out.reserve(heap_.size());
    for (size_t i : heap_) out.push_back(std::move(hits_[i]));
    return out;
  }

 private:
  // Whether hit a is listed before hit b: newer, or as new and earlier in the catalog.
  struct ListedBefore {
    const HitCollector* c;
    bool operator()(size_t a, size_t b) const {
      const std::uint64_t ta = c->hits_[a].captured, tb = c->hits_[b].captured;
      return ta != tb ? ta > tb : c->seqs_[a] < c->seqs_[b];
    }
  };
  ListedBefore listed_before() const { return {this}; }

  std::uint64_t limit_;
  std::uint64_t matched_ = 0;
  std::vector<SearchHit> hits_;
  std::vector<std::uint64_t> seqs_;  // each hit's place among all matches
  std::vector<size_t> heap_;         // indices into hits_
};

}  // namespace

Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query_text,
                                            std::uint64_t limit, std::uint64_t* matched) {
  SearchQuery query = parse_search_query(query_text);
  bool text = !query.text_terms.empty();
  std::unordered_set<std::string> text_digests;
  if (text) {
    PELLOR_TRY(matched, load_text_matches(index.fulltext, query.text_terms));
    text_digests = std::move(matched);
  }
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
