#!/usr/bin/env bash
# Our SHA-256 against coreutils' sha256sum on the same 256 MiB file, in the same
# run, rounds interleaved, best round of each (the machine may be busy).
# Usage: bench/sha256_vs_coreutils.sh [build-dir]   (default: build-bench)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
bin=$build/bench/sha256_bench
if [ ! -x "$bin" ]; then
  cmake -S "$src" -B "$build" -DPELLOR_BENCH=ON -DPELLOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target sha256_bench -j4 >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
size_mib=256
head -c $((size_mib * 1048576)) /dev/urandom >"$tmp/data"
sha256sum "$tmp/data" >/dev/null  # both read from the page cache

mibps() { awk -v mib="$1" -v ns="$2" 'BEGIN { printf "%.1f", mib / (ns / 1e9) }'; }
bench_mibps() {  # bytes_per_second of one benchmark, in MiB/s
  timeout 120 "$bin" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null |
    awk -F': ' '/"bytes_per_second"/ { gsub(/,/, "", $2); printf "%.1f", $2 / 1048576; exit }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }

ours=0 theirs=0 buffer=0
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  timeout 120 sha256sum "$tmp/data" >/dev/null
  theirs=$(best "$theirs" "$(mibps $size_mib $(($(date +%s%N) - start)))")
  ours=$(best "$ours" "$(PELLOR_BENCH_FILE=$tmp/data bench_mibps '^BM_Sha256File$')")
  buffer=$(best "$buffer" "$(bench_mibps '^BM_Sha256Buffer/1048576$')")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "coreutils sha256sum, ${size_mib} MiB file:        $theirs MiB/s"
echo "pellor sha256, 1 MiB buffers:          $buffer MiB/s  (ratio $(ratio "$buffer" "$theirs"))"
echo "pellor read_file + sha256, same file:  $ours MiB/s  (ratio $(ratio "$ours" "$theirs"))"
