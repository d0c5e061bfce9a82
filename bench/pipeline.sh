#!/usr/bin/env bash
# Throughput of the runner against jq on the same jobs:
#   bench/pipeline.sh [BUILD_DIR] [LINES]
# Builds the sluice program in BUILD_DIR (default _build/release, optimised,
# no tests), generates LINES (default 1000000) JSON records and runs each job
# with sluice and with jq, printing messages per second, peak memory and the
# ratio of sluice's rate to jq's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/_build/release}
lines=${2:-1000000}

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

printf '%s JSON lines; rates are input messages per second, memory is peak RSS\n' "$lines"
printf '%-34s %12s %10s %12s %10s %8s\n' job 'sluice msg/s' 'sluice MiB' 'jq msg/s' 'jq MiB' ratio
run_job() {
  local label=$1 spec=$2 filter=$3
  measure "sluice-$spec" "$sluice" "$work/$spec.sluice"
  local s_rate=$rate s_rss=$rss s_count=$count
  measure "jq-$spec" jq -c "$filter"
  if [ "$s_count" -ne "$count" ]; then
    echo "$label: sluice wrote $s_count lines, jq $count" >&2
    exit 1
  fi
  # The same lines (a merge may interleave its inputs in another order).
  if ! cmp -s <(LC_ALL=C sort "$work/sluice-$spec.out") <(LC_ALL=C sort "$work/jq-$spec.out"); then
    echo "$label: sluice and jq wrote different lines" >&2
    exit 1
  fi
  awk -v l="$label" -v sr="$s_rate" -v sm="$s_rss" -v jr="$rate" -v jm="$rss" 'BEGIN {
    printf "%-34s %12d %10.1f %12d %10.1f %8.2f\n", l, sr, sm / 1024, jr, jm / 1024, (jr > 0 ? sr / jr : 0)
  }'
}

run_job "(a) id" id '.'
run_job "(b) filter ; map" filter_map 'select(.score > 50) | {uid, score}'
run_job "(c) five id stages" chain5 '.'
run_job "(d) copy, two ids, merge" copy_merge '., .'
