#!/usr/bin/env bash
# Builds and runs every test: a Debug build with ASan and UBSan (unit tests,
# header and export checks, fuzz-corpus replays), the libFuzzer targets under
# clang replaying their corpora, and a Release build that compiles everything.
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

echo "== tests (debug-asan)"
ctest --preset debug-asan -j "$jobs"
