#include "search.h"

#include <gtest/gtest.h>

#include "cli_output.h"

#include "dates.h"
#include "json.h"
#include "platform/fs.h"
#include "text.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

using Strings = std::vector<std::string>;

std::uint64_t day(const char* date) { return *parse_calendar_date(date); }

TEST(SearchQueryTest, WordsGoToTheirTerms) {
  struct Case {
    const char* query;
    Strings from, to, subject, id, kase, text, free;
  } cases[] = {
      {"FROM:Acme to:Buyer Subject:INVOICE", {"acme"}, {"buyer"}, {"invoice"}, {}, {}, {}, {}},
      {"id:<A@B> case:Case-1 text:Pay BODY:due", {}, {}, {}, {"<a@b>"}, {"case-1"}, {"pay", "due"}, {}},
      // Empty values are terms; a prefix counts only at the start and the first one decides.
      {"from: subject: to:from:x", {""}, {"from:x"}, {""}, {}, {}, {}, {}},
      {"from date:2026 a@b.example", {}, {}, {}, {}, {}, {}, {"from", "date:2026", "a@b.example"}},
      // Every Unicode white space separates; none gives an empty word.
      {" \t a\u00a0b\u3000\u2028c\r\n\u0085 ", {}, {}, {}, {}, {}, {}, {"a", "b", "c"}},
      // Full lower-casing: final sigma per word, one character becoming two.
      {"ΟΔΟΣ from:ΣΑΣ subject:\u0130X", {"σας"}, {}, {"i\u0307x"}, {}, {}, {}, {"οδος"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SearchQuery q = parse_search_query(c.query);
    EXPECT_EQ(q.from_terms, c.from);
    EXPECT_EQ(q.to_terms, c.to);
    EXPECT_EQ(q.subject_terms, c.subject);
    EXPECT_EQ(q.id_terms, c.id);
    EXPECT_EQ(q.case_terms, c.kase);
    EXPECT_EQ(q.text_terms, c.text);
    EXPECT_EQ(q.free_words, c.free);
    EXPECT_FALSE(q.after || q.before);
  }
}

TEST(SearchQueryTest, DateBounds) {
  const std::optional<std::uint64_t> none;
  struct Case {
    const char* query;
    std::optional<std::uint64_t> after, before;
  } cases[] = {
      {"after:2026-01-01 before:2026-01-31", day("2026-01-01"), day("2026-02-01")},
      {"AFTER:2026-1-1", day("2026-01-01"), none},
      {"after:2026-13-01", none, none},
      {"after:2026-01-01 after:x", none, none},  // a later invalid date removes the bound
      {"before:2026-01-01 before:", none, none},
      {"after:x after:2026-02-30", day("2026-03-02"), none},
      {"before:1969-12-31", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SearchQuery q = parse_search_query(c.query);
    EXPECT_EQ(q.after, c.after);
    EXPECT_EQ(q.before, c.before);
  }
}

CatalogRecord record(std::uint64_t captured) {
  CatalogRecord r;
  r.digest = "d1";
  r.from = "Billing ACME GmbH <billing@acme.example>";
  r.to = "buyer@shop.example,Ärger@Shop.example";
  r.subject = "Invoice ΟΔΟΣ 2026";
  r.message_id = "<MSG-1@acme.example>";
  r.case_id = "CASE-2026-001";
  r.captured = captured;
  return r;
}

bool matches(const SearchQuery& q, const CatalogRecord& r) {
  RecordMatcher matcher(q);
  return matcher.matches(
      CatalogLine{r.digest, r.from, r.to, r.subject, r.message_id, r.case_id, r.retention, r.captured});
}

std::unordered_set<std::string> text_matches(std::string_view fulltext, const Strings& terms) {
  TextMatcher matcher(terms);
  matcher.add_block(fulltext);
  return matcher.take();
}

// search_index over the records written as catalog.tsv; each of `text_digests`
// gets a fulltext.tsv line with the one token "x".
std::vector<SearchHit> search_records(std::string_view query, const std::vector<CatalogRecord>& records,
                                      const Strings& text_digests, std::uint64_t limit) {
  testing::TempFolder tmp;
  IndexFiles index{tmp / "catalog.tsv", tmp / "fulltext.tsv"};
  std::string catalog, fulltext;
  for (const auto& r : records)
    catalog += r.digest + "\t" + std::to_string(r.captured) + "\t1\t" + r.from + "\t" + r.to + "\t" + r.subject +
               "\tdate\t" + r.message_id + "\t" + r.case_id + "\t" + r.retention + "\n";
  for (const auto& d : text_digests) fulltext += d + "\tx\n";
  EXPECT_TRUE(fs::write_file(index.catalog, catalog));
  EXPECT_TRUE(fs::write_file(index.fulltext, fulltext));
  auto hits = search_index(index, query, limit);
  EXPECT_TRUE(hits) << hits.error().text;
  return hits ? std::move(*hits) : std::vector<SearchHit>{};
}

TEST(SearchMatchTest, RecordAgainstQuery) {
  const std::uint64_t jan1 = day("2026-01-01"), feb1 = day("2026-02-01");
  struct Case {
    const char* query;
    std::uint64_t captured;
    bool match;
  } cases[] = {
      {"from:acme", jan1, true},
      {"FROM:ACME", jan1, true},
      {"from:acme from:zeta", jan1, false},
      {"from:", jan1, true},
      {"to:buyer@shop.example,ärger", jan1, true},
      {"to:billing", jan1, false},
      {"subject:οδος", jan1, true},  // the field is lowered with final sigma too
      {"subject:οδοσ", jan1, false},
      {"id:msg-1@ case:2026-001", jan1, true},
      {"case:msg", jan1, false},
      {"invoice buyer gmbh", jan1, true},  // each free word in one of the three fields
      {"invoice msg-1", jan1, false},      // message_id is not searched by free words
      {"text:nothing", jan1, true},        // text terms are applied elsewhere
      {"after:2026-01-01 before:2026-01-31", jan1, true},
      {"after:2026-01-01 before:2026-01-31", feb1 - 1, true},
      {"after:2026-01-01 before:2026-01-31", feb1, false},
      {"after:2026-01-01 before:2026-01-31", jan1 - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(matches(parse_search_query(c.query), record(c.captured)), c.match);
  }
}

TEST(SearchMatchTest, TextTermsNeedWholeTokensOfTheLastLine) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    const char* fulltext;
    Strings terms;
    Set digests;
  } cases[] = {
      {"d1\tinvoice total\nd2\tinvoices\n", {"invoice"}, {"d1"}},
      {"d1\te mail\n", {"e-mail"}, {}},
      {"d1\tpay due\nd2\tpay\n", {"pay", "due"}, {"d1"}},
      // Empty pieces count: an empty token text, a doubled or a trailing blank.
      {"d1\t\nd2\tword\nd3\ta  b\nd4\tc \n", {""}, {"d1", "d3", "d4"}},
      {"d1\tinvoice\nd1\tother\n", {"invoice"}, {}},
      {"d1\tother\nd1\tinvoice", {"invoice"}, {"d1"}},
      {"d1\tinvoice\r\nno tab line\n\nd2\tx\tinvoice\n", {"invoice"}, {"d1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fulltext);
    EXPECT_EQ(text_matches(c.fulltext, c.terms), c.digests);
  }
}

TEST(SearchHitsTest, NewestFirstStableAndLimited) {
  std::vector<CatalogRecord> records;
  for (int i = 0; i < 60; ++i) {
    CatalogRecord r = record(1000 + i / 2);  // pairs share a capture time
    r.digest = "d" + std::to_string(i);
    records.push_back(r);
  }
  records[7].from = "someone else";
  const char* q = "from:acme";

  auto all = search_records(q, records, {}, kSearchJsonLimit);
  ASSERT_EQ(all.size(), 59u);
  EXPECT_EQ(all[0].digest, "d58");
  EXPECT_EQ(all[1].digest, "d59");
  EXPECT_EQ(all[58].digest, "d1");
  EXPECT_EQ(all[0].from, records[0].from);  // not lower-cased
  EXPECT_EQ(all[0].captured, 1029u);

  auto some = search_records(q, records, {}, kSearchTextLimit);
  ASSERT_EQ(some.size(), 50u);
  EXPECT_EQ(some[49].digest, all[49].digest);
  EXPECT_TRUE(search_records(q, records, {}, 0).empty());

  // With text terms only the text-matching digests count; a record without a
  // full-text line never matches.
  auto text = search_records("text:x", records, {"d3", "d7", "gone"}, kNoSearchLimit);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].digest, "d7");
  EXPECT_EQ(text[1].digest, "d3");
}

TEST(SearchMatchTest, LowerCasingOfMixedText) {
  // Fields mixing ASCII with other scripts, matched against the full lower case of
  // the whole field: capital sigma depends on its neighbours, even ASCII ones.
  const char* fields[] = {"AΣ", "AΣB", "ΟΔΟΣ Müller", "x ΣΑΣ, ΣΑΣ.", "\u0130stanbul KELVIN \u212a", "Ärger@Shop",
                          "Straße ÅSA Ørsted <A@B.example>", "ご注文 ABC の確認"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    CatalogRecord r = record(1);
    r.from = r.to = r.subject = field;
    SearchQuery q;
    q.from_terms = {unicode_lower(field)};
    q.to_terms = q.from_terms;
    q.free_words = q.from_terms;
    EXPECT_TRUE(matches(q, r));
  }
  EXPECT_TRUE(matches(parse_search_query("from:aς"), [] {
    CatalogRecord r = record(1);
    r.from = "AΣ";
    return r;
  }()));
}

// Enough matches that the hits are cut to the limit while the catalog is read: the
// result must be that of one stable sort of all matches.
TEST(SearchHitsTest, LimitWhileCollecting) {
  std::vector<CatalogRecord> records;
  for (int i = 0; i < 20000; ++i) {
    CatalogRecord r = record(static_cast<std::uint64_t>((i * 7919) % 613));
    r.digest = std::string("d").append(std::to_string(i));
    records.push_back(r);
  }
  std::vector<CatalogRecord> sorted = records;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CatalogRecord& a, const CatalogRecord& b) { return a.captured > b.captured; });
  for (std::uint64_t limit : {std::uint64_t{1}, kSearchTextLimit, kSearchJsonLimit, std::uint64_t{3000},
                              std::uint64_t{19999}, kNoSearchLimit}) {
    SCOPED_TRACE(limit);
    auto hits = search_records("from:acme", records, {}, limit);
    ASSERT_EQ(hits.size(), std::min<std::uint64_t>(limit, records.size()));
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].digest, sorted[i].digest) << i;
  }
}

