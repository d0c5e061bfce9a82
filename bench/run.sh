#!/usr/bin/env bash
# Runs the benchmarks of an optimised build: bench/run.sh BUILD_DIR [benchmark flags...]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [benchmark flags...]" >&2
  exit 2
fi
build_dir=$1
shift

cmake --build "$build_dir" -t json_bench expr_eval_bench validation_bench infer_bench
"$build_dir/bench/json_bench" "$@"
"$build_dir/bench/expr_eval_bench" "$@"
"$build_dir/bench/validation_bench" "$@"
"$build_dir/bench/infer_bench" "$@"
