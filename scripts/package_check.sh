#!/usr/bin/env bash
# Builds both release packages (scripts/release.sh) and checks what they hold:
# each archive's file list against the expected one, the Linux package's
# Windows patcher against the Windows package's, and the packaged native
# tool's --version against the project version.
set -euo pipefail
cd "$(dirname "$0")/.."
win=${LINKPATCH_WINDOWS_BUILD:-build-win}
native=${LINKPATCH_NATIVE_BUILD:-build}
bash scripts/release.sh >/dev/null

version=$(sed -n 's/^project(linkpatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
docs=$(cd docs && ls *.md)
zip=linkpatch-$version-windows-x86
tgz=linkpatch-$version-linux-x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files (no folders) of an archive, sorted.
contents() { (cd "$work" && cmake -E tar tf "$1") | grep -v '/$' | sort; }
check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    echo "package_check: $1 does not hold what it should:" >&2
    diff <(echo "$2") <(echo "$3") >&2 || true
    exit 1
  fi
}

expected=$( { printf '%s\n' "$zip/linkpatch.exe" "$zip/linkpatch-tool.exe" "$zip/README.md"
              for d in $docs; do echo "$zip/docs/$d"; done; } | sort)
check "$zip.zip" "$expected" "$(contents "$PWD/$win/package/$zip.zip")"

expected=$( { printf '%s\n' "$tgz/bin/linkpatch" "$tgz/bin/linkpatch-tool" "$tgz/share/linkpatch/linkpatch.exe" \
                            "$tgz/share/doc/linkpatch/README.md"
              for d in $docs; do echo "$tgz/share/doc/linkpatch/docs/$d"; done; } | sort)
check "$tgz.tar.gz" "$expected" "$(contents "$PWD/$native/package/$tgz.tar.gz")"

(cd "$work" && cmake -E tar xf "$OLDPWD/$native/package/$tgz.tar.gz")
(cd "$work" && cmake -E tar xf "$OLDPWD/$win/package/$zip.zip")
cmp "$work/$tgz/share/linkpatch/linkpatch.exe" "$work/$zip/linkpatch.exe"
shown=$("$work/$tgz/bin/linkpatch-tool" --version)
check "$tgz.tar.gz's linkpatch-tool --version" "linkpatch-tool $version" "$shown"
echo "package_check: $zip.zip and $tgz.tar.gz hold what they should ($shown)"
