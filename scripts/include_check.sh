#!/usr/bin/env bash
# Checks every #include "..." of the product's modules against the table of
# who may use whom (README.md, "Layout"), and that no source above platform/
# asks which system it is built for, nor below the command line decides by a
# message's text, nor any changes or reads the working directory. Prints
# each line that breaks a rule and exits 1 if there is one. Usage:
# include_check.sh [ROOT] (default: this tree).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# module: the modules it may use directly. What a module may use, it may use
# through what that module may use too: the closure is taken below.
declare -A uses=(
  [base]=""
  [platform]="base"
  [archive]="platform base"
  [patch]="archive"
  [app]="patch"
  [io]="platform archive"
  [install]="archive patch io"
  [dryrun]="app"
  [journal]="install dryrun io"
  [manager]="journal"
  [cli]="manager"
  [cli/commands]="cli testdata"
  [testdata]="archive patch io"
)

# The modules in the order they are reported.
order=(base platform archive patch app io install dryrun journal manager cli
       cli/commands
       testdata)

# Every module a module may reach, itself included.
reach() {
  local module=$1 seen=" $1 " todo=($1) next used
  while [ ${#todo[@]} -gt 0 ]; do
    next=${todo[0]}
    todo=("${todo[@]:1}")
    for used in ${uses[$next]}; do
      case "$seen" in *" $used "*) ;; *) seen+="$used "; todo+=("$used") ;; esac
    done
  done
  echo "$seen"
}

# The module a header path belongs to: the longest module folder it starts
# with, or nothing for a path outside the modules.
module_of() {
  local path=$1 module best=""
  for module in "${!uses[@]}"; do
    case "$path" in "$module"/*) [ ${#module} -gt ${#best} ] && best=$module ;; esac
  done
  echo "$best"
}

# A search in, or comparison with, the text of a problem, an exception's
# what() or a file error's Reason().
message_test='(problem|reason|what\(\)|Reason\(\))[[:space:]]*\.[[:space:]]*(r?find|compare|starts_with|substr)\('

# Changing the working directory, or reading it as the place to work in.
directory_change='(\<f?chdir[[:space:]]*\(|SetCurrentDirectory|current_path[[:space:]]*\(|EnterFolder|EnterDirectory)'

failures=0
for module in "${order[@]}"; do
  allowed=$(reach "$module")
  while IFS= read -r -d '' file; do
    # A folder of its own inside this one (cli/ holds cli/commands) is checked
    # as that module.
    [ "$(module_of "$file")" = "$module" ] || continue
    while IFS=: read -r line header; do
      target=$(module_of "$header")
      if [ -z "$target" ]; then
        echo "$file:$line: includes \"$header\", which belongs to no module"
        failures=$((failures + 1))
        continue
      fi
      case "$allowed" in
        *" $target "*) ;;
        *) echo "$file:$line: $module may not use $target (includes \"$header\")"; failures=$((failures + 1)) ;;
      esac
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
    # Below the command line, outcomes are values: no code decides by the
    # text of a message (a problem, an error's what() or an OS reason).
    case "$module" in cli | cli/commands) ;; *)
      if grep -nE "$message_test" "$file" >/dev/null; then
        grep -nE "$message_test" "$file" | while IFS=: read -r line _; do
          echo "$file:$line: looks inside a message's text below the command line: give the case a field"
        done
        failures=$((failures + $(grep -cE "$message_test" "$file")))
      fi ;;
    esac
    # The working directory is the process's: no product code changes it or
    # takes it for an installation (an installation is a value, given).
    if grep -nE "$directory_change" "$file" >/dev/null; then
      grep -nE "$directory_change" "$file" | while IFS=: read -r line _; do
        echo "$file:$line: changes or reads the working directory: pass an installation instead"
      done
      failures=$((failures + $(grep -cE "$directory_change" "$file")))
    fi
    if [ "$module" != platform ] && grep -n '_WIN32' "$file" >/dev/null; then
      grep -n '_WIN32' "$file" | while IFS=: read -r line _; do
        echo "$file:$line: _WIN32 above platform/: the system's differences belong in platform/"
      done
      failures=$((failures + $(grep -c '_WIN32' "$file")))
    fi
  done < <(find "$module" \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -print0)
done

if [ $failures -gt 0 ]; then
  echo "include_check: $failures line(s) against the module table (README.md, \"Layout\") or its rules" >&2
  exit 1
fi
echo "include_check: every #include of the ${#uses[@]} modules keeps to the module table"
