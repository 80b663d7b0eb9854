#include "search_query.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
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

// Where `term` first occurs in `text` from byte `from` on, or null.
const char* find_bytes(std::string_view text, size_t from, std::string_view term) {
  if (term.empty()) return text.data() + from;  // an empty term occurs everywhere
  if (text.size() - from < term.size()) return nullptr;
  return pellor::find_bytes(text.data() + from, text.size() - from, term.data(), term.size());
}

// Whether `term` is one of the pieces of `tokens` split at every single blank.
bool holds_token(std::string_view tokens, std::string_view term) {
  size_t from = 0;
  while (from <= tokens.size()) {
    const char* at = find_bytes(tokens, from, term);
    if (!at) return false;
    size_t pos = static_cast<size_t>(at - tokens.data());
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

// The root locale's full lower-case mapping works character by character except for
// the final-sigma rule, so ASCII is lowered here and each run of other characters
// separately; text holding a capital sigma goes to the full mapping whole.
void RecordMatcher::lower(std::string_view text, std::string& out) {
  out.clear();
  size_t i = 0, n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c));
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
    std::string_view run = text.substr(i, j - i);
    if (run.find("\u03a3") != std::string_view::npos) {
      out = unicode_lower(text);
      return;
    }
    out += lower_run(run);
    i = j;
  }
}

const std::string& RecordMatcher::lower_run(std::string_view run) {
  if (auto it = runs_.find(run); it != runs_.end()) return it->second;
  if (runs_.size() >= 4096) runs_.clear();  // bounds the memory of a long search
  return runs_.emplace(std::string(run), unicode_lower(run)).first->second;
}

std::optional<LinePrefilter> LinePrefilter::for_query(const SearchQuery& q) {
  std::string_view best;
  for (const auto* terms : {&q.from_terms, &q.to_terms, &q.subject_terms, &q.id_terms, &q.case_terms, &q.free_words})
    for (const auto& t : *terms) {
      const bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii && t.size() > best.size()) best = t;
    }
  if (best.empty()) return std::nullopt;
  return LinePrefilter(best);
}

LinePrefilter::LinePrefilter(std::string_view term)
    : probe_(term, true),
      // Only two characters outside ASCII lower-case into it: KELVIN SIGN into "k", and
      // I WITH DOT ABOVE into "i" and a combining dot, so it can give only a term's last "i".
      needs_kelvin_(term.find('k') != std::string_view::npos),
      needs_dotted_i_(term.ends_with('i')) {}

void LinePrefilter::candidates(std::string_view block, const std::function<void(std::string_view)>& visit) {
  if ((needs_kelvin_ && block.find("\xE2\x84\xAA") != std::string_view::npos) ||
      (needs_dotted_i_ && block.find("\xC4\xB0") != std::string_view::npos)) {
    visit(block);
    return;
  }
  size_t pos = 0;
  while (pos < block.size()) {
    const char* at = probe_.find(block.data() + pos, block.size() - pos);
    if (!at) return;
    const size_t hit = static_cast<size_t>(at - block.data());
    const char* lf_before = find_last_byte(block.data() + pos, '\n', hit - pos);
    const size_t start = lf_before ? static_cast<size_t>(lf_before - block.data()) + 1 : pos;
    const size_t lf = block.find('\n', hit);
    const size_t end = lf == std::string_view::npos ? block.size() : lf + 1;
    visit(block.substr(start, end - start));
    pos = end;
  }
}

bool RecordMatcher::matches(const CatalogLine& r) {
  const SearchQuery& q = query_;
  if (q.after && r.captured < *q.after) return false;
  if (q.before && r.captured >= *q.before) return false;
  // Only the fields that some term looks at are lower-cased.
  if (!q.id_terms.empty()) {
    lower(r.message_id, other_);
    if (!contains_all(other_, q.id_terms)) return false;
  }
  if (!q.case_terms.empty()) {
    lower(r.case_id, other_);
    if (!contains_all(other_, q.case_terms)) return false;
  }
  bool words = !q.free_words.empty();
  from_.clear();
  to_.clear();
  subject_.clear();
  if (words || !q.from_terms.empty()) lower(r.from, from_);
  if (!contains_all(from_, q.from_terms)) return false;
  if (words || !q.to_terms.empty()) lower(r.to, to_);
  if (!contains_all(to_, q.to_terms)) return false;
  if (words || !q.subject_terms.empty()) lower(r.subject, subject_);
  if (!contains_all(subject_, q.subject_terms)) return false;
  for (const auto& w : q.free_words) {
    if (from_.find(w) == std::string::npos && to_.find(w) == std::string::npos &&
        subject_.find(w) == std::string::npos)
      return false;
  }
  return true;
}

size_t DigestFilter::hash(std::string_view s) {
  // Eight bytes at a time; the bytes of a digest are spread well enough already.
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

namespace {
std::string_view longest(const std::vector<std::string>& terms) {
  std::string_view out;
  for (const auto& t : terms)
    if (t.size() > out.size()) out = t;
  return out;
}
}  // namespace

TextMatcher::TextMatcher(const std::vector<std::string>& terms) : terms_(terms), probe_(longest(terms)) {}

void TextMatcher::add_line(std::string_view line, bool ended_by_lf) {
  // One CR before the LF belongs to the line end; a last line without LF keeps it.
  if (ended_by_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return;
  std::string_view tokens = line.substr(tab + 1);
  bool all = true;
  for (const auto& t : terms_) {
    if (!holds_token(tokens, t)) {
      all = false;
      break;
    }
  }
  std::string_view digest = line.substr(0, tab);
  // The last line of a digest decides, so a non-matching later line undoes an earlier match.
  if (all) {
    seen_.add(digest);
    key_.assign(digest);
    matching_.insert(key_);
  } else {
    forget(digest);
  }
}

void TextMatcher::forget(std::string_view digest) {
  if (matching_.empty() || !seen_.may_hold(digest)) return;
  key_.assign(digest);
  matching_.erase(key_);
}

void TextMatcher::forget_lines(std::string_view lines) {
  size_t pos = 0;
  while (pos < lines.size() && !matching_.empty()) {
    size_t lf = lines.find('\n', pos);
    std::string_view line = lines.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? lines.size() : lf + 1;
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos) forget(line.substr(0, tab));
  }
}

void TextMatcher::add_block(std::string_view lines) {
  // Only a line holding the probe's bytes can match. The lines between two such
  // lines are looked at only to undo an earlier match of their digest.
  size_t pos = 0;
  while (pos < lines.size()) {
    const char* at = probe_.find(lines.data() + pos, lines.size() - pos);
    size_t hit = at ? static_cast<size_t>(at - lines.data()) : lines.size();
    size_t start = pos;
    if (hit > pos) {
      const char* lf = find_last_byte(lines.data() + pos, '\n', hit - pos);
      if (lf) start = static_cast<size_t>(lf - lines.data()) + 1;
    }
    if (!matching_.empty()) forget_lines(lines.substr(pos, start - pos));
    if (!at) return;
    size_t lf = lines.find('\n', hit);
    size_t end = lf == std::string_view::npos ? lines.size() : lf;
    add_line(lines.substr(start, end - start), lf != std::string_view::npos);
    pos = lf == std::string_view::npos ? lines.size() : lf + 1;
  }
}

}  // namespace pellor::keepd
