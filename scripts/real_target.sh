#!/usr/bin/env bash
# The real target on a machine whose kernel runs no 32-bit programs: the
# 32-bit Windows programs (build-win/bin/linkpatch.exe and linkpatch-tool.exe)
# run under wine64, whose 32-bit loader qemu-i386-static runs. The emulator is
# registered for i386 ELF programs (binfmt_misc, F flag) in a private user,
# mount and PID namespace only: the registration lives and dies with the
# namespace, nothing machine-wide changes (checked before, while and after
# the programs run, where this script may look at the machine's own
# binfmt_misc). Where the namespace or binfmt_misc in it isn't available,
# it says so in one line and skips.
#
# Each case of the table below makes a generated installation with the
# native tool, runs the 32-bit Windows program on one copy and the native
# program on an identical copy, and compares what they print (CR LF turned
# to LF), their exit status and every file's bytes. Every 32-bit process
# pays Wine's start under qemu (see docs/TESTING.md), so a case starts as few
# as it can and the cases run side by side (LINKPATCH_REAL_TARGET_JOBS, 2).
#
# Needs the native build (build/bin) and the 32-bit Windows build
# (build-win/bin); works in build-win/real-target. Exit status 0 when every
# case passed or the stage was skipped, 1 when a case failed, 2 on bad use.
set -eEuo pipefail
trap 'echo "real_target.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
native_bin=$root/build/bin
win_bin=$root/build-win/bin
work=$root/build-win/real-target
prefix=$root/build-win/wine64-real-target
wine64=/usr/lib/wine/wine64
wine32_dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
qemu=$(command -v qemu-i386-static || true)
# One 32-bit process start may take this long (a few minutes on a busy
# machine); a hang fails the case.
start_limit=${LINKPATCH_REAL_TARGET_TIMEOUT:-1200}
jobs=${LINKPATCH_REAL_TARGET_JOBS:-2}

# The cases: name | layout | installation | what the 32-bit programs do.
# Installations: sample (linkpatch-tool sample: plain, compressed, motion and
# compressed motion entries), beyond-4GiB (the sample's first archive once
# more after a 4 GiB hole, its patched entries moved there in the index).
# Runs: patcher (the patch executable, built on linkpatch.exe), apply-undo
# (linkpatch-tool.exe apply, then undo). Every patch here holds a whole-entry
# patch of a plain and of a compressed entry (an expansion) and motion
# patches of a plain and of a compressed motion entry.
# The file above 4 GiB is read and written by the patcher, by apply and by
# undo.
cases=(
  "patcher:first          | first  | sample      | patcher"
  "patcher:second         | second | sample      | patcher"
  "patcher:beyond-4GiB    | first  | beyond-4GiB | patcher"
  "apply-undo:beyond-4GiB | first  | beyond-4GiB | apply-undo"
)

say() { echo "Real-target stage: $*"; }
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }

# --- Inside the namespace: register the emulator, then run the cases. -----
if [ "${1:-}" = --in-namespace ]; then
  name=$2
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # i386 ELF executables and shared objects; F: the emulator is opened now,
  # so it is found whatever the programs' own root and paths are.
  # (binfmt_misc itself reads the \x escapes.)
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":$name:M::$magic:$mask:$qemu:F" >/proc/sys/fs/binfmt_misc/register
  # From here on the emulator runs every i386 program, also where the kernel
  # would run them itself (binfmt_misc is asked before the kernel's own ELF
  # loader): the probe must see qemu, not the kernel.
  if bash "$root/scripts/runs_32bit.sh" >/dev/null; then
    echo "the namespace's registration of qemu-i386-static does not take i386 programs" >&2
    exit 1
  fi
  # The script outside checks that the machine's own binfmt_misc didn't get
  # the registration before anything runs.
  : >"$work/registered"
  for _ in $(seq 300); do
    [ -e "$work/isolated" ] && break
    [ -e "$work/leaked" ] && exit 1
    sleep 0.1
  done
  [ -e "$work/isolated" ] || { echo "no answer from the isolation check" >&2; exit 1; }
  shift 2
  exec "$@"
