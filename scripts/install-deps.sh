#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libpcap-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev clang libclang-rt-dev clang-tidy clang-format xz-utils iproute2
          python3 python3-numpy python3-scipy python3-sklearn
          python3-matplotlib python3-flake8 parallel chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
