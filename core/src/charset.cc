// ICU converters stay inside this file.
#include "charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "text.h"

namespace pellor {
namespace {

constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",    "cp1252",     "cp819",          "csisolatin1", "ibm819",
    "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",      "iso_8859-1",  "iso_8859-1:1987",
    "l1",             "latin1",   "us-ascii",   "windows-1252",   "x-cp1252"};

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// ISO-8859-16 (Latin-10), which the converter library has no data for: its
// labels as registered, and the characters of 0xA0 to 0xFF (below, Latin-1).
constexpr std::array<std::string_view, 9> kIso885916Labels = {
    "csiso885916", "iso-8859-16", "iso-ir-226", "iso8859-16", "iso885916",
    "iso_8859-16", "iso_8859-16:2001", "l10",   "latin10"};

constexpr char16_t kIso885916High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

enum class Kind { Utf8, Windows1252, Iso885916, Icu };

// Charset labels from mail are short; anything long or odd is not worth a lookup.
constexpr size_t kMaxLabel = 64;

// Every unmapped or malformed input sequence reads as one U+FFFD, whatever
// substitute character the converter itself would use.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A language tag after "*" (as in "utf-8*en") does not change the bytes.
std::string label_of(std::string_view charset) {
  return ascii_lower(trim_white_space(charset.substr(0, charset.find('*'))));
}

// How a label reads; `conv` receives the converter when that is ICU's.
Kind resolve_label(const std::string& label, Converter& conv) {
  conv.reset();
  for (auto l : kWindows1252Labels)
    if (l == label) return Kind::Windows1252;
  for (auto l : kIso885916Labels)
    if (l == label) return Kind::Iso885916;
  if (label.empty() || label.size() > kMaxLabel || label.find('\0') != std::string::npos) return Kind::Utf8;
  UErrorCode err = U_ZERO_ERROR;
  Converter opened(ucnv_open(label.c_str(), &err));
  if (U_FAILURE(err) || !opened || std::strcmp(ucnv_getName(opened.get(), &err), "UTF-8") == 0) return Kind::Utf8;
  ucnv_setToUCallBack(opened.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return Kind::Utf8;
  conv = std::move(opened);
  return Kind::Icu;
}

std::string decode_iso_8859_16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso885916High[b - 0xA0]});
  }
  return out;
}

// Whether UTF-8 bytes end in a proper beginning of a well-formed sequence.
// A lead byte always starts a sequence, so the last three bytes tell.
bool utf8_ends_inside_character(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b0 = static_cast<unsigned char>(bytes[n - back]);
    if ((b0 & 0xC0) == 0x80) continue;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (back - 1 >= need) return false;
    for (size_t k = n - back + 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    return true;
  }
  return false;
}

}  // namespace

bool same_charset(std::string_view a, std::string_view b) { return label_of(a) == label_of(b); }

struct CharsetDecoder::Cache {
  std::string label;  // lower case, as last asked for
  Kind kind = Kind::Utf8;
  Converter source;
  UConverterType type = UCNV_UNSUPPORTED_CONVERTER;  // the converter's, for Kind::Icu
  Converter utf8;
  // The text fed to ends_inside_character so far.
  bool probe_resolved = false;
  std::string probe_as_written;
  std::string probe_label;
  Kind probe_kind = Kind::Utf8;
  Converter probe;
  char utf8_tail[3] = {};  // its last bytes, for UTF-8
  size_t utf8_tail_size = 0;
};

CharsetDecoder::CharsetDecoder() : cache_(std::make_unique<Cache>()) {
  cache_->label = "utf-8";
}
CharsetDecoder::~CharsetDecoder() = default;

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else if (b < 0xA0)
      append_utf8(out, kWindows1252High[b - 0x80]);
    else
      append_utf8(out, b);
  }
  return out;
}

namespace {

// The converter library's kinds whose words decode one by one.
bool is_word_by_word(UConverterType type) {
  switch (type) {
    case UCNV_ISO_2022:
    case UCNV_UTF16:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
    case UCNV_UTF32:
    case UCNV_UTF32_BigEndian:
    case UCNV_UTF32_LittleEndian:
      return true;
    default:
      return false;
  }
}

bool carries_byte_order_mark(UConverterType type) { return type != UCNV_ISO_2022 && is_word_by_word(type); }

}  // namespace

