#!/usr/bin/env bash
# Start-up latency and throughput of agent pipelines on the offline Eliza
# provider:
#   bench/agents.sh [BUILD_DIR] [RUNS] [MESSAGES]
# Builds sluice and sluice-agent in BUILD_DIR (default _build/release,
# optimised, no tests), then reports, as the median of RUNS runs (default 5):
#   - the time from the command's start to its first output line, for one
#     agent, ten agents in a chain and ten agents side by side (input copied
#     to all ten, answers merged);
#   - the messages per second through one amnesiac agent over MESSAGES inputs
#     (default 10000), with the peak resident memory of the largest process
#     of the run (the runner or the agent).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/_build/release}
runs=${2:-5}
messages=${3:-10000}

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSLUICE_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -t sluice sluice-agent >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/agents-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

agent_decl() {
  echo "let $1 : !string -> !string = agent { provider: \"eliza\", model: \"eliza\", amnesiac: true }"
}

{
  agent_decl a0
  echo 'let main : !string -> !string = sluice(input, output) { input ; a0 ; output }'
} >"$work/one.sluice"

{
  chain="input"
  for i in $(seq 0 9); do
    agent_decl "a$i"
    chain="$chain ; a$i"
  done
  echo "let main : !string -> !string = sluice(input, output) { $chain ; output }"
} >"$work/chain.sluice"

{
  body=""
  for i in $(seq 0 9); do
    agent_decl "a$i"
    body="$body input ; a$i ; output"$'\n'
  done
  echo "let main : !string -> !string = sluice(input, output) {"
  echo "$body}"
} >"$work/parallel.sluice"

awk -v n="$messages" 'BEGIN { for (i = 0; i < n; i++) print "\"I am tired of waiting\"" }' \
  >"$work/many.jsonl"

python3 - "$build_dir/bin/sluice" "$work" "$runs" "$messages" <<'PY'
import os, resource, statistics, subprocess, sys, time

sluice, work, runs, messages = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def first_output(spec):
    # The input stays open until the first answer is read, so the time is
    # that of start-up plus one answer, not of the whole run.
    start = time.monotonic()
    p = subprocess.Popen([sluice, spec], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(b'"hello there"\n')
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.monotonic() - start
    p.stdin.close()
    p.stdout.read()
    if p.wait() != 0 or not line:
        sys.exit(f"{spec}: run failed (exit {p.returncode})")
    return elapsed

def median_ms(spec):
    return statistics.median(first_output(spec) for _ in range(runs)) * 1000

for name, goal in (("one", 150), ("chain", 500), ("parallel", 500)):
    ms = median_ms(os.path.join(work, name + ".sluice"))
    print(f"first output, {name:8s} agent(s): {ms:7.1f} ms (goal < {goal} ms)")

rates = []
for _ in range(runs):
    with open(os.path.join(work, "many.jsonl"), "rb") as f:
        start = time.monotonic()
        p = subprocess.run([sluice, os.path.join(work, "one.sluice")], stdin=f,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
    lines = p.stdout.count(b"\n")
    if p.returncode != 0 or lines != messages:
        sys.exit(f"throughput run failed: exit {p.returncode}, {lines} of {messages} answers")
    rates.append(messages / elapsed)
peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"throughput, one amnesiac agent: {statistics.median(rates):9.0f} msg/s "
      f"over {messages} messages (goal >= 10000), peak RSS {peak_mib:.1f} MiB")
PY
