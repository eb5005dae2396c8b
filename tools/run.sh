#!/usr/bin/env bash
# Installs whatever is missing, builds the bundle and starts the program.
# Arguments are passed to the program unchanged (e.g. --window=keyboard).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo "run: built the bundle in build/bundle:"
(cd build/bundle && find . -maxdepth 2 -type f \( -name midivelmora -o -name '*.so' \) | sort)
if [ ! -x build/bundle/midivelmora ]; then
  echo "run: the launcher is not built yet; the engine library and tests are in build/"
  exit 0
fi
exec build/bundle/midivelmora "$@"
