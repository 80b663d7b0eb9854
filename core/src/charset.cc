// ICU converters stay inside this file.
#include "charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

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

enum class Kind { Utf8, Windows1252, Icu };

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

}  // namespace

struct CharsetDecoder::Cache {
  std::string label;  // lower case, as last asked for
  Kind kind = Kind::Utf8;
  Converter source;
  Converter utf8;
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

std::string CharsetDecoder::decode(std::string_view charset, std::string_view bytes) {
  Cache& c = *cache_;
  // A language tag after "*" (as in "utf-8*en") does not change the bytes.
  charset = trim_white_space(charset.substr(0, charset.find('*')));
  std::string label = ascii_lower(charset);
  if (label != c.label) {
    c.label = label;
    c.source.reset();
    c.kind = Kind::Utf8;
    bool is_1252 = false;
    for (auto l : kWindows1252Labels) is_1252 = is_1252 || l == label;
    if (is_1252) {
      c.kind = Kind::Windows1252;
    } else if (!label.empty() && label.size() <= kMaxLabel && label.find('\0') == std::string::npos) {
      UErrorCode err = U_ZERO_ERROR;
      Converter conv(ucnv_open(label.c_str(), &err));
      if (U_SUCCESS(err) && conv && std::strcmp(ucnv_getName(conv.get(), &err), "UTF-8") != 0) {
        ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
        if (U_SUCCESS(err)) {
          c.source = std::move(conv);
          c.kind = Kind::Icu;
        }
      }
    }
  }
  if (c.kind == Kind::Windows1252) return decode_windows_1252(bytes);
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
  return out;
}

}  // namespace pellor
