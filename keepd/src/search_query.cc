#include "search_query.h"

#include "dates.h"
#include "text.h"

namespace pellor::keepd {
namespace {

struct Prefix {
  std::string_view text;
  std::vector<std::string> SearchQuery::*terms;  // null for the date bounds
};

// Tried in this order; the first that begins the word decides.
const Prefix kPrefixes[] = {
    {"from:", &SearchQuery::from_terms}, {"to:", &SearchQuery::to_terms},
    {"subject:", &SearchQuery::subject_terms}, {"id:", &SearchQuery::id_terms},
    {"case:", &SearchQuery::case_terms}, {"text:", &SearchQuery::text_terms},
    {"body:", &SearchQuery::text_terms}, {"after:", nullptr},
    {"before:", nullptr},
};

bool contains_all(std::string_view field, const std::vector<std::string>& terms) {
  for (const auto& t : terms)
    if (field.find(t) == std::string_view::npos) return false;
  return true;
}

// Whether `term` is one of the pieces of `tokens` split at every single blank.
bool holds_token(std::string_view tokens, std::string_view term) {
  size_t from = 0;
  while (from <= tokens.size()) {
    size_t pos = tokens.find(term, from);
    if (pos == std::string_view::npos) return false;
    size_t end = pos + term.size();
    if ((pos == 0 || tokens[pos - 1] == ' ') && (end == tokens.size() || tokens[end] == ' ')) return true;
    from = pos + 1;
  }
  return false;
}

}  // namespace

SearchQuery parse_search_query(std::string_view text) {
  SearchQuery q;
  for (std::string_view raw : split_white_space(text)) {
    std::string word = unicode_lower(raw);
    const Prefix* hit = nullptr;
    for (const auto& p : kPrefixes) {
      if (word.starts_with(p.text)) {
        hit = &p;
        break;
      }
    }
    if (!hit) {
      q.free_words.push_back(std::move(word));
      continue;
    }
    std::string value = word.substr(hit->text.size());
    if (hit->terms) {
      (q.*(hit->terms)).push_back(std::move(value));
    } else if (hit->text == "after:") {
      q.after = parse_calendar_date(value);
    } else {
      auto day = parse_calendar_date(value);
      // The exclusive bound is the end of that day; a day whose end does not
      // fit in 64 bits bounds nothing.
      if (day && *day <= UINT64_MAX - 86400)
        q.before = *day + 86400;
      else
        q.before.reset();
    }
  }
  return q;
}

bool match_catalog_record(const SearchQuery& q, const CatalogRecord& r) {
  if (q.after && r.captured < *q.after) return false;
  if (q.before && r.captured >= *q.before) return false;
  // Only the fields that some term looks at are lower-cased.
  if (!q.id_terms.empty() && !contains_all(unicode_lower(r.message_id), q.id_terms)) return false;
  if (!q.case_terms.empty() && !contains_all(unicode_lower(r.case_id), q.case_terms)) return false;
  bool words = !q.free_words.empty();
  std::string from, to, subject;
  if (words || !q.from_terms.empty()) from = unicode_lower(r.from);
  if (!contains_all(from, q.from_terms)) return false;
  if (words || !q.to_terms.empty()) to = unicode_lower(r.to);
  if (!contains_all(to, q.to_terms)) return false;
  if (words || !q.subject_terms.empty()) subject = unicode_lower(r.subject);
  if (!contains_all(subject, q.subject_terms)) return false;
  for (const auto& w : q.free_words) {
    if (from.find(w) == std::string::npos && to.find(w) == std::string::npos &&
        subject.find(w) == std::string::npos)
      return false;
  }
  return true;
}

std::unordered_set<std::string> find_text_matching_digests(std::string_view text,
                                                           const std::vector<std::string>& terms) {
  std::unordered_set<std::string> matching;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string digest(line.substr(0, tab));
    std::string_view tokens = line.substr(tab + 1);
    bool all = true;
    for (const auto& t : terms) {
      if (!holds_token(tokens, t)) {
        all = false;
        break;
      }
    }
    // The last line of a digest decides, so a non-matching later line undoes an earlier match.
    if (all)
      matching.insert(std::move(digest));
    else
      matching.erase(digest);
  }
  return matching;
}

}  // namespace pellor::keepd
