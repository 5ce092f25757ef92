#!/usr/bin/env bash
# Installs the dependencies, builds the library and runs the programs in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)"
for example in build/examples/example_*; do
  echo "== ${example##*/}"
  "$example"
done
