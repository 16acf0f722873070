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

# The whole test suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/; any finding fails. The build
# above holds the warnings; GCC's instrumented code gives false
# maybe-uninitialized ones (in std::regex, for one), so they are off here.
cmake -S . -B build-asan -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized" >/dev/null
cmake --build build-asan -j"$(nproc)"
# A failed allocation returns null as it does without the sanitizer: the
# program reports it (CMemoryException), and tests ask for such allocations.
ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE wine

# The worker pool and the parallel entry reader once more under
# ThreadSanitizer, in build-tsan/: a race between the threads that decompress
# one entry fails.
cmake -S . -B build-tsan -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-maybe-uninitialized" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target reader_parallel_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/reader_parallel_tests --gtest_brief=1

# Fuzzing for a bounded time per target, only when LINKPATCH_FUZZ_SECONDS is
# set (CI sets 60); without it the corpus replays above are all that runs.
if [ -n "${LINKPATCH_FUZZ_SECONDS:-}" ]; then
  bash scripts/fuzz.sh "$LINKPATCH_FUZZ_SECONDS"
fi
