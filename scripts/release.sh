#!/usr/bin/env bash
# Builds the two release packages:
#   build-win/package/linkpatch-<version>-windows-x86.zip      (i686 MinGW-w64 cross build)
#   build/package/linkpatch-<version>-linux-x86_64.tar.gz      (native, with the Windows patcher)
# LINKPATCH_WINDOWS_BUILD and LINKPATCH_NATIVE_BUILD name other build folders;
# a folder that is configured already keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
win=${LINKPATCH_WINDOWS_BUILD:-build-win}
native=${LINKPATCH_NATIVE_BUILD:-build}
. scripts/jobs.sh
# Stripping a Windows program stamps its PE header with the time, unless
# SOURCE_DATE_EPOCH gives one: the zip's linkpatch.exe and the Linux package's
# copy are stripped apart and must be the same bytes. The last commit's time,
# or 0 outside a git checkout.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=0
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=0
fi
export SOURCE_DATE_EPOCH

if [ ! -f "$win/CMakeCache.txt" ]; then
  cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake >/dev/null
fi
cmake --build "$win" -j"$jobs" --target linkpatch linkpatch-tool
(cd "$win" && cpack >/dev/null)
# The Windows programs as the zip holds them (stripped), for the Linux package.
cmake --install "$win" --prefix "$win/release" --strip >/dev/null

# The native programs, and the Windows patcher for share/linkpatch/.
cmake -S . -B "$native" -DLINKPATCH_WINDOWS_PATCHER="$PWD/$win/release/linkpatch.exe" >/dev/null
cmake --build "$native" -j"$jobs" --target linkpatch linkpatch-tool
(cd "$native" && cpack >/dev/null)

ls "$PWD/$win"/package/linkpatch-*.zip "$PWD/$native"/package/linkpatch-*.tar.gz
