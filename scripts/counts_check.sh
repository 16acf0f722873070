#!/usr/bin/env bash
# The expected record counts are build settings: a patcher configured with
# other LINKPATCH_EXPECTED_COUNTS_* values applies its patch to a game with
# those counts, in both layouts, while the default patcher refuses that game;
# values that are not five 32-bit numbers stop the configure.
# Then the end-to-end suites of the main build run against that patcher: they
# stamp their own counts into their patches, so they hold whatever counts the
# patcher was built with.
# Needs the main build (build/): its tool and its end-to-end suites, built.
# Builds only the patcher (and the terminal test's variant of it) in
# build/counts-check, and puts a copy of the main tool beside it, so that the
# tool's own patcher (what build takes by default) is that one too.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh
root=$PWD
tool=$root/build/bin/linkpatch-tool
default_stub=$root/build/bin/linkpatch
scratch=$root/build/counts-check
counts_first=5,7,4,9,6
counts_second=6,9,5,9,7

fail() {
  echo "counts_check: $*" >&2
  exit 1
}

# Only the counts' own source differs from the main build. Where the main
# build has a compiler launcher (ccache), this tree uses it with the same
# flags, so the rest is found in its cache; without one it is built without
# debug information: the same code, compiled and linked sooner.
launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$root/build/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$launcher" ]; then
  flags=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
else
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi
cmake -S . -B "$scratch/build" -DLINKPATCH_BUILD_TESTS=ON -DLINKPATCH_BUILD_BENCH=OFF -DLINKPATCH_WERROR=ON "${flags[@]}" \
  -DLINKPATCH_EXPECTED_COUNTS_A=$counts_first -DLINKPATCH_EXPECTED_COUNTS_B=$counts_second >/dev/null
# The patcher, and the same with the hook the terminal test holds it by.
cmake --build "$scratch/build" --target linkpatch linkpatch_held -j"$jobs" >/dev/null
stub=$scratch/build/bin/linkpatch

for layout in first second; do
  counts=$counts_first
  [ $layout = second ] && counts=$counts_second
  dir=$scratch/$layout
  rm -rf "$dir"
  mkdir -p "$dir"
  cd "$dir"
  "$tool" sample game --layout $layout --counts $counts --data data >/dev/null
  entries=(0:0:entry:data/entry-a0-p0.bin 1:1:entry:data/entry-a1-p1.bin
           2:2:motion:data/motion-a2-p2.bin 3:3:motion:data/motion-a3-p3.bin)
  "$tool" build -o game/patch --stub "$stub" --layout $layout "${entries[@]}" >/dev/null
  "$tool" build -o game/default-patch --stub "$default_stub" --layout $layout "${entries[@]}" >/dev/null
  cd game

  out=$(./default-patch </dev/null)
  expected=$(printf 'Invalid LINKDATA0.BIN\nPress Any Key...')
  [ "$out" = "$expected" ] || fail "the default patcher took a game of counts $counts: $out"

  out=$(./patch </dev/null)
  expected=$(printf '%s\n' 'Processing patch LINKDATA0-0: Done' 'Processing patch LINKDATA1-1: Done' \
    'Processing patch LINKDATA2-2: Done' 'Processing patch LINKDATA3-3: Done' 'Success!'; printf 'Press Any Key...')
  [ "$out" = "$expected" ] || fail "a patcher built for counts $counts refused its game ($layout layout): $out"
  cd "$root"
done

for bad in 1,2,3,4 1,2,3,4,5,6 1,2,x,4,5 4294967296,1,1,1,1 -1,1,1,1,1; do
  if cmake -S . -B "$scratch/bad" -DLINKPATCH_BUILD_TESTS=OFF -DLINKPATCH_EXPECTED_COUNTS_A=$bad >/dev/null 2>&1; then
    fail "LINKPATCH_EXPECTED_COUNTS_A=$bad was accepted"
  fi
  rm -rf "$scratch/bad"
done
# The suites as the main build made them, against the patcher of other
# counts and the main tool beside it.
cp "$tool" "$scratch/build/bin/linkpatch-tool"
for suite in e2e_tests tool_e2e_tests; do
  [ -x "$root/build/bin/$suite" ] || fail "build/bin/$suite is not built (cmake --build build --target $suite)"
  LINKPATCH_TARGET_PATCHER=$stub LINKPATCH_TARGET_TOOL=$scratch/build/bin/linkpatch-tool \
    "$root/build/bin/$suite" --gtest_brief=1 >"$scratch/$suite.log" 2>&1 ||
    { cat "$scratch/$suite.log" >&2; fail "$suite failed against a patcher built for counts $counts_first / $counts_second"; }
done
echo "counts_check: patchers built with other record counts accept games with those counts;" \
     "the end-to-end suites pass against one"
