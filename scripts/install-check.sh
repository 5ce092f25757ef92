#!/usr/bin/env bash
# Installs a build into a fresh prefix (`cmake --install BUILD --prefix DIR`)
# and builds a small C program against it, as an application would: through
# pkg-config, then through CMake's find_package; both run. The pkg-config way
# is tried again after the whole prefix has been moved elsewhere.
#   scripts/install-check.sh [BUILD_DIR]    default: build/
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc="${CC:-cc}"

cmake --install "$build" --prefix "$work/prefix" >/dev/null

with_pkg_config() {
  local prefix="$1" pcdir
  pcdir="$(dirname "$(find "$prefix" -name morva.pc -print -quit)")"
  local cflags libs libdir
  cflags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags morva)"
  libs="$(PKG_CONFIG_PATH="$pcdir" pkg-config --libs morva)"
  libdir="$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir morva)"
  # shellcheck disable=SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror $cflags "$root/tests/install/consumer.c" -o "$work/consumer-pc" $libs
  LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
}

with_pkg_config "$work/prefix"
cmake -S "$root/tests/install" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

mv "$work/prefix" "$work/moved"
with_pkg_config "$work/moved"
echo "install check: ok"
