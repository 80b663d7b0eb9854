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
  auto text = fs::read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  return find_text_matching_digests(*text, terms);
}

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
  std::vector<CatalogRecord> kept;
  for (auto& r : records) {
    if (text && !text_digests.contains(r.digest)) continue;
    if (match_catalog_record(query, r)) kept.push_back(std::move(r));
  }
  // Stable: records captured at the same second keep their catalog order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const CatalogRecord& a, const CatalogRecord& b) { return a.captured > b.captured; });
  if (kept.size() > limit) kept.resize(static_cast<size_t>(limit));
  std::vector<SearchHit> hits;
  hits.reserve(kept.size());
  for (auto& r : kept)
    hits.push_back(SearchHit{std::move(r.digest), std::move(r.from), std::move(r.to), std::move(r.subject),
                             r.captured});
  return hits;
}

Result<std::vector<SearchHit>> search_index(const IndexFiles& index, std::string_view query_text,
                                            std::uint64_t limit) {
  SearchQuery query = parse_search_query(query_text);
  std::unordered_set<std::string> text_digests;
  if (!query.text_terms.empty()) text_digests = load_text_matches(index.fulltext, query.text_terms);
  PELLOR_TRY(records, load_catalog(index.catalog));
  return select_search_hits(query, std::move(records), text_digests, limit);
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
