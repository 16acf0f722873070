#!/usr/bin/env bash
# Builds linkpatch, makes a sample game installation and a sample patch for
# it, runs the patch there (answering its prompt) and shows what it printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh native
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target linkpatch linkpatch-tool >/dev/null

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"
tool=$root/build/bin/linkpatch-tool
"$tool" sample game --data data
"$tool" build -o game/sample-patch \
  0:0:entry:data/entry-a0-p0.bin \
  1:1:entry:data/entry-a1-p1.bin \
  2:2:motion:data/motion-a2-p2.bin \
  3:3:motion:data/motion-a3-p3.bin \
  4:1:motion:data/motion-a2-p2.bin

cd game
echo
echo "\$ ./sample-patch    (in $PWD)"
echo | ./sample-patch
echo
echo
echo "Game files afterwards:"
ls -l LINKDATA*
