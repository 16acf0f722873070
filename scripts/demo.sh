#!/usr/bin/env bash
# Builds linkpatch, makes a sample game installation and a sample patch for
# it, runs the patch there (answering its prompt) and shows what it printed.
# Every step says what it does before it does it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/jobs.sh

step() { printf '\n==> %s\n' "$*"; }
# Shows a tool command as a user would type it, then runs it.
run() {
  printf '$ linkpatch-tool'
  printf ' %q' "$@"
  printf '\n'
  "$tool" "$@"
}

step "Checking the packages the build needs (scripts/deps.sh)"
bash scripts/deps.sh native

step "Configuring the build in build/"
cmake -S . -B build >/dev/null

step "Building the patcher (linkpatch) and the companion tool (linkpatch-tool); the first build takes a minute or two"
cmake --build build -j"$jobs" --target linkpatch linkpatch-tool

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"
tool=$root/build/bin/linkpatch-tool

step "A sample game installation in $demo/game, and data files for a patch in data/"
run sample game --data data

step "A patch of five changes: two whole entries and three motion blocks, the last one"
echo "    into an entry without a motion block, to show how a refused change looks"
run build -o game/sample-patch \
  0:0:entry:data/entry-a0-p0.bin \
  1:1:entry:data/entry-a1-p1.bin \
  2:2:motion:data/motion-a2-p2.bin \
  3:3:motion:data/motion-a3-p3.bin \
  4:1:motion:data/motion-a2-p2.bin

step "What the patch holds"
run show game/sample-patch

step "A dry run in the game folder: what the patch would print, nothing written"
echo "    (exit status 1: one change would be refused)"
run check game/sample-patch --dir game || true

cd game
step "The patch itself, run in the game folder (the demo answers its prompt)"
echo "\$ ./sample-patch    (in $PWD)"
echo | ./sample-patch
echo

step "The game files afterwards"
ls -l LINKDATA*
