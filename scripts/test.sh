#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh [normal]   normal build (-O2 -g) in build/
#   scripts/test.sh asan       ASan+UBSan build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
#   scripts/test.sh release-O3 the Release configuration (-O3) in build-release/:
#                              everything built, then the quick crypto tests
# Warnings are errors in every mode (MORVA_WERROR, off for consumers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

mode="${1:-normal}"
case "$mode" in
  normal) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DMORVA_TSAN=ON -DMORVA_BENCH=OFF) ;;
  # --- speed: the Release configuration, built once so its warnings cannot come back
  release-O3) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DMORVA_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1}"
cd "$dir"
# Every test keeps its files under this folder, which must be empty when the
# suite ends: a test removes what it makes, pass or fail.
export TMPDIR="$PWD/test-tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
if [ "$mode" = release-O3 ]; then
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 -R '^(SymKey|Pkcs7|Asymkey|Latin1)|^c\.exported_symbols$'
  exit 0
fi
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
# Nor may a process it started (a server run as a child) outlive it: the
# programs of this build folder, given a moment to be reaped.
for _ in $(seq 50); do
  running=$(pgrep -af "^$PWD/" || true)
  [ -z "$running" ] && break
  sleep 0.1
done
if [ -n "$running" ]; then
  echo "tests left these processes running:" >&2
  echo "$running" >&2
  exit 1
fi
left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "tests left these in the temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
