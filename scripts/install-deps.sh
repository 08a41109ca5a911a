#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Recommended packages are left out, so a package whose import needs one names it here:
# python3-pymodbus's client module imports serial_asyncio (python3-serial-asyncio).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libjansson-dev libcrypt-dev clang libclang-rt-14-dev mbpoll python3-pymodbus
      python3-serial-asyncio libmodbus-dev libpng-dev lld)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
