// SHA-256 throughput on in-memory buffers, and (with PELLOR_BENCH_FILE set) on
// one whole file read and hashed the way the manifest pass does it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "platform/fs.h"
#include "sha256.h"

namespace {

// The fixed seed gives every run the same bytes; each byte is the low eight bits of one 64-bit
// draw.
std::string random_buffer(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Sha256Buffer(benchmark::State& state) {
  // The buffer is built before the timed loop, so only hashing is measured.
  const std::string data = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = pellor::sha256_bytes(data);
    benchmark::DoNotOptimize(digest);
  }
  // For example, 1000 iterations at 64 bytes report 64000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Three sizes: 1 MiB, 30 KiB and 64 bytes, which is a single SHA-256 block.
BENCHMARK(BM_Sha256Buffer)->Arg(1 << 20)->Arg(30 * 1024)->Arg(64);

void BM_Sha256File(benchmark::State& state) {
  const char* path = std::getenv("PELLOR_BENCH_FILE");
  if (path == nullptr) {
    state.SkipWithError("PELLOR_BENCH_FILE not set");
    return;
  }
  std::int64_t bytes = 0;
  // Each iteration reads the file again, so the time covers reading as well as hashing, and the
  // byte count adds up what was actually read.
  for (auto _ : state) {
    auto data = pellor::fs::read_file(path);
    if (!data) {
      state.SkipWithError(data.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(pellor::sha256_hex(*data));
    bytes += static_cast<std::int64_t>(data->size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

}  // namespace
