/*
 * Checks parse_message_meta, decode_encoded_words and decode_windows_1252 with table-driven cases.
 * Most tests build raw record bytes, often a provenance block from the local helper followed by a
 * message, parse them, and compare the resulting MessageMeta or decoded text with the expected
 * value. The cases fix where the header block ends, how folded lines join and how names are
 * normalised. They also fix which source wins for sender, recipients and case, the number rules
 * for the captured time, and how encoded words in many character sets decode and join across
 * adjacent words.
 */
#include "meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset.h"

namespace pellor {
namespace {

// The provenance lines a capture writes, ahead of the message.
std::string provenance(const std::string& from, const std::string& to, const std::string& case_id = "") {
  // Writes the lines in a fixed order: envelope sender, envelope recipients, a recipient count of
  // 1, the optional case line, then captured time 1700000000, each ended by CRLF. The recipient
  // string is used verbatim, so callers pass several addresses as one comma-separated string.
  std::string s = "X-Journal-Envelope-From: " + from + "\r\nX-Journal-Envelope-To: " + to +
                  "\r\nX-Journal-Recipient-Count: 1\r\n";
  // Leaving the case line out lets the message's own X-Journal-Case show through, which is why the
  // first ReadsRecordFields case expects "theirs".
  if (!case_id.empty()) s += "X-Journal-Case: " + case_id + "\r\n";
  return s + "X-Journal-Captured: 1700000000\r\n";
}

// Each case compares the whole MessageMeta, so every field must match, not only the one the case
// is about; fields left empty or zero in an expectation must come out empty or zero.
TEST(MetaTest, ReadsRecordFields) {
  struct Case {
    std::string name;
    std::string bytes;
    MessageMeta want;  // size is filled in from the bytes
  };
  // The message repeats envelope lines and, after its blank line, a second From and Subject. The
  // expectations show that the provenance block's envelope values win over the in-message copies,
  // and that lines after the blank line are not read.
  const std::string message =
      "From: \"Ann Lee\" <ann@example.com>\r\nTo: bob@example.com\r\nCc: carl@example.com, bob@example.com\r\n"
      "Subject: Hello\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m1@example.com>\r\n"
      "X-Journal-Envelope-From: evil@example.com\r\nX-Journal-Envelope-To: evil@example.com\r\n"
      "X-Journal-Case: theirs\r\n\r\nFrom: body@example.com\r\nSubject: body\r\n";
  const Case cases[] = {
      {"capture record",
       provenance("bounce@example.com", "x@example.com, Y@example.com, y@example.com") + message,
       {"", "bounce@example.com", {"x@example.com", "Y@example.com", "y@example.com"}, "Hello",
        "Mon, 1 Jan 2024 10:00:00 +0000", "<m1@example.com>", "theirs", "", 1700000000, 0}},
      {"null sender and case configured",
       provenance("<>", "x@example.com", "CASE-7") + message,
       {"", "\"Ann Lee\" <ann@example.com>", {"x@example.com"}, "Hello", "Mon, 1 Jan 2024 10:00:00 +0000",
        "<m1@example.com>", "CASE-7", "", 1700000000, 0}},
      {"envelope without addresses falls back to To then Cc",
       "X-Journal-Envelope-From:\r\nX-Journal-Envelope-To: nobody\r\nTo: b@x.org, a@x.org\r\nCc: a@x.org, c@x.org\r\n"
       "From: f@x.org\r\nTo: late@x.org\r\n",
       {"", "f@x.org", {"b@x.org", "a@x.org", "c@x.org"}, "", "", "", "", "", 0, 0}},
      {"empty From wins over a later one",
       "From:\nFrom: b@x.org\n", {"", "", {}, "", "", "", "", "", 0, 0}},
      {"LF LF ends the header block", "Subject: a\n\nDate: d\n", {"", "", {}, "a", "", "", "", "", 0, 0}},
      {"LF CR LF does not end it",
       "Subject: a\n\r\nDate: d\n", {"", "", {}, "a", "d", "", "", "", 0, 0}},
      {"no blank line: body lines count", "Subject: a\r\nbody: b\r\nDate: d",
       {"", "", {}, "a", "d", "", "", "", 0, 0}},
      {"folded lines join with one blank",
       "Subject: Hello\r\n\tworld: yes\r\n   \r\nDate: x\r\n  y \r\n",
       {"", "", {}, "Hello world: yes ", "x y", "", "", "", 0, 0}},
      {"continuation of an unread field goes nowhere",
       "X-Other: a\r\n Subject: no\r\nSubject: yes\r\n", {"", "", {}, "yes", "", "", "", "", 0, 0}},
      {"leading blank line before any field is a field",
       " Subject : a \r\n", {"", "", {}, "a", "", "", "", "", 0, 0}},
      {"names are trimmed and lower-cased, values kept",
       "  MESSAGE-id\t:  <A@B>  \r\nX-JOURNAL-retention:  Buch \r\n",
       {"", "", {}, "", "", "<A@B>", "", "buch", 0, 0}},
      {"invalid UTF-8 reads as U+FFFD per maximal subpart",
       "Subject: a\xff\xe2\x82z\xf0\x9f\r\nD\xffte: x\r\n",
       {"", "", {}, "a\uFFFD\uFFFDz\uFFFD", "", "", "", "", 0, 0}},
      {"encoded subject", "Subject: =?utf-8?q?=C3=A4?=\r\n", {"", "", {}, "\u00e4", "", "", "", "", 0, 0}},
      {"one byte", "x", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    MessageMeta want = c.want;
    // Size counts every input byte, provenance and body included; for example, the "one byte" case
    // gets size 1, and the "empty" case gets 0.
    want.size = c.bytes.size();
    EXPECT_EQ(parse_message_meta(c.bytes), want) << c.name;
  }
}

// The message's own first lines, however malformed, never change what the
// provenance lines say; a folded first line is the message's own.
TEST(MetaTest, MessageLinesNeverExtendProvenance) {
  // Each message is appended to a full provenance block, and every provenance-derived field must
  // come out the same however the message's first lines look.
  struct Case {
    std::string name;
    std::string message;
    std::string from;  // for a "<>" envelope sender
  };
  const Case cases[] = {
      {"folded first line", " From: x@example.com\r\nSubject: hi\r\n\r\nbody\r\n", "x@example.com"},
      {"folded first line with a TAB", "\tvolume 7\r\nSubject: hi\r\n", ""},
      {"colon-less first line, then a folded one", "Digest of the list\r\n\tvolume 7\r\nSubject: hi\r\n", ""},
      {"blank-only first line", "   \r\nSubject: hi\r\n\r\n", ""},
      {"folded line after a blank-only one", "  \r\n 99\r\nSubject: hi\r\n", ""},
      {"LF line ends", " From: x@example.com\nSubject: hi\n\nbody\n", "x@example.com"},
  };
  for (const auto& c : cases) {
    // Running each message without and with a case line shows that the optional line does not move
    // where the provenance block ends.
    for (const std::string case_id : {"", "CASE-7"}) {
      const MessageMeta meta = parse_message_meta(provenance("a@example.com", "b@example.com, c@example.com", case_id) +
                                                  c.message);
      // Had the message's folded first line been appended to X-Journal-Captured, the joined value
      // would contain a blank and read as 0.
      EXPECT_EQ(meta.captured, 1700000000u) << c.name;
      EXPECT_EQ(meta.case_id, case_id) << c.name;
      EXPECT_EQ(meta.from, "a@example.com") << c.name;
      EXPECT_EQ(meta.to, (std::vector<std::string>{"b@example.com", "c@example.com"})) << c.name;
      EXPECT_EQ(meta.subject, "hi") << c.name;
      // With a null envelope sender, From comes from the message, so this checks how its first
      // line was read.
      EXPECT_EQ(parse_message_meta(provenance("<>", "b@example.com") + c.message).from, c.from) << c.name;
    }
  }
  // A record that does not start with provenance lines is one plain header block.
  EXPECT_EQ(parse_message_meta("Subject: a\r\nX-Journal-Captured: 5\r\n 6\r\n").captured, 0u);
  // In the line above, Subject comes first, so the record is one plain block: " 6" folds into
  // Captured, giving "5 6", which reads as 0. Here the record starts with a provenance line, so "
  // 6" is the message's own, and the value stays 5.
  EXPECT_EQ(parse_message_meta("X-Journal-Captured: 5\r\n 6\r\n").captured, 5u);
}

// A value may have surrounding blanks and one leading '+', then decimal digits up to the uint64
// maximum. A '-' sign, an inner blank, an empty value, a bare or doubled '+', 18446744073709551616
// (one past the maximum) or a hex prefix all give 0.
TEST(MetaTest, CapturedIsZeroUnlessADecimalNumber) {
  struct Case {
    std::string value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"17", 17}, {"+17", 17}, {"  17  ", 17}, {"18446744073709551615", 18446744073709551615u},
      {"-5", 0}, {"17 00", 0}, {"", 0}, {"+", 0}, {"++1", 0}, {"18446744073709551616", 0}, {"0x10", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_message_meta("X-Journal-Captured:" + c.value + "\r\n").captured, c.want) << c.value;
}

// The charset name and the encoding letter are case-insensitive. In Q, '_' becomes a blank and an
// '=' without two hex digits stays literal. In B, blanks inside the text are skipped, a TAB leaves
// the whole word as written, and a trailing incomplete group such as "Z" is dropped. Unterminated
// words, nested "=?" starts, and an unknown, empty or two-letter encoding are copied unchanged.
// Invalid UTF-8 gives one U+FFFD per maximal subpart, and blanks between two encoded words are
// removed.
TEST(MetaTest, DecodesEncodedWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "us-ascii" maps byte 0x80 to U+20AC, while windows-1252 maps 0x81 to U+0081. A "*en" language
  // suffix after the charset is ignored. An unknown charset name decodes as UTF-8, so =C3=A4 gives
  // U+00E4 and a lone =E4 gives U+FFFD. Shift_JIS and UTF-16BE likewise turn an undecodable
  // trailing byte into U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"=?UTF-8?Q?=C3=A4?=", "\u00e4"},
      {"=?utf-8?q?a_b=XYc=4?=", "a b=XYc=4"},
      {"=?utf-8?B?w6Q=?=", "\u00e4"},
      {"=?utf-8?b?w6 Q?=", "\u00e4"},
      {"=?utf-8?B?YWJj?= and =?utf-8?B?YQ?=", "abc and a"},
      {"=?utf-8?B?YWJjZ?=", "abc"},
      {"=?utf-8?B?YW\tJj?=", "=?utf-8?B?YW\tJj?="},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8??abc?=", "=?utf-8??abc?="},
      {"=?utf-8?QQ?abc?=", "=?utf-8?QQ?abc?="},
      {"=?", "=?"},
      {"=?utf-8?B?", "=?utf-8?B?"},
      {"=?utf-8?B?YWJj", "=?utf-8?B?YWJj"},
      {"a =?=?utf-8?Q?x?= b", "a =?=?utf-8?Q?x?= b"},
      {"a =?x =?utf-8?Q?y?=", "a =?x =?utf-8?Q?y?="},
      {"a =?x?=?utf-8?Q?y?=", "a =?x?=?utf-8?Q?y?="},
      {"=?utf-8?Q?\xff?=", "\uFFFD"},
      {"=?utf-8?Q?=FF=E2=82?=", "\uFFFD\uFFFD"},
      {"=?utf-8?Q?a?=  =?utf-8?Q?b?=", "ab"},
      // A broken word stays exactly as written, even when its letter or text
      // begins with "=".
      {"=?utf-8?X?=41?= tail", "=?utf-8?X?=41?= tail"},
      {"=?utf-8?=?x?= tail", "=?utf-8?=?x?= tail"},
      // The bytes are read in the character set the word names.
      {"=?ISO-8859-1?Q?R=E4chnung?=", "R\u00e4chnung"},
      {"=?latin1?q?=E4?=", "\u00e4"},
      {"=?us-ascii?Q?=80?=", "\u20ac"},
      {"=?windows-1252?Q?=81=9F?=", "\u0081\u0178"},
      {"=?iso-8859-15?Q?=A4?=", "\u20ac"},
      {"=?koi8-r?B?8NLJ18XU?=", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"=?utf-8*en?Q?=C3=A4?=", "\u00e4"},
      {"=?no-such-charset?Q?=C3=A4=E4?=", "\u00e4\uFFFD"},
      {"=?shift_jis?Q?=82=A0=FF?=", "\u3042\uFFFD"},
      {"=?utf-16be?Q?=00A=D8?=", "A\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_encoded_words(c.text), c.want) << c.text;
}

// Senders split a word or one character over adjacent words; such words
// decode together and the white space between them goes.
TEST(MetaTest, JoinsACharacterSplitAcrossEncodedWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Adjacent words that name the same charset (compared case-insensitively, ignoring a '*' suffix)
  // have their bytes decoded as one run, even across Q and B or a CRLF fold. So =E2=82 followed by
  // =AC yields U+20AC, and a UTF-16BE surrogate pair split over three words yields one emoji.
  // Bytes still incomplete at the end of a run become U+FFFD, as the extra =80 after the emoji
  // shows. A different charset, plain text in between, or a word that does not decode ends the
  // run, so a pending lead byte becomes its own U+FFFD.
  const Case cases[] = {
      {"=?utf-8?b?0LTQvtGB0YLQsNCy0LvQ?=\t=?utf-8?b?tdC90L4u?=", "\u0434\u043e\u0441\u0442\u0430\u0432\u043b"
                                                              "\u0435\u043d\u043e."},
      {"x =?UTF-8?Q?=E2=82?=  =?utf-8?q?=AC?= y", "x \u20ac y"},
      {"=?utf-8?Q?=F0?= =?utf-8?Q?=9F=98?=\t =?utf-8?Q?=80_ok?=", "\U0001F600 ok"},
      {"=?utf-8?Q?=F0?= =?utf-8?Q?=9F?= =?utf-8?Q?=98?= =?utf-8?Q?=80?= =?utf-8?Q?=80?=", "\U0001F600\uFFFD"},
      {"=?utf-16be?Q?=D8?= =?utf-16be?Q?=3D=DE?= =?utf-16be?Q?=00?=", "\U0001F600"},
      {"=?iso-2022-jp?Q?=1B$?= =?iso-2022-jp?Q?B$\"=1B(B?=", "\u3042"},
      {"=?utf-8?Q?=D0?==?utf-8?Q?=B5?=", "\u0435"},
      {"=?utf-8*ru?Q?=D0?= =?UTF-8?Q?=B5?=", "\u0435"},
      {"=?shift_jis?Q?=82=A0=82?= =?Shift_JIS?Q?=A2?=", "\u3042\u3044"},
      {"=?euc-kr?B?x9Gx?= =?euc-kr?B?uQ==?=", "\ud55c\uad6d"},
      {"=?gb2312?Q?=D6?=\t=?gb2312?Q?=D0=CE=C4?=", "\u4e2d\u6587"},
      {"=?utf-8?Q?a=D0?= =?utf-8?Q?b?=", "a\uFFFDb"},
      // A word split in two, and a character split over a Q and a B word.
      {"=?UTF-8?Q?Rechnungs?= =?UTF-8?Q?nummer?= 4711", "Rechnungsnummer 4711"},
      {"=?utf-8?Q?=D0?= =?utf-8?B?tQ==?=", "\u0435"},
      {"=?utf-8?B?0A==?=\r\n =?utf-8?Q?=B5?=", "\u0435"},
      {"=?utf-8?Q?a?= =?utf-8?Q?=B5?=", "a\uFFFD"},
      {"=?shift_jis?Q?=82=A0?= =?shift_jis?Q?=82=A2?=", "\u3042\u3044"},
      {"=?iso-8859-1?Q?=E4?= =?iso-8859-1?Q?=E4?=", "\u00e4\u00e4"},
      // Another character set: decoded apart, still without the blank.
      {"=?utf-8?Q?=D0?= =?iso-8859-1?Q?=B5?=", "\uFFFD\u00b5"},
      {"=?iso-8859-1?Q?Gr=FC?= =?utf-8?Q?=C3=9Fe?=", "Gr\u00fc\u00dfe"},
      // Text between the words stays, and so does a word that does not decode.
      {"=?utf-8?Q?=D0?= - =?utf-8?Q?=B5?=", "\uFFFD - \uFFFD"},
      {"=?utf-8?Q?a?= b =?utf-8?Q?c?=", "a b c"},
      {"=?utf-8?Q?=D0?= =?utf-8?X?y?= =?utf-8?Q?=B5?=", "\uFFFD =?utf-8?X?y?= \uFFFD"},
      {"plain =?utf-8?Q?a?=", "plain a"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_encoded_words(c.text), c.want) << c.text;
}

// Forms seen in real mail, each against the text its sender encoded: a
// search for the sender's words must find them.
TEST(MetaTest, RealMailWordsComeOutAsTheSenderEncodedThem) {
  // A pointer to member lets one table check the subject in some cases and From in others.
  struct Case {
    const char* form;
    std::string envelope_from;  // "<>": a null sender, so From is the sender
    std::string header;         // one header line of the message
    std::string MessageMeta::*field;
    std::string want;
  };
  // A byte-order mark at the start of each UTF-16 or UTF-32 word sets that word's byte order and
  // is not output. The three ISO-8859-16 spellings decode alike. With a "<>" or empty envelope
  // sender, the From header is decoded; a real envelope sender is returned as written, encoded
  // word and all.
  const Case cases[] = {
      // Each ISO-2022-JP word ends back in ASCII, as RFC 1468 asks.
      {"split ISO-2022-JP", "a@example.jp",
       "Subject: =?ISO-2022-JP?B?GyRCQEE1YT1xJE4bKEI=?=\r\n =?ISO-2022-JP?B?GyRCJCpDTiRpJDsbKEI=?=",
       &MessageMeta::subject, "\u8acb\u6c42\u66f8\u306e\u304a\u77e5\u3089\u305b"},
      {"split ISO-2022-JP, three words", "a@example.jp",
       "Subject: =?iso-2022-jp?B?GyRCQEE1YRsoQg==?= =?iso-2022-jp?B?GyRCPXEkThsoQg==?= "
       "=?iso-2022-jp?B?GyRCJCpDTiRpJDsbKEI=?=",
       &MessageMeta::subject, "\u8acb\u6c42\u66f8\u306e\u304a\u77e5\u3089\u305b"},
      {"UTF-16 words with a little-endian mark each", "a@example.de",
       "Subject: =?UTF-16?B?//5SAGUAYwBoAA==?= =?UTF-16?B?//5uAHUAbgBnAA==?=", &MessageMeta::subject, "Rechnung"},
      {"UTF-16BE words with a mark each", "a@example.de", "Subject: =?utf-16be?B?/v8ARwBy?= =?utf-16be?B?/v8A/ADfAGU=?=",
       &MessageMeta::subject, "Gr\u00fc\u00dfe"},
      {"UTF-32 word with a mark", "a@example.de", "Subject: =?UTF-32?B?//4AAGEAAABiAAAA?=", &MessageMeta::subject, "ab"},
      {"iso-8859-16", "a@example.ro", "Subject: =?iso-8859-16?B?RmFjdHVy4w==?=", &MessageMeta::subject,
       "Factur\u0103"},
      {"latin10", "a@example.ro", "Subject: =?latin10?Q?=AAtefan_=DEara?=", &MessageMeta::subject,
       "\u0218tefan \u021aara"},
      {"ISO_8859-16:2001", "a@example.ro", "Subject: =?ISO_8859-16:2001?Q?=A4_=E3?=", &MessageMeta::subject,
       "\u20ac \u0103"},
      {"null sender, B word", "<>", "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.de>", &MessageMeta::from,
       "J\u00fcrgen M\u00fcller <jm@example.de>"},
      {"null sender, split Q words", "<>", "From: =?iso-8859-1?Q?Fran=E7ois?=\r\n =?iso-8859-1?Q?_B=E9ranger?= <fb@example.fr>",
       &MessageMeta::from, "Fran\u00e7ois B\u00e9ranger <fb@example.fr>"},
      {"null sender, empty envelope", "", "From: =?utf-8?Q?Z=C3=BCrich_Post?= <p@example.ch>", &MessageMeta::from,
       "Z\u00fcrich Post <p@example.ch>"},
      {"envelope sender wins and stays as written", "=?utf-8?Q?x?=@example.de",
       "From: =?utf-8?Q?Z=C3=BCrich?= <p@example.ch>", &MessageMeta::from, "=?utf-8?Q?x?=@example.de"},
  };
  for (const auto& c : cases) {
    // Placing the header after provenance and before a blank line and body makes it the message's
    // own first line; the body is never read.
    const std::string record = provenance(c.envelope_from, "b@example.com") + c.header + "\r\n\r\nbody\r\n";
    EXPECT_EQ(parse_message_meta(record).*c.field, c.want) << c.form;
  }
}

// The first 128 output bytes must equal the input, so ASCII passes through. Byte 0x80 must give
// the three UTF-8 bytes of U+20AC at offset 128, and the output must end with U+00FF, the mapping
// of byte 0xFF.
TEST(MetaTest, Windows1252DecodesEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = decode_windows_1252(all);
  EXPECT_EQ(text.substr(0, 128), all.substr(0, 128));
  EXPECT_EQ(text.substr(128, 3), "\u20ac");
  EXPECT_EQ(text.substr(text.size() - 2), "\u00ff");
}

}  // namespace
}  // namespace pellor
