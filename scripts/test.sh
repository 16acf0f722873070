#!/usr/bin/env bash
# Installs what is missing, builds linkpatch with warnings as errors and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh native
cmake -S . -B build -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE wine
# A patcher built with other expected record counts accepts games with them.
bash scripts/counts_check.sh

# The 32-bit Windows programs, cross-built with MinGW-w64 into build-win/, and
# the end-to-end tests once more against them under Wine (LINKPATCH_WINDOWS=0
# skips this stage).
if [ "${LINKPATCH_WINDOWS:-1}" != 0 ]; then
  started=$SECONDS
  bash scripts/deps.sh windows
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
        -DLINKPATCH_BUILD_TESTS=OFF -DLINKPATCH_WERROR=ON >/dev/null
  cmake --build build-win -j"$(nproc)"
  cmake -S . -B build -DLINKPATCH_WINDOWS_BIN_DIR="$PWD/build-win/bin" >/dev/null
  ctest --test-dir build --output-on-failure -j"$(nproc)" -L wine
  echo "Windows stage: $((SECONDS - started)) s"
fi
