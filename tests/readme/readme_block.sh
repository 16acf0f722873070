#!/usr/bin/env bash
# readme_block.sh README NAME BINDIR: runs the shell block of README that
# follows the line "<!-- test: NAME -->", as written, in a new temporary
# folder with the programs of BINDIR first on PATH; then checks what it
# printed and the files it left, as the block NAME promises.
set -euo pipefail
readme=$1 name=$2 bin=$3

block=$(awk -v marker="<!-- test: $name -->" '
  $0 == marker { state = 1; next }
  state == 1 && /^```sh$/ { state = 2; next }
  state == 1 { exit }
  state == 2 && /^```$/ { exit }
  state == 2 { print }' "$readme")
[ -n "$block" ] || { echo "readme_block: no sh block marked '$name' in $readme" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! PATH="$bin:$PATH" bash -euo pipefail -c "$block" >log 2>&1; then
  cat log
  echo "readme_block: the block '$name' failed" >&2
  exit 1
fi

fail() {
  cat log
  echo "readme_block: $name: $*" >&2
  exit 1
}
expect_lines() {
  local line count
  for line in "$@"; do
    count=$(grep -cxF -- "$line" log || true)
    [ "$count" -ge 1 ] || fail "no line '$line'"
  done
}

case "$name" in
  mod-loop)
    # Both edits are in the patch, check and apply run them, and undo puts
    # the game back byte for byte as a fresh sample installation.
    grep -qx '\.\./hair-mod: 2 entries, [0-9]* bytes' log || fail "build made no patch of the 2 edited entries"
    expect_lines 'Processing patch LINKDATA0-1: Done' 'Processing patch LINKDATA1-2: Done' \
                 'restored the installation as it was before hair-mod: LINKDATA0.BIN LINKDATA1.BIN LINKDATA.idx'
    [ "$(grep -cx 'Success!' log)" = 2 ] || fail "check and apply did not both end in Success!"
    ! grep -q 'warning' log || fail "a warning"
    "$bin/linkpatch-tool" sample fresh --data fresh-data >/dev/null
    for file in LINKDATA0.BIN LINKDATA1.BIN LINKDATA2.BIN LINKDATA3.BIN LINKDATA4.BIN LINKDATA.idx; do
      cmp -s "game/$file" "fresh/$file" || fail "game/$file is not as before the patch"
    done
    ;;
  *) fail "no checks for this block" ;;
esac
echo "readme_block: $name: ran as written"
