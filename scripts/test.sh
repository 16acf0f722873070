#!/usr/bin/env bash
# Installs what is missing, builds linkpatch with warnings as errors and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

# Each stage's wall time, for the log: "test.sh: <stage>: N s" as it ends.
stage_name="" stage_started=$SECONDS
stage() {
  [ -z "$stage_name" ] || echo "test.sh: $stage_name: $((SECONDS - stage_started)) s"
  stage_name=$1 stage_started=$SECONDS
}

stage "native build and tests"
bash scripts/deps.sh native
# Every #include keeps to the module table (README.md, "Layout").
bash scripts/include_check.sh
cmake -S . -B build -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE 'wine|i386'
# A patcher built with other expected record counts accepts games with them.
stage "counts check"
bash scripts/counts_check.sh

# The Windows programs, cross-built with MinGW-w64, and the end-to-end tests
# once more against them under Wine (LINKPATCH_WINDOWS=0 skips this stage).
# Which Windows programs run depends on the machine: where the kernel runs
# 32-bit programs, the 32-bit ones (the real target) under wine. Where it
# doesn't, the 32-bit ones are still built and their headers checked, the
# same sources are built for 64-bit Windows and tested under wine64, the
# native programs built for 32-bit x86 are tested under qemu-i386-static, so
# that 32-bit pointers and sizes are still exercised, and a few cases run the
# 32-bit Windows programs themselves (scripts/real_target.sh).
# LINKPATCH_WINDOWS_TARGET=i686 or x86_64 forces one path.
stage "Windows stage"
if [ "${LINKPATCH_WINDOWS:-1}" != 0 ]; then
  started=$SECONDS
  bash scripts/deps.sh windows
  runs32=1
  probe=$(bash scripts/runs_32bit.sh) || runs32=0
  target=${LINKPATCH_WINDOWS_TARGET:-auto}
  case "$target" in
    auto)
      if [ $runs32 = 1 ]; then
        target=i686 why="$probe"
      else
        target=x86_64 why="$probe"
      fi ;;
    i686)
      if [ $runs32 = 0 ]; then
        echo "Windows stage: LINKPATCH_WINDOWS_TARGET=i686 asks for the 32-bit programs under wine, but $probe" >&2
        exit 1
      fi
      why="forced by LINKPATCH_WINDOWS_TARGET; $probe" ;;
    x86_64) why="forced by LINKPATCH_WINDOWS_TARGET; $probe" ;;
    *) echo "Windows stage: LINKPATCH_WINDOWS_TARGET must be auto, i686 or x86_64, not '$target'" >&2; exit 2 ;;
  esac

  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DLINKPATCH_WERROR=ON >/dev/null
  # The programs, and the test helper the share-mode cases run under Wine.
  windows_targets=(--target linkpatch linkpatch-tool hold_file)
  cmake --build build-win -j"$jobs" "${windows_targets[@]}"
  # The two release packages, from build-win and build, and what they hold.
  bash scripts/package_check.sh
  if [ "$target" = i686 ]; then
    echo "Windows stage: testing the 32-bit Windows programs (build-win) under wine: $why"
    cmake -S . -B build -DLINKPATCH_WINDOWS_BIN_DIR="$PWD/build-win/bin" -DLINKPATCH_WINE="$(command -v wine)" \
          -DLINKPATCH_WINDOWS_KIND=PE32 -DLINKPATCH_PE32_BIN_DIR= -DLINKPATCH_I386_BIN_DIR= >/dev/null
    ctest --test-dir build --output-on-failure -j"$jobs" -L wine
  else
    echo "Windows stage: testing the 64-bit Windows programs (build-win64) under wine64, the 32-bit ones" \
         "(build-win) by their headers, the native 32-bit x86 programs (build-i386) under qemu-i386-static: $why"
    cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DLINKPATCH_WERROR=ON >/dev/null
    cmake --build build-win64 -j"$jobs" "${windows_targets[@]}"
    cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake -DLINKPATCH_WERROR=ON >/dev/null
    cmake --build build-i386 -j"$jobs" --target linkpatch linkpatch-tool
    cmake -S . -B build -DLINKPATCH_WINDOWS_BIN_DIR="$PWD/build-win64/bin" -DLINKPATCH_WINE=/usr/lib/wine/wine64 \
          -DLINKPATCH_WINDOWS_KIND=PE32+ -DLINKPATCH_PE32_BIN_DIR="$PWD/build-win/bin" \
          -DLINKPATCH_I386_BIN_DIR="$PWD/build-i386/bin" -DLINKPATCH_I386_LAUNCHER="$(command -v qemu-i386-static)" >/dev/null
    ctest --test-dir build --output-on-failure -j"$jobs" -L 'wine|i386'
  fi
  # The real target after all, where this kernel runs no 32-bit programs:
  # the 32-bit Windows programs under wine64, with qemu-i386-static
  # registered in a private namespace. LINKPATCH_REAL_TARGET=0 skips it,
  # =always runs it on any kernel (the emulator registered there takes the
  # i386 programs also where the kernel would run them), so that a machine
  # that runs 32-bit programs doesn't hide a broken stage.
  real_target=${LINKPATCH_REAL_TARGET:-1}
  case "$real_target" in
    0) echo "Real-target stage: skipped (LINKPATCH_REAL_TARGET=0)" ;;
    always) bash scripts/real_target.sh ;;
    1)
      if [ $runs32 = 0 ]; then
        bash scripts/real_target.sh
      elif [ "$target" = i686 ]; then
        echo "Real-target stage: not run: $probe, so the 32-bit Windows programs ran under wine above" \
             "(LINKPATCH_REAL_TARGET=always runs it all the same)"
      else
        echo "Real-target stage: not run: $probe (LINKPATCH_REAL_TARGET=always runs it all the same)"
      fi ;;
    *) echo "Windows stage: LINKPATCH_REAL_TARGET must be 0, 1 or always, not '$real_target'" >&2; exit 2 ;;
  esac
  echo "Windows stage ($target): $((SECONDS - started)) s"
