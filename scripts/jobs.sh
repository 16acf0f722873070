# Sourced by every script that builds or runs tests: the one rule for how
# many jobs run at once (cmake --build -j, ctest -j, fuzzers side by side).
# LINKPATCH_JOBS when set (a shared machine gives a share of its cores),
# else one per core.
jobs=${LINKPATCH_JOBS:-$(nproc)}