// Index files of several read pieces: a match in a later piece, and a later line of a
// digest far behind its first one, which undoes or makes its match.
TEST(SearchIndexTest, IndexFilesLargerThanOneRead) {
  testing::TempFolder tmp;
  IndexFiles index{tmp / "catalog.tsv", tmp / "fulltext.tsv"};
  std::string catalog, fulltext;
  const std::string filler = " lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod";
  for (int i = 0; i < 30000; ++i) {
    std::string digest = "d" + std::to_string(i);
    catalog += digest + "\t" + std::to_string(i) + "\t1\tAcme\tt\ts\td\tm\tc\t\n";
    std::string tokens = "w" + std::to_string(i) + filler;
    if (i == 3 || i == 5 || i == 29000) tokens += " needle";
    fulltext += digest + "\t" + tokens + (i % 2 ? "\r\n" : "\n");
  }
  fulltext += "d3\tno longer\n";           // d3's last line lacks the word
  fulltext += "d7\tlate needle line\n";    // d7 gains it
  fulltext += "d29000\tneedle\r";          // last line, no LF: the CR stays part of the token
  ASSERT_TRUE(fs::write_file(index.catalog, catalog));
  ASSERT_TRUE(fs::write_file(index.fulltext, fulltext));

  auto hits = search_index(index, "text:needle from:acme", kNoSearchLimit);
  ASSERT_TRUE(hits) << hits.error().text;
  std::vector<std::string> digests;
  for (const auto& h : *hits) digests.push_back(h.digest);
  EXPECT_EQ(digests, (Strings{"d7", "d5"}));
}

