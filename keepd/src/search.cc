#include "search.h"

#include <algorithm>

#include "commands.h"
#include "dates.h"
#include "json.h"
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
    if (limit_ == 0) return;
    hits_.push_back(SearchHit{std::string(digest), std::string(from), std::string(to), std::string(subject), captured});
    if (hits_.size() >= 2 * limit_ && hits_.size() >= kCompactFrom) cut();
  }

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
  std::vector<SearchHit> hits_;
};

// Byte length of the first n characters of valid UTF-8 text.
size_t prefix_bytes(std::string_view text, size_t n, size_t& count) {
  size_t pos = 0;
  count = 0;
  while (pos < text.size() && count < n) {
    next_code_point(text, pos);
    ++count;
  }
  return pos;
}

}  // namespace

std::vector<SearchHit> select_search_hits(const SearchQuery& query, std::vector<CatalogRecord> records,
                                          const std::unordered_set<std::string>& text_digests,
                                          std::uint64_t limit) {
  bool text = !query.text_terms.empty();
  RecordMatcher matcher(query);
  HitCollector hits(limit);
  for (const auto& r : records) {
    if (text && !text_digests.contains(r.digest)) continue;
    CatalogLine line{r.digest, r.from, r.to, r.subject, r.message_id, r.case_id, r.retention, r.captured};
    if (matcher.matches(line)) hits.add(r.digest, r.from, r.to, r.subject, r.captured);
  }
  return hits.take();
}

Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query_text,
                                            std::uint64_t limit) {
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
  auto read = for_each_catalog_record(index.catalog, [&](const CatalogLine& r) {
    if (text) {
      if (text_digests.empty() || !filter.may_hold(r.digest)) return;
      key.assign(r.digest);
      if (!text_digests.contains(key)) return;
    }
    if (matcher.matches(r)) hits.add(r.digest, r.from, r.to, r.subject, r.captured);
  });
  if (!read) return fail(read.error());
  return hits.take();
}

std::string first_characters(std::string_view text, size_t n) {
  size_t count = 0;
  return std::string(text.substr(0, prefix_bytes(text, n, count)));
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  size_t count = 0;
  prefix_bytes(text, n + 1, count);
  if (count <= n) return std::string(text);
  if (n == 0) return {};
  std::string out = first_characters(text, n - 1);
  out += "\u2026";
  return out;
}

std::string format_search_hit_line(const SearchHit& hit) {
  return "  " + format_utc_date_time(hit.captured) + "  " + truncate_with_ellipsis(hit.from, 30) + "  ->  " +
         truncate_with_ellipsis(hit.to, 40) + "  |  " + truncate_with_ellipsis(hit.subject, 50) + "  [" +
         first_characters(hit.digest, 12) + "]\n";
}

std::string format_search_hit_json(const SearchHit& hit) {
  return "{\"id\":" + encode_json_string(hit.digest) + ",\"from\":" + encode_json_string(hit.from) +
         ",\"to\":" + encode_json_string(hit.to) + ",\"subject\":" + encode_json_string(hit.subject) +
         ",\"arrived\":" + std::to_string(hit.captured) +
         ",\"date\":" + encode_json_string(format_utc_date_time(hit.captured)) + "}";
}

void print_search_results(const std::string& index_dir, std::string_view query, Console& console) {
  IndexFiles index = open_index(index_dir, console);
  auto hits = search_index(index, query, kSearchTextLimit);
  if (!hits) {
    console.err("search failed: " + hits.error().text + "\n");
    return;
  }
  std::string out = std::to_string(hits->size()) + " hit(s) for " + std::string(query) + "\n";
  for (const auto& h : *hits) out += format_search_hit_line(h);
  console.out(out);
}

int print_search_results_json(const std::string& index_dir, std::string_view query, Console& console) {
  IndexFiles index = open_index(index_dir, console);
  auto hits = search_index(index, query, kSearchJsonLimit);
  if (!hits) {
    console.err("search failed: " + hits.error().text + "\n");
    return 1;
  }
  std::string out = "[";
  for (size_t i = 0; i < hits->size(); ++i) {
    if (i) out.push_back(',');
    out += format_search_hit_json((*hits)[i]);
  }
  out += "]\n";
  console.out(out);
  return 0;
}

int handle_search_command(const Config& config, const Words& words, Console& console) {
  bool json = has_flag(words, "--json");
  std::string query = join_words(words, 0, "--json");
  if (is_blank(query)) {
    console.err(kUsageSearch);
    return 2;
  }
  if (json) return print_search_results_json(config.index_dir, query, console);
  print_search_results(config.index_dir, query, console);
  return 0;
}

}  // namespace pellor::keepd
