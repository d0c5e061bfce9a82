#!/usr/bin/env bash
# Cost of session wires:
#   bench/sessions.sh [BUILD_DIR] [WIRES] [MESSAGES]
# Builds sluice and sluice-check in BUILD_DIR (default _build/release,
# optimised, no tests), then reports:
#   - the time and peak memory of checking and lowering a generated spec with
#     WIRES (default 200) session wires over protocols of one to eight steps
#     (sluice-check, then sluice-check --routes, which also builds the routing
#     table), and the same for a quarter and a half of the wires, so that the
#     memory per wire shows;
#   - the throughput of a request/response session over MESSAGES inputs
#     (default 100000), one round per input, beside the plain chain that
#     maps each input straight to its answer.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/_build/release}
wires=${2:-200}
messages=${3:-100000}

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSLUICE_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -t sluice sluice-check >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/sessions-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A spec with n session wires: wire i runs a protocol of 1 + i % 8 steps that
# alternate between sending and receiving, over types distinct per direction,
# with a peer that answers and one trigger per input.
gen_spec() {
  python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
sends = ["string", "int", "bool", "[string]"]
recvs = ["{ a: string }", "{ b: int }", "{ c: bool }", "{ d: number }"]
out = []
body = []
for i in range(n):
    k = 1 + i % 8
    steps, s_types, r_types = [], [], []
    for j in range(k):
        if j % 2 == 0:
            t = sends[j // 2]; s_types.append(t); steps.append(f"send {t}")
        else:
            t = recvs[j // 2]; r_types.append(t); steps.append(f"recv {t}")
    out.append(f"protocol P{i} = " + " . ".join(steps) + " . end")
    def stream(types):
        if not types:
            return "!unit"
        return "!" + types[0] if len(types) == 1 else "!(" + " | ".join(types) + ")"
    sent, got = stream(s_types), stream(r_types)
    out.append(f"let peer{i} : {sent} -> {got} = exec {{ cmd: \"cat\" }}")
    body.append(f"  let c1_{i} : {got} = channel")
    body.append(f"  let c2_{i} : {sent} = channel")
    body.append(f"  (c1_{i}, c2_{i}) <-> P{i} as s{i}")
    body.append(f"  c2_{i} ; peer{i} ; c1_{i}")
    body.append(f"  input ; map(null) ; s{i}@trigger")
    body.append(f"  input ; s{i}@send__string")
out.append("let main : !string -> !string = sluice(input, output) {")
out.extend(body)
out.append("  input ; output")
out.append("}")
print("\n".join(out))
PY
}

for n in $((wires / 4)) $((wires / 2)) "$wires"; do
  gen_spec "$n" >"$work/wires$n.sluice"
done

# Seconds and peak resident memory (KiB) of one command, from /usr/bin/time -v
# when it is installed, else the seconds only.
measure() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ { split($2, t, ":"); s = t[1] * 60 + t[2] }
                /Maximum resident set size/ { kb = $2 }
                END { printf "%.3f s, peak RSS %d KiB", s, kb }' "$work/time.txt"
  else
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f s", b - a }'
  fi
}

for n in $((wires / 4)) $((wires / 2)) "$wires"; do
  echo "check, $n wires:          $(measure "$build_dir/bin/sluice-check" "$work/wires$n.sluice")"
  echo "check --routes, $n wires: $(measure "$build_dir/bin/sluice-check" --routes "$work/wires$n.sluice")"
done
echo "(goal: checking and lowering $wires wires < 0.5 s, memory growing linearly with the wires)"

cat >"$work/session.sluice" <<'EOF'
protocol Ask = send string . recv int . end

let main : !string -> !int = sluice(input, output) {
  let replies : !int = channel
  let requests : !string = channel
  (replies, requests) <-> Ask as s
  requests ; map(7) ; replies
  input ; s@send__string
  input ; map(null) ; s@trigger
  s@recv__int ; output
}
EOF
cat >"$work/chain.sluice" <<'EOF'
let main : !string -> !int = sluice(input, output) {
  input ; map(7) ; output
}
EOF
awk -v n="$messages" 'BEGIN { for (i = 0; i < n; i++) print "\"request " i "\"" }' \
  >"$work/inputs.jsonl"

for spec in session chain; do
  start=$(date +%s.%N)
  lines=$("$build_dir/bin/sluice" "$work/$spec.sluice" <"$work/inputs.jsonl" 2>/dev/null | wc -l)
  end=$(date +%s.%N)
  if [ "$lines" -ne "$messages" ]; then
    echo "$spec: $lines answers of $messages" >&2
    exit 1
  fi
  awk -v a="$start" -v b="$end" -v n="$messages" -v s="$spec" \
    'BEGIN { printf "throughput, %-8s %9.0f msg/s over %d inputs (%.1f s)\n", s ":", n / (b - a), n, b - a }'
done
