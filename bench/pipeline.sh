#!/usr/bin/env bash
# Throughput of the runner against jq on the same jobs:
#   bench/pipeline.sh [BUILD_DIR] [LINES] [PAIRS]
# Builds the sluice program in BUILD_DIR (default _build/release, optimised,
# no tests), generates LINES (default 1000000) JSON records and runs each job
# with sluice and with jq, one after the other, PAIRS times (default 3). It
# prints the median rates in messages per second, the peak memory and the
# median of the paired ratios of sluice's rate to jq's: on a shared machine
# the speed of both moves from minute to minute, and one pair can mislead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/_build/release}
lines=${2:-1000000}
pairs=${3:-3}

need=()
command -v jq >/dev/null || need+=(jq)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSLUICE_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -t sluice >/dev/null
sluice=$build_dir/bin/sluice

work=$(mktemp -d "${TMPDIR:-/tmp}/pipeline-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) {
    printf "{\"uid\":%d,\"score\":%d,\"name\":\"user-%d\"}\n", i, (i * 37) % 101, i
  }
}' >"$work/data.jsonl"

cat >"$work/id.sluice" <<'EOF'
let pass : !json -> !json = id
let main : !json -> !json = sluice(input, output) { input ; pass ; output }
EOF
cat >"$work/filter_map.sluice" <<'EOF'
type Rec = { uid: int, score: int, name: string }
type Out = { uid: int, score: int }
let main : !Rec -> !Out = sluice(input, output) {
  input ; filter(score > 50) ; map({uid: uid, score: score}) ; output
}
EOF
cat >"$work/chain5.sluice" <<'EOF'
let p1 : !json -> !json = id
let p2 : !json -> !json = id
let p3 : !json -> !json = id
let p4 : !json -> !json = id
let p5 : !json -> !json = id
let main : !json -> !json = sluice(input, output) {
  input ; p1 ; p2 ; p3 ; p4 ; p5 ; output
}
EOF
cat >"$work/copy_merge.sluice" <<'EOF'
let a : !json -> !json = id
let b : !json -> !json = id
let main : !json -> !json = sluice(input, output) {
  input ; a ; output
  input ; b ; output
}
EOF

# measure NAME COMMAND...: runs the command on the data, sets rate (messages
# per second), rss (peak KiB) and count (output lines).
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" timeout 600 "$@" <"$work/data.jsonl" >"$work/$name.out" \
    2>"$work/$name.err" || { echo "$name failed:" >&2; tail -5 "$work/$name.err" >&2; exit 1; }
  local secs
  read -r secs rss <"$work/$name.time"
  rate=$(awk -v n="$lines" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  count=$(wc -l <"$work/$name.out")
}

# median: the median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

run_job() {
  local label=$1 spec=$2 filter=$3
  local s_rates=() j_rates=() ratios=() s_rss=0 j_rss=0
  for ((pair = 1; pair <= pairs; pair++)); do
    measure "sluice-$spec" "$sluice" "$work/$spec.sluice"
    local s_rate=$rate s_count=$count
    ((rss > s_rss)) && s_rss=$rss
    measure "jq-$spec" jq -c "$filter"
    ((rss > j_rss)) && j_rss=$rss
    if [ "$s_count" -ne "$count" ]; then
      echo "$label: sluice wrote $s_count lines, jq $count" >&2
      exit 1
    fi
    # The same lines (a merge may interleave its inputs in another order).
    if ! cmp -s <(LC_ALL=C sort "$work/sluice-$spec.out") <(LC_ALL=C sort "$work/jq-$spec.out"); then
      echo "$label: sluice and jq wrote different lines" >&2
      exit 1
    fi
    s_rates+=("$s_rate")
    j_rates+=("$rate")
    ratios+=("$(awk -v s="$s_rate" -v j="$rate" 'BEGIN { printf "%.4f", (j > 0 ? s / j : 0) }')")
  done
  awk -v l="$label" -v sr="$(median "${s_rates[@]}")" -v sm="$s_rss" -v jr="$(median "${j_rates[@]}")" \
    -v jm="$j_rss" -v ratio="$(median "${ratios[@]}")" 'BEGIN {
    printf "%-34s %12d %10.1f %12d %10.1f %8.2f\n", l, sr, sm / 1024, jr, jm / 1024, ratio
  }'
}

printf '%s JSON lines, %s runs of each; rates are input messages per second (median),\n' "$lines" "$pairs"
printf 'memory is peak RSS, ratio is the median of the paired ratios\n'
printf '%-34s %12s %10s %12s %10s %8s\n' job 'sluice msg/s' 'sluice MiB' 'jq msg/s' 'jq MiB' ratio
run_job "(a) id" id '.'
run_job "(b) filter ; map" filter_map 'select(.score > 50) | {uid, score}'
run_job "(c) five id stages" chain5 '.'
run_job "(d) copy, two ids, merge" copy_merge '., .'
