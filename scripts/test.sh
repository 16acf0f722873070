#!/usr/bin/env bash
# Installs what is missing, builds linkpatch with warnings as errors and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh native
cmake -S . -B build -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
# A patcher built with other expected record counts accepts games with them.
bash scripts/counts_check.sh
