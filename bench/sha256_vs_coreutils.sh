#!/usr/bin/env bash
# Our SHA-256 against fair peers, in the same run, rounds interleaved, best round of each
# (the machine may be busy):
# - in memory (1 MiB buffers) against openssl's integer-only path (OPENSSL_ia32cap=0: no SHA
#   or vector instructions, as ours uses none), also in memory;
# - a whole process of ours hashing a 256 MiB file (bench/sha256_file) against sha256sum on
#   the same file, both from the page cache.
# Usage: bench/sha256_vs_coreutils.sh [--size MiB] [--rounds N] [--results] [build-dir]
#   (defaults: 256 MiB, 5 rounds, build-bench). --results adds tab-separated lines
#   "RESULT name ours peer ratio target met" at the end for bench/run-all.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
size_mib=256 rounds=5 results=0
while [ $# -gt 0 ]; do
  case $1 in
    --size) size_mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --results) results=1; shift ;;
    *) break ;;
  esac
done
build=${1:-$src/build-bench}
bin=$build/bench/sha256_bench
file_bin=$build/bench/sha256_file
if [ ! -x "$bin" ] || [ ! -x "$file_bin" ]; then
  cmake -S "$src" -B "$build" -DPELLOR_BENCH=ON -DPELLOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target sha256_bench sha256_file -j4 >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((size_mib * 1048576)) /dev/urandom >"$tmp/data"
sha256sum "$tmp/data" >/dev/null  # both read from the page cache

mibps() { awk -v mib="$1" -v ns="$2" 'BEGIN { printf "%.1f", mib / (ns / 1e9) }'; }
bench_mibps() {  # bytes_per_second of one benchmark, in MiB/s
  timeout 120 "$bin" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null |
    awk -F': ' '/"bytes_per_second"/ { gsub(/,/, "", $2); printf "%.1f", $2 / 1048576; exit }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }

openssl_mibps() {  # openssl speed's figure for 1 MiB blocks is in 1000s of bytes per second
  OPENSSL_ia32cap=0 timeout 120 openssl speed -bytes 1048576 -seconds 3 sha256 2>/dev/null |
    awk '$1 == "sha256" { sub(/k$/, "", $2); printf "%.1f", $2 * 1000 / 1048576; exit }'
}
process_mibps() {  # one whole process over the file
  local start
  start=$(date +%s%N)
  timeout 120 "$@" "$tmp/data" >/dev/null
  mibps $size_mib $(($(date +%s%N) - start))
}

sums=0 ours_file=0 buffer=0 openssl=0
for _ in $(seq "$rounds"); do
  sums=$(best "$sums" "$(process_mibps sha256sum)")
  ours_file=$(best "$ours_file" "$(process_mibps "$file_bin")")
  buffer=$(best "$buffer" "$(bench_mibps '^BM_Sha256Buffer/1048576$')")
  openssl=$(best "$openssl" "$(openssl_mibps)")
done
[ "$("$file_bin" "$tmp/data" | cut -d' ' -f1)" = "$(sha256sum "$tmp/data" | cut -d' ' -f1)" ] ||
  { echo "sha256_file and sha256sum disagree"; exit 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "in memory, 1 MiB buffers:  pellor $buffer MiB/s, openssl (integer only) $openssl MiB/s  (ratio $(ratio "$buffer" "$openssl"))"
echo "whole process, ${size_mib} MiB file: pellor $ours_file MiB/s, sha256sum $sums MiB/s  (ratio $(ratio "$ours_file" "$sums"))"
if [ "$results" = 1 ]; then
  met() { awk -v r="$1" -v t="$2" 'BEGIN { print (r + 0 >= t) ? "yes" : "no" }'; }
  r=$(ratio "$buffer" "$openssl")
  printf 'RESULT\tSHA-256 in memory, 1 MiB buffers vs openssl speed sha256 (integer only)\t%s MiB/s\t%s MiB/s\t%s\t>= 0.90\t%s\n' \
    "$buffer" "$openssl" "$r" "$(met "$r" 0.90)"
  r=$(ratio "$ours_file" "$sums")
  printf 'RESULT\tSHA-256 whole process vs sha256sum (same %s MiB file)\t%s MiB/s\t%s MiB/s\t%s\t>= 0.90\t%s\n' \
    "$size_mib" "$ours_file" "$sums" "$r" "$(met "$r" 0.90)"
fi
