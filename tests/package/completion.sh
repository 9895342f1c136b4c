#!/usr/bin/env bash
# The bash completion of aclone: sourced after bash-completion's own script,
# it is called as the shell calls it (COMP_WORDS split as bash splits them at
# ':' and '>', a quoted word kept whole) and its COMPREPLY checked. With a
# binary, the switches it offers are also checked against the ones the
# binary's usage text lists.
#
#   bash tests/package/completion.sh [completion file] [aclone binary]
#
# Exits 77 (a skip for ctest) where bash-completion is not installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
completion=${1:-$here/../../packaging/bash-completion/aclone}
binary=${2:-}
[[ -z $binary || $binary == /* ]] || binary=$PWD/$binary
framework=/usr/share/bash-completion/bash_completion

if [[ ! -r $framework ]]; then
  echo "completion test: skipped: $framework is missing (Debian's bash-completion)"
  exit 77
fi
# bash-completion reads a few settings of an interactive shell; it needs none
# of them here.
# shellcheck disable=SC1090
source "$framework" || { echo "completion test: FAILED: $framework does not load" >&2; exit 1; }
# shellcheck disable=SC1090
source "$completion" || { echo "completion test: FAILED: $completion does not load" >&2; exit 1; }
[[ $(complete -p aclone 2>/dev/null) == "complete -F _aclone aclone" ]] ||
  { echo "completion test: FAILED: $completion registers no completion for aclone" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir source "second folder" logs
touch log.txt notes.txt "my log"

failed=0
passed=0

# check LINE EXPECTED: LINE holds the words as bash gives them in COMP_WORDS,
# separated by blanks, the last one being completed; EXPECTED is the sorted
# COMPREPLY, one entry a line.
check() {
  local -a given=()
  local words=$1 expected=$2 got i
  read -r -a given <<<"$words"
  [[ $words == *' ' ]] && given+=("")
  COMP_WORDS=("${given[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  # The line as typed: the words joined by blanks, but for none around a
  # ':', which bash splits off as a word of its own.
  COMP_LINE=${COMP_WORDS[0]}
  for ((i = 1; i <= COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == ":" || ${COMP_WORDS[i - 1]} == ":" ]]; then
      COMP_LINE+=${COMP_WORDS[i]}
    else
      COMP_LINE+=" ${COMP_WORDS[i]}"
    fi
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _aclone aclone "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  if [[ $got == "$expected" ]]; then
    ((passed++))
  else
    ((failed++))
    echo "completion test: FAILED: '$COMP_LINE' completes to:"
    printf '  [%s]\n' "${COMPREPLY[@]}"
    echo "  and should to:"
    [[ -z $expected ]] || sed 's/.*/  [&]/' <<<"$expected"
  fi
}

every_switch=$'-b:a\n-b:c\n-c\n-l:e\n-l:r\n-m\n-n\n-o:n\n-o:u\n-o:y\n-r\n-s\n-t:\n-x:'

# Switches: all of them, a value after ':' (the shell completes the part
# after the colon), none of a letter the line has already.
check "aclone -" "$every_switch"
check "aclone -l : " $'e\nr'
check "aclone -o : n" $'n'
check "aclone -o : " $'n\nu\ny'
check "aclone -l:e -O:Y source -" $'-b:a\n-b:c\n-c\n-m\n-n\n-r\n-s\n-t:\n-x:'
check "aclone -n -m source -" $'-b:a\n-b:c\n-c\n-l:e\n-l:r\n-o:n\n-o:u\n-o:y\n-r\n-s\n-t:\n-x:'
check "aclone -t" $'-t:'
# -x may be given again and again.
check "aclone -x:*.tmp -X:old -x" $'-x:'
check "aclone -s -b" $'-b:a\n-b:c'
check "aclone -o:u -C source logs -" $'-b:a\n-b:c\n-l:e\n-l:r\n-m\n-n\n-r\n-s\n-t:\n-x:'

# The two path arguments: folders only; a switch between them counts for none.
check "aclone " $'logs\nsecond folder\nsource'
check "aclone s" $'second folder\nsource'
check "aclone -s source " $'logs\nsecond folder\nsource'

# After both paths: the switches, no more folders.
check "aclone source logs " "$every_switch"
check "aclone source logs -r x" ""

# The log, in quotes or after a backslash: files and folders, '>' or '>>'
# kept; an unquoted '>' is the shell's own redirection, also completed.
check "aclone source logs '>l" $'>log.txt\n>logs/'
check "aclone source logs '>>no" $'>>notes.txt'
check "aclone source logs \">my" $'>my log'
check "aclone source logs \\>no" $'\\>notes.txt'
check "aclone source logs \\>\\>no" $'\\>\\>notes.txt'
check "aclone source logs \\>my" $'\\>my\\ log'
check "aclone '>log.txt' source " $'logs\nsecond folder\nsource'
check "aclone source logs > no" $'notes.txt'

# The switches the completion knows are those of the usage text.
if [[ -n $binary ]]; then
  usage=$("$binary" </dev/null 2>/dev/null)
  listed=$(
    while IFS= read -r line; do
      [[ $line =~ ^$'\t'(-[a-zA-Z])(:([a-zA-Z](\|[a-zA-Z])*|[A-Z]+))?$'\t' ]] || continue
      if [[ -n ${BASH_REMATCH[3]} ]]; then
        IFS='|' read -r -a values <<<"${BASH_REMATCH[3]}"
        # Capitals stand for a value typed there (a number, a pattern): the
        # switch is offered up to its ':'.
        for value in "${values[@]}"; do
          [[ $value == [A-Z]* && $value != *[a-z]* ]] && value=""
          echo "${BASH_REMATCH[1]}:$value"
        done
      else
        printf '%s\n' "${BASH_REMATCH[1]}"  # echo would take -n for its own
      fi
    done <<<"$usage" | LC_ALL=C sort -u
  )
  known=$(printf '%s\n' "${_aclone_switches[@]}" | LC_ALL=C sort -u)
  if [[ -z $listed ]]; then
    ((failed++))
    echo "completion test: FAILED: no switch found in the usage text of $binary"
  elif [[ $listed != "$known" ]]; then
    ((failed++))
    echo "completion test: FAILED: the usage text of $binary lists the switches"
    sed 's/^/  /' <<<"$listed"
    echo "  and the completion offers"
    sed 's/^/  /' <<<"$known"
  else
    ((passed++))
  fi
fi

echo "$passed passed, $failed failed"
((failed == 0))
