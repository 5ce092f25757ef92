#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
bash scripts/install-deps.sh
if ! ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "no fuzz targets"
  exit 0
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DMORVA_FUZZ=ON -DMORVA_TESTS=OFF -DMORVA_BENCH=OFF \
  -DMORVA_EXAMPLES=OFF -DMORVA_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"
for target in build-fuzz/fuzz/fuzz_*; do
  name="${target##*/}"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
  # The JSON and BSON readers get inputs long enough to nest far past their
  # depth limits (their deep seeds nest thousands of levels), and the mail
  # address check comments nested as deep.
  limits=()
  case "${name#fuzz_}" in
    message_envelope | envelope_readers | api_answers | stored_models | sigchain | mail_address) limits=(-max_len=65536) ;;
    identity | file_header | serialized_session) limits=(-max_len=90000) ;;
  esac
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "${limits[@]}" -artifact_prefix=build-fuzz/ "$corpus" \
    "${seeds[@]}" 2>&1 | tail -n 3
done
