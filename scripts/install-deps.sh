#!/usr/bin/env bash
# Installs the Debian packages kavri's build and tests need. Idempotent:
# apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  g++ gcc make cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  android-libboringssl-dev
  clang libclang-rt-dev
  openssl binutils
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libnghttp3-dev
  ngtcp2-client ngtcp2-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