// Lines without a term's bytes (in any ASCII case) are passed over unread; the two
// characters whose lower case is ASCII must still be found, and the text of a line
// decides, not where the term is in it.
TEST(SearchIndexTest, LinesPassedOverOnlyWhenTheyCannotMatch) {
  testing::TempFolder tmp;
  IndexFiles index{tmp / "catalog.tsv", tmp / "fulltext.tsv"};
  std::string catalog;
  auto line = [](int i, const std::string& from, const std::string& subject) {
    return "d" + std::to_string(i) + "\t" + std::to_string(i) + "\t1\t" + from + "\tt\t" + subject + "\td\tm\tc\t\n";
  };
  for (int i = 0; i < 40000; ++i) {
    if (i == 5) {
      catalog += line(i, "A@[`{Z xx", "s");  // the neighbours of the letters keep their case
    } else if (i == 10) {
      catalog += line(i, "Hans KOCH <h@x.example>", "s");
    } else if (i == 20000) {
      catalog += line(i, "\u212Aoch GmbH", "s");  // KELVIN SIGN, lower case "k"
    } else if (i == 15000) {
      catalog += line(i, "L\u0130NDA AG", "s");  // lower case "li", a combining dot, "nda ag"
    } else if (i == 25000) {
      catalog += line(i, "acme", "Koch");  // the word, but in another field
    } else if (i == 30000) {
      catalog += line(i, "Ko\u0308ch", "s");  // a combining mark between: no match
    } else if (i == 35000) {
      std::string l = line(i, "koch", "s");
      l.insert(l.size() - 1, "\r");
      catalog += l;
    } else {
      catalog += line(i, "Acme", "s");
    }
  }
  catalog += "d39999\t39999\t1\tKoCh\tt\ts\td\tm\tc";  // last line, no LF
  ASSERT_TRUE(fs::write_file(index.catalog, catalog));
  ASSERT_TRUE(fs::write_file(index.fulltext, ""));
  struct Case {
    const char* query;
    Strings digests;
  } cases[] = {
      {"from:koch", {"d39999", "d35000", "d20000", "d10"}},
      {"KOCH", {"d39999", "d35000", "d25000", "d20000", "d10"}},
      {"from:koch subject:s", {"d39999", "d35000", "d20000", "d10"}},
      {"from:acme subject:koch", {"d25000"}},
      {"from:ko\u0308ch", {"d30000"}},
      {"from:a@[`{z", {"d5"}},
      {"from:nobody", {}},
      {"from:li", {"d15000"}},
      {"from:lind", {}},
      {"from:nda", {"d15000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = search_index(index, c.query, kNoSearchLimit);
    ASSERT_TRUE(hits) << hits.error().text;
    Strings digests;
    for (const auto& h : *hits) digests.push_back(h.digest);
    EXPECT_EQ(digests, c.digests);
  }
}

TEST(SearchOutputTest, TruncateWithEllipsis) {
  std::string s50(50, 's'), s49(49, 's');
  struct Case {
    std::string text;
    size_t n;
    std::string expected;
  } cases[] = {
      {s50, 50, s50},
      {s50 + "x", 50, s49 + "…"},
      {"äöü", 3, "äöü"},
      {"äöüß", 3, "äö…"},
      {"", 30, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.n), c.expected) << c.text;
}

TEST(SearchOutputTest, HitLineAndJsonObject) {
  SearchHit hit{"abcde", "Ärger \"GmbH\"", "a@b,c@d", std::string(51, 'x'), day("2026-05-10") + 12 * 3600 + 59};
  EXPECT_EQ(format_search_hit_line(hit), "  2026-05-10 12:00 UTC  Ärger \"GmbH\"  ->  a@b,c@d  |  " +
                                             std::string(49, 'x') + "…  [abcde]\n");
  hit.digest = "0123456789abcdef";
  hit.subject = "q\"b\\t\tbell\x07";
  EXPECT_TRUE(format_search_hit_line(hit).ends_with("  [0123456789ab]\n"));
  EXPECT_EQ(format_search_hit_json(hit),
            "{\"id\":\"0123456789abcdef\",\"from\":\"Ärger \\\"GmbH\\\"\",\"to\":\"a@b,c@d\","
            "\"subject\":\"q\\\"b\\\\t\\tbell\\u0007\",\"arrived\":" +
                std::to_string(hit.captured) + ",\"date\":\"2026-05-10 12:00 UTC\"}");
}

TEST(JsonTest, EncodeString) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "\"\""},
      {"tab\tlf\ncr\r", "\"tab\\tlf\\ncr\\r\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {" /\x7f é€😀", "\" /\x7f é€😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_json_string(c.text), c.expected);
}

}  // namespace
}  // namespace pellor::keepd
