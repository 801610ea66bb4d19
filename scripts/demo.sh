#!/usr/bin/env bash
# The main job: build kavri, install it into a local prefix, then build and
# run a small C consumer against it through pkg-config and find_package.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
prefix="$PWD/build/demo-prefix"

bash scripts/install-deps.sh

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRI_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/demo -j "$jobs"
cmake --install build/demo >/dev/null
echo "installed kavri into $prefix"

libdir=$(find "$prefix" -name kavri.pc -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH="$libdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

echo "== consumer through pkg-config"
mkdir -p build/demo-consumer
cc -std=c11 -Wall -Werror examples/consumer/consumer.c $(pkg-config --cflags --libs kavri) \
  -o build/demo-consumer/consumer-pc
build/demo-consumer/consumer-pc

echo "== consumer through find_package(kavri)"
cmake -S examples/consumer -B build/demo-consumer/cmake -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/demo-consumer/cmake >/dev/null
build/demo-consumer/cmake/kavri_consumer
