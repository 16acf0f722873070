#!/usr/bin/env bash
# Fuzzes every target for SECONDS each (default 60), as many side by side as
# the jobs rule allows (scripts/jobs.sh), with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, starting from the seeds
# the targets make and the committed corpus in fuzz/corpus/<target>/. Builds
# with clang into build-fuzz/. A finding fails the run; its input is left in
# build-fuzz/<target>-crash-* (commit it to fuzz/corpus/<target>/ with the fix).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh
seconds=${1:-60}
targets=(payload index entry motion run undo patch_info inflate manifest ledger profile plan)

bash scripts/deps.sh fuzz
# The plain replay programs write the seeds.
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DLINKPATCH_LIBFUZZER=ON -DLINKPATCH_BUILD_TESTS=OFF \
  -DLINKPATCH_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]/%/_fuzzer}" >/dev/null

# Each target gets its SECONDS; as many run side by side as the jobs rule
# allows, so that more targets cost no more time while cores are free.
fuzz_one() {
  local target=$1 corpus=build-fuzz/corpus/$1 log=build-fuzz/$1.log runs
  rm -rf "$corpus"
  mkdir -p "$corpus"
  "build/bin/fuzz_$target" --write-seeds "$corpus"
  find "fuzz/corpus/$target" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$corpus"/ \;
  if ! "build-fuzz/bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="build-fuzz/$target-" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target found a fault; its input is in build-fuzz/$target-*" >&2
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  echo "fuzz: $target: $runs executions in $seconds s, no finding"
}
failed=0
running=0
for target in "${targets[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
