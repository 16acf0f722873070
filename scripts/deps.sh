#!/usr/bin/env bash
# Installs the Debian packages that are missing for the given parts of the
# build: native (the default), windows (MinGW and Wine), fuzz (clang).
set -euo pipefail

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(native)

want=()
need_i386=0
for part in "${parts[@]}"; do
  case "$part" in
    native) want+=(cmake g++ make zlib1g-dev libgtest-dev nlohmann-json3-dev) ;;
    windows) want+=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386); need_i386=1 ;;
    fuzz) want+=(clang libclang-rt-14-dev) ;;
    *) echo "deps.sh: unknown part '$part'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ "$need_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $SUDO dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
