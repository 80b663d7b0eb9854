// Header parsing on a typical message and on hostile inputs. The hostile
// cases run at growing sizes with a fitted complexity, so a quadratic
// path shows up as a bad fit rather than as a slow test.
#include <benchmark/benchmark.h>

#include <string>

#include "address.h"
#include "envelope.h"
#include "meta.h"

namespace {

std::string typical_message() {
  std::string m =
      "X-Journal-Envelope-From: anna@example.org\r\nX-Journal-Envelope-To: ben@example.com, carla@example.com\r\n"
      "X-Journal-Recipient-Count: 2\r\nX-Journal-Captured: 1700000000\r\n"
      "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n\tby mail.example.com; Mon, 1 Jan 2024\r\n"
      "From: Anna Example <anna@example.org>\r\nTo: Ben <ben@example.com>, carla@example.com\r\n"
      "Subject: =?UTF-8?Q?Quartalsabschluss_f=C3=BCr_Q4?=\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <q4@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < 30 * 1024) m += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
  return m;
}

void BM_ParseTypicalMessage(benchmark::State& state) {
  const std::string m = typical_message();
  for (auto _ : state) benchmark::DoNotOptimize(pellor::parse_message_meta(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ParseTypicalMessage);

void BM_ExtractAddressesLongHeader(benchmark::State& state) {
  std::string header;
  for (int i = 0; i < 2000; ++i) header += "\"Person " + std::to_string(i) + "\" <person" + std::to_string(i) + "@example.com>, ";
  for (auto _ : state) benchmark::DoNotOptimize(pellor::extract_addresses(header));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * header.size()));
}
BENCHMARK(BM_ExtractAddressesLongHeader);

void BM_ParseEnvelope(benchmark::State& state) {
  std::string q = "P <anna@example.org>\r\n";
  for (int i = 0; i < 50; ++i) q += "R <r" + std::to_string(i) + "@example.com>\r\n";
  q += "\r\n" + typical_message();
  for (auto _ : state) benchmark::DoNotOptimize(pellor::parse_envelope(q));
}
BENCHMARK(BM_ParseEnvelope);

// A header block without a blank line: every line of the input is a header line.
void BM_HostileNoBlankLine(benchmark::State& state) {
  std::string m;
  while (m.size() < static_cast<size_t>(state.range(0))) m += "X-Filler: some value\r\n continued\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(pellor::parse_message_meta(m));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_HostileNoBlankLine)->RangeMultiplier(10)->Range(1 << 20, 100 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// One subject line of many encoded words, and of many broken ones.
void BM_HostileEncodedWords(benchmark::State& state) {
  std::string good, broken;
  for (int64_t i = 0; i < state.range(0); ++i) {
    good += "=?utf-8?Q?a=C3=A4?=";
    broken += "=?x";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pellor::decode_encoded_words(good));
    benchmark::DoNotOptimize(pellor::decode_encoded_words(broken));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileEncodedWords)->RangeMultiplier(10)->Range(10000, 10000000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Invalid UTF-8 throughout the header block.
void BM_HostileInvalidUtf8(benchmark::State& state) {
  std::string m = "Subject: ";
  for (int64_t i = 0; i < state.range(0); ++i) m.push_back(static_cast<char>(0x80 + (i % 64)));
  for (auto _ : state) benchmark::DoNotOptimize(pellor::parse_message_meta(m));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileInvalidUtf8)->RangeMultiplier(10)->Range(1 << 20, 100 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
