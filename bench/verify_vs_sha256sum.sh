#!/usr/bin/env bash
# Times `keepd verify` over an archive of N objects of 30 KB against
# `find | xargs -P<cores> sha256sum` over the same files (split evenly over as many processes
# as the check has hashing threads), in the same run, warm cache.
# usage: bench/verify_vs_sha256sum.sh [--rounds N] [--results] [keepd binary] [objects] [work folder]
#   --results adds a tab-separated line "RESULT name ours peer ratio target met" for bench/run-all.
set -euo pipefail
rounds=3 results=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --results) results=1; shift ;;
    *) break ;;
  esac
done
keepd=$(realpath "${1:-build/keepd/keepd}")
n=${2:-20000}
work=$(mktemp -d "${3:-${TMPDIR:-/tmp}}/pellor-verify-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/archive" "$n" <<'PY'
import hashlib, os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    data = os.urandom(30 * 1024)
    d = hashlib.sha256(data).hexdigest()
    folder = os.path.join(root, d[:2], d[2:4])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, d + ".m"), "wb") as f:
        f.write(data)
PY
cat > "$work/keepd.cfg" <<CFG
archive_dir = $work/archive
manifest_dir = $work/integrity
spool_dir = $work/spool
api_bind = off
web_bind = off
CFG
export PELLOR_KEEPD_CFG=$work/keepd.cfg

now() { date +%s.%N; }
cores=$(nproc)
per_process=$(( (n + cores - 1) / cores ))
sums() { find "$work/archive" -name '*.m' -print0 | xargs -0 -P"$cores" -n "$per_process" sha256sum > /dev/null; }
sums  # warm the page cache for both

calc() { awk "BEGIN { print $* }"; }
best_keepd=999999; best_sums=999999
for round in $(seq "$rounds"); do
  t0=$(now); "$keepd" verify > "$work/verify.out"; t1=$(now)
  sums; t2=$(now)
  k=$(calc "$t1 - $t0"); s=$(calc "$t2 - $t1")
  best_keepd=$(calc "($k < $best_keepd) ? $k : $best_keepd")
  best_sums=$(calc "($s < $best_sums) ? $s : $best_sums")
  echo "round $round: keepd verify ${k}s, xargs -P$cores sha256sum ${s}s"
done
grep -q "files=$n " "$work/verify.out" || { echo "keepd verify did not see $n files"; cat "$work/verify.out"; exit 1; }
ratio=$(calc "$best_keepd / $best_sums")
echo "objects=$n best keepd verify=${best_keepd}s best xargs -P$cores sha256sum=${best_sums}s ratio=$ratio (target <= 1.00)"
if [ "$results" = 1 ]; then
  met=$(awk -v r="$ratio" 'BEGIN { print (r + 0 <= 1.00) ? "yes" : "no" }')
  printf 'RESULT\tkeepd verify vs find + xargs -P%s sha256sum (%s objects of 30 KB), time\t%.3f s\t%.3f s\t%.2f\t<= 1.00\t%s\n' \
    "$cores" "$n" "$best_keepd" "$best_sums" "$ratio" "$met"
fi
