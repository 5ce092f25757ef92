#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh            normal build (-O2 -g) in build/
#   scripts/test.sh asan       ASan+UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

mode="${1:-release}"
case "$mode" in
  release) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DMORVA_TSAN=ON -DMORVA_BENCH=OFF) ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1}"
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