void CharsetDecoder::select(std::string_view charset) {
  Cache& c = *cache_;
  std::string label = label_of(charset);
  if (label == c.label) return;
  c.kind = resolve_label(label, c.source);
  c.label = std::move(label);
  c.type = c.kind == Kind::Icu ? ucnv_getType(c.source.get()) : UCNV_UNSUPPORTED_CONVERTER;
}

bool CharsetDecoder::decodes_word_by_word(std::string_view charset) {
  select(charset);
  return is_word_by_word(cache_->type);
}

std::string CharsetDecoder::decode(std::string_view charset, std::string_view bytes) {
  Cache& c = *cache_;
  select(charset);
  if (c.kind == Kind::Windows1252) return decode_windows_1252(bytes);
  if (c.kind == Kind::Iso885916) return decode_iso_8859_16(bytes);
  if (c.kind == Kind::Utf8) return decode_utf8_lossy(bytes);

  if (!c.utf8) {
    UErrorCode err = U_ZERO_ERROR;
    c.utf8.reset(ucnv_open("UTF-8", &err));
    if (U_FAILURE(err)) c.utf8.reset();
    if (!c.utf8) return decode_utf8_lossy(bytes);
  }
  ucnv_resetToUnicode(c.source.get());
  ucnv_resetFromUnicode(c.utf8.get());
  std::string out;
  char buffer[4096];
  UChar pivot[1024];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  const char* source = bytes.data();
  const char* source_end = source + bytes.size();
  bool reset = true;
  for (;;) {
    char* target = buffer;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(c.utf8.get(), c.source.get(), &target, buffer + sizeof buffer, &source, source_end,
                   pivot, &pivot_source, &pivot_target, pivot + 1024, reset, true, &err);
    reset = false;
    out.append(buffer, static_cast<size_t>(target - buffer));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return decode_utf8_lossy(bytes);
    break;
  }
  // The UTF-8 side substitutes lone surrogates; this keeps the promise regardless.
  if (!is_valid_utf8(out)) return decode_utf8_lossy(out);
  // At the start of a text U+FEFF is a byte-order mark, also where the label names the order.
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (carries_byte_order_mark(c.type) && out.starts_with(kMark)) out.erase(0, kMark.size());
  return out;
}

bool CharsetDecoder::ends_inside_character(std::string_view charset, std::string_view piece, bool first) {
  Cache& c = *cache_;
  if (first) {
    // Words of a header mostly repeat one label as written.
    if (!c.probe_resolved || charset != c.probe_as_written) {
      std::string label = label_of(charset);
      if (!c.probe_resolved || label != c.probe_label) c.probe_kind = resolve_label(label, c.probe);
      c.probe_label = std::move(label);
      c.probe_as_written = charset;
      c.probe_resolved = true;
    }
    if (c.probe) ucnv_resetToUnicode(c.probe.get());
  }
  if (c.probe_kind == Kind::Windows1252 || c.probe_kind == Kind::Iso885916) return false;
  if (c.probe_kind == Kind::Utf8) {
    // Only the last three bytes tell; they are kept while a text goes on.
    char last[6];
    size_t n = first || piece.size() >= 3 ? 0 : c.utf8_tail_size;
    std::memcpy(last, c.utf8_tail, n);
    const size_t take = std::min<size_t>(piece.size(), 3);
    std::memcpy(last + n, piece.data() + piece.size() - take, take);
    n += take;
    const size_t keep = std::min<size_t>(n, 3);
    std::memcpy(c.utf8_tail, last + n - keep, keep);
    c.utf8_tail_size = keep;
    return utf8_ends_inside_character(std::string_view(last, n));
  }
  // The converter keeps its state between pieces; a copy of it is flushed
  // to learn whether the text so far would end in a truncated character.
  UChar scratch[1024];
  const char* source = piece.data();
  const char* source_end = source + piece.size();
  for (;;) {
    UChar* target = scratch;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(c.probe.get(), &target, scratch + 1024, &source, source_end, nullptr, false, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return false;
    break;
  }
  UErrorCode err = U_ZERO_ERROR;
  Converter copy(ucnv_clone(c.probe.get(), &err));
  if (U_FAILURE(err) || !copy) return false;
  ucnv_setToUCallBack(copy.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return false;
  UChar* target = scratch;
  const char* none = source_end;
  ucnv_toUnicode(copy.get(), &target, scratch + 1024, &none, source_end, nullptr, true, &err);
  return err == U_TRUNCATED_CHAR_FOUND;
}

}  // namespace pellor
