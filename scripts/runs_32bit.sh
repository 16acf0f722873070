#!/usr/bin/env bash
# Exit status 0 when this machine's kernel itself runs 32-bit x86 programs,
# 1 when it doesn't; the reason on standard output. Machines differ in this
# (a kernel built without 32-bit emulation answers "Exec format error"), and
# no package changes it, so it is probed: a 32-bit x86 program of 122 bytes
# is written out and run. It asks the kernel for its machine name (uname) and
# exits 0 when that is "x86_64...", as a 64-bit kernel answers a 32-bit
# program it runs itself, and 1 otherwise: an emulator that binfmt_misc may
# have registered for such programs (qemu-user answers "i686") is not the
# kernel running them.
set -euo pipefail
probe=$(mktemp "${TMPDIR:-/tmp}/linkpatch-i386-probe.XXXXXX")
trap 'rm -f "$probe"' EXIT
bytes=(
  7f454c46 01010100 00000000 00000000  # ELF, 32-bit, little-endian
  0200 0300 01000000 54800408          # an executable for i386, entry 0x08048054
  34000000 00000000 00000000           # program headers at 52, no sections
  3400 2000 0100 0000 0000 0000        # header sizes, one program header
  01000000 00000000 00800408 00800408  # one segment: the whole file at 0x08048000,
  7a000000 7a000000 05000000 00100000  #   122 bytes, read and execute
  b87a000000                           # mov eax, 122 (newuname)
  81ec90010000                         # sub esp, 400
  89e3                                 # mov ebx, esp
  cd80                                 # int 0x80
  31db                                 # xor ebx, ebx
  81bc24040100007838365f              # cmp dword [esp + 260], "x86_" (the machine name)
  7401                                 # je +1
  43                                   # inc ebx
  b801000000                           # mov eax, 1 (exit)
  cd80                                 # int 0x80
)
hex=$(printf '%s' "${bytes[@]}")
printf "$(sed 's/../\\x&/g' <<<"$hex")" >"$probe"
chmod +x "$probe"
if reason=$("$probe" 2>&1); then
  echo "this kernel runs 32-bit x86 programs"
  exit 0
elif [ -z "$reason" ]; then
  echo "this kernel runs no 32-bit x86 programs itself (only an emulator registered for them does)"
  exit 1
fi
# bash reports the failed exec itself, after the program's path.
echo "this kernel runs no 32-bit x86 programs (${reason##*: })"
exit 1