fi

# --- Probes. ---------------------------------------------------------------
for needed in "$native_bin/linkpatch" "$native_bin/linkpatch-tool" "$win_bin/linkpatch.exe" \
              "$win_bin/linkpatch-tool.exe"; do
  [ -x "$needed" ] || [ -f "$needed" ] || { echo "real_target.sh: $needed is missing (build it first)" >&2; exit 2; }
done
missing=()
[ -n "$qemu" ] || missing+=(qemu-i386-static)
[ -x "$wine64" ] || missing+=("$wine64")
[ -d "$wine32_dlls" ] || missing+=("$wine32_dlls (wine32:i386)")
command -v unshare >/dev/null || missing+=(unshare)
if [ ${#missing[@]} -gt 0 ]; then
  say "skipped: ${missing[*]} missing"
  exit 0
fi
# A PID namespace of its own (its own /proc, which Wine's 32-bit loader reads
# through qemu): every process of the stage ends with it.
ns=(unshare --user --map-root-user --mount --pid --fork --kill-child --mount-proc)
if ! reason=$("${ns[@]}" true 2>&1); then
  say "skipped: no private user, mount and PID namespace here (${reason##*: })"
  exit 0
fi
if ! reason=$("${ns[@]}" sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
                               test -w /proc/sys/fs/binfmt_misc/register' 2>&1); then
  say "skipped: the namespace can't have its own binfmt_misc (Linux 6.7 or later has it): ${reason##*: }"
  exit 0
fi

# The machine's own binfmt_misc entries, where this script may look: the
# mounted one, or (as root) the machine's instance mounted in a private
# mount namespace, which leaves the machine's mounts as they are.
machine_entries() {
  if mountpoint -q /proc/sys/fs/binfmt_misc 2>/dev/null; then
    ls /proc/sys/fs/binfmt_misc
  elif [ "$(id -u)" -eq 0 ]; then
    unshare --mount sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && ls /proc/sys/fs/binfmt_misc'
  else
    echo "(not visible)"
  fi
}
entry=linkpatch-real-target-$$
# Whatever happens, nothing of ours stays registered on the machine.
cleanup() {
  local status=$?
  # The namespace's processes end with it: unshare takes its first process
  # along (--kill-child), and that one the rest.
  [ -z "${runner:-}" ] || kill -9 "$runner" 2>/dev/null || true
  if machine_entries | grep -qx "$entry"; then
    echo "real_target.sh: $entry was registered machine-wide; removing it" >&2
    if mountpoint -q /proc/sys/fs/binfmt_misc 2>/dev/null; then
      echo -1 >"/proc/sys/fs/binfmt_misc/$entry"
    else
      unshare --mount sh -c "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && echo -1 >/proc/sys/fs/binfmt_misc/$entry"
    fi
    status=1
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM
before=$(machine_entries)

say "running the 32-bit Windows programs (build-win) under wine64, qemu-i386-static registered for i386" \
    "programs in a private namespace: $(bash scripts/runs_32bit.sh || true); the namespace and its own binfmt_misc are available"

# --- The Wine prefix: 64-bit, made natively, with Wine's 32-bit DLLs. ------
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEARCH=win64
wine_version=$("$wine64" --version)
if [ "$(cat "$prefix/.made-by" 2>/dev/null)" != "$wine_version" ]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  timeout 300 "$wine64" wineboot --init </dev/null >"$prefix/boot.log" 2>&1 ||
    { cat "$prefix/boot.log" >&2; echo "real_target.sh: wineboot failed" >&2; exit 1; }
  "${WINESERVER:-wineserver}" -w
  cp -r "$wine32_dlls/." "$prefix/drive_c/windows/syswow64/"
  echo "$wine_version" >"$prefix/.made-by"
fi

# --- Each case's installation, patch and native run. ------------------------
rm -rf "$work"
mkdir -p "$work"
sample_entries=(0:0:entry:data/entry-a0-p0.bin 1:1:entry:data/entry-a1-p1.bin
                2:2:motion:data/motion-a2-p2.bin 3:3:motion:data/motion-a3-p3.bin)
# In the first archive, beyond 4 GiB: its plain entry 4, its motion entry 2
# and its compressed motion entry 3 (expanded at the archive's end).
beyond_entries=(0:4:entry:data/entry-a0-p4.bin 0:2:motion:data/motion-a2-p2.bin
                0:3:motion:data/motion-a3-p3.bin)
four_gib=4294967296

# Copies the first archive's bytes to 4 GiB on (a sparse file) and moves
# entries 2, 3 and 4 there: the upper half of their 64-bit offsets (index
# records of 32 bytes: offset, size, stored size, compressed) becomes 1, so
# that a position cut to 32 bits lands on the untouched copy below. Entry 0
# stays: an offset of 0 starts an archive's records. Writes the data of
# entry 4 for the patch.
make_beyond_4gib() {
  local game=$1 data=$2 low stored
  low=$(stat -c %s "$game/LINKDATA0.BIN")
  dd if="$game/LINKDATA0.BIN" of="$game/LINKDATA0.BIN" bs=64K seek=$four_gib oflag=seek_bytes conv=notrunc \
     status=none count="$low" iflag=count_bytes
  for record in 2 3 4; do
    printf '\x01' | dd of="$game/LINKDATA.idx" bs=1 seek=$((32 * record + 4)) conv=notrunc status=none
  done
  stored=$(od -An -t u8 -j $((32 * 4 + 16)) -N 8 "$game/LINKDATA.idx" | tr -d ' ')
  # (Any bytes of the entry's size: those of the second archive's end.)
  tail -c "$stored" "$game/LINKDATA1.BIN" >"$data/entry-a0-p4.bin"
}

# LINKPATCH_REAL_TARGET_CASES: a regular expression; only the cases whose
# names it matches run (all by default).
declare -a names layouts installs runs
for line in "${cases[@]}"; do
  IFS='|' read -r name layout install run <<<"$line"
  name=$(trim "$name")
  [[ $name =~ ${LINKPATCH_REAL_TARGET_CASES:-.} ]] || continue
  names+=("$name") layouts+=("$(trim "$layout")") installs+=("$(trim "$install")") runs+=("$(trim "$run")")
done
[ ${#names[@]} -gt 0 ] || { echo "real_target.sh: no case matches '$LINKPATCH_REAL_TARGET_CASES'" >&2; exit 2; }

for i in "${!names[@]}"; do
  dir=$work/case$i
  mkdir -p "$dir"
  (
    cd "$dir"
    "$native_bin/linkpatch-tool" sample pristine --layout "${layouts[i]}" --data data >/dev/null
    entries=("${sample_entries[@]}")
    if [ "${installs[i]}" = beyond-4GiB ]; then
      make_beyond_4gib pristine data
      entries=("${beyond_entries[@]}")
    fi
    "$native_bin/linkpatch-tool" build -o native.exe --layout "${layouts[i]}" "${entries[@]}" >/dev/null
    "$native_bin/linkpatch-tool" build -o target.exe --stub "$win_bin/linkpatch.exe" --layout "${layouts[i]}" \
      "${entries[@]}" >/dev/null
    cp -a --sparse=always pristine native
    cp -a --sparse=always pristine target
    cp native.exe native/patch.exe
    cp target.exe target/patch.exe
    # The native run, as the 32-bit one is run inside the namespace.
    case "${runs[i]}" in
      patcher)
        (cd native && ./patch.exe </dev/null >../native.out 2>&1; echo $? >../native.rc) ;;
      apply-undo)
        # The journal in the mods folder, where the ledger names it by its
        # file name alone (the same for either system's tool to read).
        (cd native && "$native_bin/linkpatch-tool" apply patch.exe </dev/null >../native.out 2>&1
         echo $? >../native.rc)
        cp -a --sparse=always native applied
        rm applied/patch.exe
        (cd native && journal=$(cd linkpatch-mods && ls | grep '\.undo$') &&
         "$native_bin/linkpatch-tool" undo "linkpatch-mods/$journal" </dev/null >../native-undo.out 2>&1
         echo $? >../native-undo.rc) ;;
      *) echo "real_target.sh: unknown run '${runs[i]}' in case ${names[i]}" >&2; exit 2 ;;
    esac
    rm native/patch.exe
  )
done

# --- The 32-bit runs, in the namespace: one script per case. ---------------
# One wineserver is kept for the whole stage (docs/TESTING.md has what the
# other settings for a start gave).
for i in "${!names[@]}"; do
  dir=$work/case$i
  # Each 32-bit run's seconds into target.times, one line per start (the
  # 32-bit process is Wine's, not this shell's child: its CPU time isn't
  # counted there).
  {
    echo "cd '$dir/target'"
    echo "TIMEFORMAT='%R %U %S'"
    case "${runs[i]}" in
      patcher)
        echo "{ time timeout $start_limit '$wine64' '$dir/target/patch.exe' </dev/null >../target.out 2>&1; }" \
             "2>>../target.times; echo \$? >../target.rc" ;;
      apply-undo)
        echo "{ time timeout $start_limit '$wine64' '$win_bin/linkpatch-tool.exe' apply patch.exe" \
             "</dev/null >../target.out 2>&1; } 2>>../target.times; echo \$? >../target.rc"
        echo "cp -a --sparse=always . ../target-applied"
        echo 'journal=$(cd linkpatch-mods && ls | grep "\.undo$")'
        echo "{ time timeout $start_limit '$wine64' '$win_bin/linkpatch-tool.exe' undo \"linkpatch-mods/\$journal\"" \
             "</dev/null >../target-undo.out 2>&1; } 2>>../target.times; echo \$? >../target-undo.rc" ;;
    esac
  } >"$dir/run.sh"
done
{
  echo "set -u"
  echo "'${WINESERVER:-wineserver}' -p"
  echo "printf '%s\n' ${!names[*]} | xargs -P $jobs -I{} bash '$work/case{}/run.sh'"
  echo "'${WINESERVER:-wineserver}' -k 2>/dev/null || true"
} >"$work/all.sh"

started=$SECONDS
"${ns[@]}" bash "$0" --in-namespace "$entry" bash "$work/all.sh" &
runner=$!
for _ in $(seq 300); do
  [ -e "$work/registered" ] && break
  kill -0 $runner 2>/dev/null || break
  sleep 0.1
done
if [ ! -e "$work/registered" ]; then
  wait $runner || true
  echo "real_target.sh: the namespace didn't register qemu-i386-static" >&2
  exit 1
fi
during=$(machine_entries)
if grep -qx "$entry" <<<"$during" || [ "$during" != "$before" ]; then
  : >"$work/leaked"
  wait $runner || true
  echo "real_target.sh: the machine's binfmt_misc changed while the namespace registered the emulator" >&2
  exit 1
fi
: >"$work/isolated"
wait $runner || { echo "real_target.sh: the namespace's run failed" >&2; exit 1; }
runner=
ran=$((SECONDS - started))
if [ "$(machine_entries)" != "$before" ]; then
  echo "real_target.sh: the machine's binfmt_misc entries changed during the stage" >&2
  exit 1
fi
[ "$before" = "(not visible)" ] && visible="not visible to this user" || visible="unchanged"

# --- Compare. -----------------------------------------------------------------
trap - ERR
failed=0
mods_folder=linkpatch-mods
# Two game folders: the same names; every file byte for byte; the mods folder
# (the tool's ledger, journals and patch copies) by what the native tool reads
# from it, installed --json, without the times of the applies and the paths
# (its files hold the time of each apply, and the journals' names with it).
same_folders() {
  local a=$1 b=$2 f name
  [ "$(cd "$a" && ls -A)" = "$(cd "$b" && ls -A)" ] || { echo "files differ: $(cd "$a" && ls -A | tr '\n' ' ')/ $(cd "$b" && ls -A | tr '\n' ' ')"; return 1; }
  for f in "$a"/* "$a"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    name=${f##*/}
    if [ "$name" = "$mods_folder" ] && [ -d "$f" ] && [ ! -L "$f" ]; then
      [ "$(mods_view "$a")" = "$(mods_view "$b")" ] ||
        { echo "$mods_folder differs: installed --json there gives"; mods_view "$a"; echo "natively:"; mods_view "$b"; return 1; }
    elif [ -f "$f" ] && [ ! -L "$f" ]; then
      same_file "$f" "$b/$name" || { echo "$name differs"; return 1; }
    else
      echo "$name is no regular file"
      return 1
    fi
  done
}
# The installed mods as the native tool lists them: the times and the
# journals' paths blanked, each patch by its file's name (the folders differ).
mods_view() {
  "$native_bin/linkpatch-tool" installed --json --dir "$1" 2>&1 |
    sed -E -e 's/"(applied|journal)": *"[^"]*"/"\1": ""/g' -e 's/"patch": *"([^"]*[\\/])?([^"\\/]*)"/"patch": "\2"/g'
}
# Files above 4 GiB here hold data in their first 64 MiB and from 4 GiB on,
# a hole between: those bytes are compared, the hole by its allocated blocks
# (reading 4 GiB of it takes minutes on a busy machine).
same_file() {
  local size
  size=$(stat -c %s "$1")
  [ "$size" = "$(stat -c %s "$2")" ] || return 1
  if [ "$size" -le $four_gib ]; then
    cmp -s "$1" "$2"
  else
    [ "$(stat -c %b "$1")" = "$(stat -c %b "$2")" ] && cmp -s -n $((64 << 20)) "$1" "$2" &&
      cmp -s -i $four_gib "$1" "$2"
  fi
}
# The six game files of two folders, byte for byte (the undo's end: as before
# the apply).
same_game_files() {
  local f
  for f in LINKDATA0.BIN LINKDATA1.BIN LINKDATA2.BIN LINKDATA3.BIN LINKDATA4.BIN LINKDATA.idx; do
    same_file "$1/$f" "$2/$f" || { echo "$f is not as before the apply"; return 1; }
  done
}
same_run() {  # what, target out, native out, target rc, native rc
  local out
  [ "$(cat "$4")" = "$(cat "$5")" ] || { echo "$1: exit status $(cat "$4"), natively $(cat "$5")"; return 1; }
  out=$(tr -d '\r' <"$2" | grep -v '^undo file: ' || true)
  [ "$out" = "$(grep -v '^undo file: ' "$3" || true)" ] ||
    { echo "$1 printed:"; printf '%s\n' "$(tr -d '\r' <"$2")"; echo "natively:"; cat "$3"; return 1; }
}
for i in "${!names[@]}"; do
  dir=$work/case$i
  problem=$(
    cd "$dir"
    rm -f target/patch.exe target-applied/patch.exe
    case "${runs[i]}" in
      patcher)
        same_run "the patcher" target.out native.out target.rc native.rc && same_folders target native ;;
      apply-undo)
        same_run apply target.out native.out target.rc native.rc && same_folders target-applied applied &&
          same_run undo target-undo.out native-undo.out target-undo.rc native-undo.rc &&
          same_folders target native && same_game_files target pristine ;;
    esac
  ) && result=ok || { result=FAILED; failed=1; }
  starts=$(awk '{ n++; wall += $1 } END { printf "%d 32-bit start%s, %.0f s", n, n == 1 ? "" : "s", wall }' \
    "$dir/target.times" 2>/dev/null || echo "no 32-bit run")
  printf 'Real-target stage: %-22s %-6s (%s)%s\n' "${names[i]}" "$result" "$starts" "${problem:+: $problem}"
done
say "${#names[@]} cases, their 32-bit runs in $ran s ($jobs side by side);" \
    "the machine's binfmt_misc $visible"
exit $failed
