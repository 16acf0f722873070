#!/usr/bin/env bash
# The mod manager at scale: N mods installed one by one on a sample of
# 15,000 entries (523 MB of archives), each of 1 to 5 whole entries, a
# quarter of them over a hot set of 8 entries (installed with --overwrite),
# then the commands a player runs, timed (median of three, wall clock, on
# the scratch folder's file system):
#   installed, status       read only, nothing changed since the last mod
#   apply                   the next mod (N+1), then uninstalled again
#   uninstall               the newest mod, then applied again
#   profile use             a profile of the first half, from all N
#   restore                 every mod out (once per N, then all put back)
# and, for installed and status, the bytes they read (rchar, from strace).
#
# usage: bench/mod_scale.sh [--tool PATH] [--scratch DIR] [--counts A,B,C,D,E] [N...]
#        (default: build/bin/linkpatch-tool, a folder under /var/tmp, 3000 x 5, N = 1 10 50 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$root/build/bin/linkpatch-tool
scratch=/var/tmp/linkpatch-mod-scale
counts=3000,3000,3000,3000,3000
sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 50 100)
max=0
for n in "${sizes[@]}"; do [ "$n" -gt "$max" ] && max=$n; done

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
echo "sample of $counts entries in $scratch/game"
"$tool" sample game --counts "$counts" >/dev/null
cp -r game stock
"$tool" extract game -o entries >/dev/null

# The mods' data: entry K:P with its first byte changed, one file per mod
# entry, and the patches built for the sample's counts.
IFS=, read -r -a per <<<"$counts"
make_mod() {  # make_mod NUMBER: mods/m<NUMBER>.exe
  local m=$1 entries=() k p n=$(( (m * 7) % 5 + 1 ))
  for ((e = 0; e < n; e++)); do
    if (( m % 4 == 0 )); then
      k=$(( (m + e) % 2 )); p=$(( 1 + (m + e) % 4 ))          # the hot set: 8 entries
    else
      k=$(( (m * 3 + e) % 5 )); p=$(( 10 + (m * 37 + e * 101) % (per[k] - 10) ))
    fi
    [ -f "entries/LINKDATA$k/$p.bin" ] || continue
    local data=mods/d$m-$e.bin
    cp "entries/LINKDATA$k/$p.bin" "$data"
    printf "\\x$(printf %02x $(( (m + e) % 251 + 1 )))" | dd of="$data" bs=1 seek=0 conv=notrunc status=none
    entries+=("$k:$p:entry:$data")
  done
  "$tool" build -o "mods/m$m.exe" --counts-from game "${entries[@]}" >/dev/null
}
mkdir -p mods
for ((m = 1; m <= max + 1; m++)); do make_mod "$m"; done

# Seconds of one run of "$@" (its output dropped).
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# The bytes a run of "$@" reads (read and pread calls), from strace.
bytes_read() {
  strace -f -qq -e trace=read,pread64 -o trace.log "$@" >/dev/null 2>&1 || true
  awk -F'= ' '/^[0-9]+ +(read|pread64)\(/ { n = $NF + 0; if (n > 0) sum += n } END { printf "%d\n", sum }' trace.log
}

printf '%-6s %10s %10s %10s %10s %12s %10s %14s %14s\n' mods installed status apply uninstall "profile use" restore \
       "installed B" "status B"
installed=0
for n in "${sizes[@]}"; do
  for ((m = installed + 1; m <= n; m++)); do
    "$tool" apply --overwrite "mods/m$m.exe" --dir game >/dev/null 2>&1
  done
  installed=$n
  t_installed=(); t_status=(); t_apply=(); t_uninstall=(); t_profile=()
  half=$(( n / 2 )); [ "$half" -ge 1 ] || half=1
  for r in 1 2 3; do
    t_installed+=("$(seconds "$tool" installed game)")
    t_status+=("$(seconds "$tool" status game)")
    t_apply+=("$(seconds "$tool" apply --overwrite "mods/m$((max + 1)).exe" --dir game)")
    "$tool" uninstall "m$((max + 1)).exe" game >/dev/null
    t_uninstall+=("$(seconds "$tool" uninstall "m$n.exe" game)")
    "$tool" apply --overwrite "mods/m$n.exe" --dir game >/dev/null 2>&1
  done
  b_installed=$(command -v strace >/dev/null && bytes_read "$tool" installed game || echo -)
  b_status=$(command -v strace >/dev/null && bytes_read "$tool" status game || echo -)
  # profile use: the first half (saved from a copy), used on all n, and
  # back to all n (not timed).
  rm -rf half && cp -r game half
  for ((m = n; m > half; m--)); do "$tool" uninstall "m$m.exe" half >/dev/null 2>&1 || true; done
  "$tool" profile delete first-half half >/dev/null 2>&1 || true
  "$tool" profile save first-half half >/dev/null
  mkdir -p game/linkpatch-mods/profiles
  cp half/linkpatch-mods/profiles/first-half.profile game/linkpatch-mods/profiles/
  rm -rf half
  "$tool" profile delete all game >/dev/null 2>&1 || true
  "$tool" profile save all game >/dev/null
  for r in 1 2 3; do
    t_profile+=("$(seconds "$tool" profile use first-half game)")
    "$tool" profile use all game >/dev/null 2>&1
  done
  # restore: every mod out, then all n installed again for the next round.
  t_restore=$(seconds "$tool" restore game)
  if [ "$n" != "${sizes[-1]}" ]; then
    for ((m = 1; m <= n; m++)); do "$tool" apply --overwrite "mods/m$m.exe" --dir game >/dev/null 2>&1; done
  fi
  printf '%-6s %10.3f %10.3f %10.3f %10.3f %12.3f %10.3f %14s %14s\n' "$n" "$(median3 "${t_installed[@]}")" \
         "$(median3 "${t_status[@]}")" "$(median3 "${t_apply[@]}")" "$(median3 "${t_uninstall[@]}")" \
         "$(median3 "${t_profile[@]}")" "$t_restore" "$b_installed" "$b_status"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
