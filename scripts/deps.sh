#!/usr/bin/env bash
# Installs the Debian packages that are missing for the given parts of the
# build: native (the default; libssl-dev for SHA-256), windows (MinGW and
# Wine for both Windows targets, nlohmann-json, whose header the MinGW builds
# take from the build machine, the 32-bit x86 multilib with zlib and
# libcrypto, and qemu-user for machines that run no 32-bit programs), fuzz
# (clang). Waits for the package manager's lock when
# another run (a fresh machine's own updates) holds it.
set -euo pipefail

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(native)

want=()
need_i386=0
for part in "${parts[@]}"; do
  case "$part" in
    native) want+=(cmake g++ make zlib1g-dev libssl-dev libgtest-dev nlohmann-json3-dev) ;;
    windows) want+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nlohmann-json3-dev wine wine32:i386 wine64
                    g++-multilib lib32z1-dev libssl-dev:i386 qemu-user-static); need_i386=1 ;;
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

# A fresh machine may be running its own updates: wait (up to ten minutes)
# for the package manager's locks instead of failing on them. The holder of
# a lock is found in /proc/locks, by the lock file's inode (no tool needed).
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
lock_holder() {
  local lock inode pid
  for lock in "${locks[@]}"; do
    [ -e "$lock" ] || continue
    inode=$(stat -c %i "$lock")
    pid=$(awk -v inode="$inode" '{ n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' /proc/locks 2>/dev/null)
    [ -n "$pid" ] && { echo "$lock, held by process $pid ($(cat /proc/"$pid"/comm 2>/dev/null || echo gone))"; return; }
  done
  return 0
}
wait_for_locks() {
  local waited=0 holder
  while holder=$(lock_holder) && [ -n "$holder" ]; do
    [ $waited = 0 ] && echo "deps.sh: waiting for the package manager's lock ($holder)"
    if [ $waited -ge 600 ]; then
      echo "deps.sh: the package manager's lock is still held after $waited s ($holder); apt-get tries itself" >&2
      return
    fi
    sleep 5
    waited=$((waited + 5))
  done
  [ $waited = 0 ] || echo "deps.sh: the package manager's lock is free after $waited s"
}
# apt waits for its own locks too, should another run take them in between.
apt_wait=(-o DPkg::Lock::Timeout=600)

wait_for_locks
if [ "$need_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $SUDO dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get "${apt_wait[@]}" update -qq
wait_for_locks
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
