#!/usr/bin/env bash
# Builds and runs every test: a Debug build with ASan and UBSan (unit tests,
# header and export checks, fuzz-corpus replays), the libFuzzer targets under
# clang replaying their corpora, and a Release build that compiles everything
# and runs each benchmark for one short round.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== debug-asan"
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan -j "$jobs"

echo "== fuzz (clang, libFuzzer)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"

echo "== release"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

echo "== benchmarks, one short round each (release): a benchmark that stops working fails here"
out=$(./build/release/bench/kavri_bench --benchmark_min_time=0.01 2>&1) || { echo "$out"; exit 1; }
if grep -q "ERROR OCCURRED" <<<"$out"; then
    grep "ERROR OCCURRED" <<<"$out"
    exit 1
fi

echo "== tests (debug-asan)"
ctest --preset debug-asan -j "$jobs"