fi

# The whole test suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan/; any finding fails. The build
# above holds the warnings; GCC's instrumented code gives false
# maybe-uninitialized ones (in std::regex, for one), so they are off here.
# Only what the tests run is built: the test programs (every *_tests and
# fuzz_* corpus replay target the build declares) and the programs they
# start; not the benchmark or the measurement programs.
stage "sanitizer build and tests"
cmake -S . -B build-asan -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_BUILD_BENCH=OFF -DLINKPATCH_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized" >/dev/null
mapfile -t test_targets < <(cmake --build build-asan --target help | sed -n 's/^\.\.\. \([a-z0-9_]*_tests\|fuzz_[a-z0-9_]*\)$/\1/p')
cmake --build build-asan -j"$jobs" --target linkpatch linkpatch-tool "${test_targets[@]}"
# A failed allocation returns null as it does without the sanitizer: the
# program reports it (CMemoryException), and tests ask for such allocations.
ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE wine

# The worker pool and the parallel entry reader once more under
# ThreadSanitizer, in build-tsan/: a race between the threads that decompress
# one entry fails; and two installations worked on from two threads at once.
stage "thread sanitizer"
cmake -S . -B build-tsan -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-maybe-uninitialized" >/dev/null
cmake --build build-tsan -j"$jobs" --target reader_parallel_tests tool_unit_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/reader_parallel_tests --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/tool_unit_tests --gtest_brief=1 \
  --gtest_filter='LedgerTest.TwoInstallationsOpenAtOnceKeepToTheirOwnFolders'

# Fuzzing for a bounded time per target, only when LINKPATCH_FUZZ_SECONDS is
# set (CI sets 60); without it the corpus replays above are all that runs.
stage "fuzzing"
if [ -n "${LINKPATCH_FUZZ_SECONDS:-}" ]; then
  bash scripts/fuzz.sh "$LINKPATCH_FUZZ_SECONDS"
fi
stage ""
echo "test.sh: all stages passed in $SECONDS s"
