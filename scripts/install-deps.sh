#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the benchmarks and
# the fuzz targets need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev openssl libcurl4-openssl-dev zlib1g-dev
  nlohmann-json3-dev libbson-dev libarchive-dev libre2-dev libutf8proc-dev
  libspdlog-dev libfmt-dev libboost-stacktrace-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev age python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
