#!/usr/bin/env bash
# Smoke tests of the Windows build (aclone.exe) under Wine.
#
#   tests/windows/smoke.sh [ACLONE_EXE]
#
# ACLONE_EXE defaults to build/windows/aclone.exe (the windows preset); the
# libaclone_core.a beside it is used for the test build of the copy runs.
# Needs wine (wine64), the MinGW-w64 cross compiler (for the test programs
# below), iconv, attr and the ru_RU.UTF-8 locale (scripts/install-deps.sh
# provides them all); the double-byte check also needs ja_JP.UTF-8 and is
# skipped without it.
#
# Everything runs in a fresh temporary folder with its own Wine prefix,
# removed at the end. Every Wine run is under a timeout. Exit status: 0 when
# every check passed, 1 when one failed or the suite could not run.
#
# How it runs: each program is started by a small launcher (launch.cpp) that
# gives it an exact raw command line and records its whole exit code (a Linux
# exit status keeps only 8 bits). The display variables are removed, so Wine
# has no display: a message box cannot be shown and MessageBoxA returns at
# once (-1, last error 1400), never waiting for an answer; a bogus DISPLAY
# gives the same. Only a working display would show a real, waiting box.
#
# What Wine cannot give: per-file compression. Its volumes report persistent
# ACLs but not FILE_FILE_COMPRESSION, so aclone.exe itself stops at the
# volume check (0x100). The copy runs use a test build of the same program
# (wine_ntfs.cpp) in which only those answers are filled in.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=$(realpath -e "${1:-$root/build/windows/aclone.exe}") || {
  echo "smoke: no aclone.exe (build the windows preset first)" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/aclone-smoke.XXXXXX")
export WINEPREFIX=$work/prefix
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Wine without a display, quiet, without the Mono and Gecko installers, in the
# Russian locale: ANSI code page 1251, OEM code page 866.
unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE
export WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml='
# (LANG is given to each Wine run; the tools of this script keep the caller's.)
winelang=ru_RU.UTF-8

failures=0
pass() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s: %s\n' "$1" "$2"
  failures=$((failures + 1))
}

# The Windows form of a Linux path: Wine's drive Z: is the root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The launcher, built for Windows next to the test data.
launch=$work/launch.exe
if ! x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static "$here/launch.cpp" -o "$launch"; then
  echo "smoke: cannot build the launcher" >&2
  exit 1
fi

if ! LANG=$winelang timeout 300 wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || ! timeout 60 wineserver -w; then
  echo "smoke: cannot create the Wine prefix:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi

# The expected texts. usage_en.txt and usage_ru.txt hold the program's usage
# strings, one a line, in UTF-8, with \n and \t for line feeds and tabs in
# them. Each string is written with a line end after it: on a log file the two
# bytes CR LF, so that a line feed inside a string stays a bare LF there; on
# the standard output a line feed through the runtime's text-mode stream, so
# that every line feed there becomes CR LF. Texts go in code page 1251 to a
# disk file and in 866 to a pipe or console.
strings() { while IFS= read -r s; do printf "%b$2" "$s"; done <"$here/usage_$1.txt"; }
for block in en ru; do
  strings "$block" '\r\n' >"$work/log_$block.utf8"
  strings "$block" '\n' | sed 's/$/\r/' >"$work/usage_$block.utf8"
done
for kind in log usage; do
  cat "$work/${kind}_en.utf8" "$work/${kind}_ru.utf8" >"$work/${kind}_both.utf8"
  for text in en ru both; do
    for cp in 1251 866; do
      iconv -f UTF-8 -t "CP$cp" "$work/${kind}_$text.utf8" >"$work/${kind}_$text.$cp" || exit 1
    done
  done
done
: >"$work/nothing.1251"
: >"$work/nothing.866"

W=$(winpath "$work")
program=$(winpath "$exe")
# Relative paths are taken from the current folder, which the program gets
# from here (Wine shows it as Z:...).
cd "$work" || exit 1

# run NAME CHANNEL CODEPAGE TAIL: starts $program (aclone.exe unless said
# otherwise) with the command line "PROGRAM" TAIL (TAIL is UTF-8 here and
# given to the program in CODEPAGE), its
# standard output a disk file (CHANNEL file) or a pipe (CHANNEL pipe). Sets
# $out (the output file) and $code (the exit code, empty when unknown).
run() {
  local name=$1 channel=$2 codepage=$3 tail=$4 id
  id=$((++runs))
  out=$work/run$id.out
  code=
  printf '"%s" %s' "$program" "$tail" | iconv -f UTF-8 -t "CP$codepage" >"$work/run$id.line" || {
    fail "$name" "command line not representable in code page $codepage"
    return 1
  }
  local status
  if [[ $channel == pipe ]]; then
    LANG=$winelang timeout -k 10 120 wine "$launch" "$W\\run$id.line" "$W\\run$id.code" </dev/null 2>"$work/run$id.err" | cat >"$out"
    status=${PIPESTATUS[0]}
  else
    LANG=$winelang timeout -k 10 120 wine "$launch" "$W\\run$id.line" "$W\\run$id.code" </dev/null >"$out" 2>"$work/run$id.err"
    status=$?
  fi
  if ((status != 0)); then
    fail "$name" "the run did not complete (status $status; 124 is the timeout): $(tr '\n' ' ' <"$work/run$id.err")"
    return 1
  fi
  code=$(tr -d '\r\n' <"$work/run$id.code")
}
runs=0

# expect NAME CHANNEL EXPECTED_CODE EXPECTED_OUTPUT TAIL: one run, its exit
# code and its standard output (usage_en, usage_ru, usage_both or nothing;
# in code page 1251 for a file, 866 for a pipe).
expect() {
  local name=$1 channel=$2 want=$3 text=$4 tail=$5 cp=1251
  [[ $channel == pipe ]] && cp=866
  run "$name" "$channel" 1251 "$tail" || return
  if [[ $code != "$want" ]]; then
    fail "$name" "exit code $code, expected $want"
  elif ! cmp -s "$out" "$work/$text.$cp"; then
    fail "$name" "standard output is not $text in code page $cp ($(cmp "$out" "$work/$text.$cp" 2>&1 | head -1))"
  else
    pass "$name"
  fi
}

# file_is NAME FILE EXPECTED: FILE holds exactly the bytes of EXPECTED.
file_is() {
  if [[ ! -f $2 ]]; then
    fail "$1" "${2#"$work"/} was not created"
  elif ! cmp -s "$2" "$3"; then
    fail "$1" "${2#"$work"/} differs from ${3#"$work"/} ($(cmp "$2" "$3" 2>&1 | head -1))"
  else
    pass "$1"
  fi
}

absent() {
  if [[ -e $2 ]]; then fail "$1" "${2#"$work"/} exists"; else pass "$1"; fi
}

# ---- The binary -------------------------------------------------------------
# Self-contained: it imports from system DLLs only, no MinGW runtime DLL.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
if [[ -n $imports && -z $(tr ' ' '\n' <<<"$imports" | grep -vxE 'kernel32\.dll|user32\.dll|advapi32\.dll|msvcrt\.dll|') ]]; then
  pass "aclone.exe imports system DLLs only ($imports)"
else
  fail "aclone.exe imports system DLLs only" "imports: $imports"
fi

# ---- Usage text, code pages, exit codes -----------------------------------
#      name                                    channel code  standard output  command line after the program
expect "no arguments: usage to a disk file"    file    0     usage_both       ''
expect "no arguments: usage to a pipe"         pipe    0     usage_both       ''
expect "-l:e: the English block alone"         file    0     usage_en         '-l:e'
expect "/L:R on a pipe: the Russian block"     pipe    0     usage_ru         '/L:R'
expect "one path argument: usage"              file    0     usage_both       'src'
expect "bad switch: 0x10 and usage"            file    16    usage_both       '-x'
expect "three path arguments: 0x20 and usage"  file    32    usage_both       'a b c'
expect "bad switch and three paths: 0x30"      pipe    48    usage_both       '-q a b c'

# ---- The log file ----------------------------------------------------------
expect "log argument: nothing on the output"   file    0     nothing          ">$W\\log.txt"
file_is "log argument: usage in the log, 1251, CR LF after each string" "$work/log.txt" "$work/log_both.1251"

printf 'earlier run\r\n' >"$work/append.txt"
cat "$work/append.txt" "$work/log_en.1251" >"$work/append.expected"
expect "append argument (>>)"                  file    0     nothing          "-l:e >>$W\\append.txt"
file_is "append argument: usage after the old lines" "$work/append.txt" "$work/append.expected"

expect "two log arguments: the first is used"  file    0     nothing          ">$W\\first.txt >$W\\second.txt"
file_is "two log arguments: usage in the first" "$work/first.txt" "$work/log_both.1251"
absent "two log arguments: the second ignored" "$work/second.txt"

# Quotes: a section around the whole argument, and one opening and closing
# in the middle of it.
expect "quoted log name with a blank"          file    0     nothing          "\">$W\\my log.txt\""
file_is "quoted log name with a blank: the log" "$work/my log.txt" "$work/log_both.1251"
expect "quotes in the middle of a log name"    file    0     nothing          ">$W\\mid\" \"quote.txt"
file_is "quotes in the middle of a log name: the log" "$work/mid quote.txt" "$work/log_both.1251"

expect "relative log name"                    file    0     nothing          '">rel log.txt"'
file_is "relative log name: the log in the current folder" "$work/rel log.txt" "$work/log_both.1251"

# ---- A copy run ------------------------------------------------------------
# Wine reports no per-file compression on any volume (flags 0x0A: persistent
# ACLs, case-preserved names), so the volume check refuses the source: 0x100,
# the whole RunStatus as the exit code; nothing is written or created.
mkdir -p "$work/source tree/sub"
printf 'data\r\n' >"$work/source tree/a.txt"
printf 'more\r\n' >"$work/source tree/sub/b.txt"
expect "copy run: volume refused, 0x100"       file    256   nothing          "\"$W\\source tree\" \"$W\\copy of it\" >$W\\copy.log"
absent "copy run: no destination made"         "$work/copy of it"
absent "copy run: no log file made"            "$work/copy.log"
expect "rights-only run: volume refused"       file    256   nothing          "-s -b:c \"$W\\source tree\" \"$W\\source tree\""
expect "bad switch and a copy run: 0x110"      pipe    272   nothing          "-z \"$W\\source tree\" \"$W\\copy of it\""

# ---- A whole copy run on Wine's files ---------------------------------------
# wine_ntfs.cpp builds the same program with the two answers that Wine cannot
# give filled in (a volume with per-file compression; every item reads as
# uncompressed), so that a copy goes through every pass on Wine's real
# listing, copy, folder, attribute and security calls.
lib=$(dirname "$exe")/libaclone_core.a
ntfs=$work/aclone-ntfs.exe
if [[ ! -f $lib ]]; then
  printf 'skip  copy runs on Wine (no %s beside aclone.exe)\n' "${lib##*/}"
elif ! x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -I"$root/src" -DWIN32_LEAN_AND_MEAN -DNOMINMAX -fexec-charset=CP1251 \
    -static -static-libgcc -static-libstdc++ "$root/src/main/entry_windows.cpp" "$here/wine_ntfs.cpp" "$lib" \
    -luser32 -ladvapi32 -o "$ntfs"; then
  fail "copy runs on Wine" "cannot build the test program"
else
  program=$(winpath "$ntfs")
  src=$work/tree
  dst=$work/copy
  mkdir -p "$src/Отчёты" "$src/sub/deeper" "$src/empty" "$dst"
  printf 'data\r\n' >"$src/a.txt"
  printf 'hidden\r\n' >"$src/hidden.txt"
  setfattr -n user.DOSATTRIB -v '"0x2"' "$src/hidden.txt"  # Wine's own record of the hidden bit
  printf 'итог\r\n' >"$src/Отчёты/итог за год.txt"
  printf 'name outside code page 1251\r\n' >"$src/日本.txt"  # copied by its UTF-16 name; logged as ??.txt
  head -c 300000 /dev/urandom >"$src/sub/deeper/random.bin"
  S=$(winpath "$src")
  D=$(winpath "$dst")

  # The expected log: the headings, then one line per item and pass, and the
  # root folder's line; items come in the order of the listing, so lines are
  # compared as sorted lists below the headings.
  {
    for f in a.txt hidden.txt 'Отчёты\итог за год.txt' 'sub\deeper\random.bin' '??.txt'; do
      printf '%s\\%s => %s\\%s\r\n' "$S" "$f" "$D" "$f"
      printf '%s\\%s => %s\\%s\r\n' "$S" "$f" "$D" "$f"
    done
    for d in 'Отчёты' sub 'sub\deeper' empty; do
      printf '%s\\%s\\ => %s\\%s\\\r\n' "$S" "$d" "$D" "$d"
      printf '%s\\%s\\ => %s\\%s\\\r\n' "$S" "$d" "$D" "$d"
    done
    printf '%s\\ => %s\\\r\n' "$S" "$D"
    printf 'Copying files and folders:\r\nКопирование файлов и каталогов:\r\n'
    printf 'Copying user access rights:\r\nКопирование прав доступа пользователей:\r\n'
  } | iconv -f UTF-8 -t CP1251 | LC_ALL=C sort >"$work/copy.expected"

  expect "copy run through every pass: 0"      file    0     nothing          "-b:c -r \"$S\" \"$D\" >$W\\copy.log"
  LC_ALL=C sort "$work/copy.log" >"$work/copy.sorted" 2>/dev/null
  if ! cmp -s "$work/copy.sorted" "$work/copy.expected"; then
    fail "copy run: the log" "lines differ: $(diff "$work/copy.sorted" "$work/copy.expected" | iconv -f CP1251 -t UTF-8 | head -5 | tr '\n' ' ')"
  elif [[ $(head -n 1 "$work/copy.log") != 'Copying files and folders:'$'\r' ]]; then
    fail "copy run: the log" "does not begin with the copy heading"
  else
    pass "copy run: the log, one line per item and pass, 1251, CR LF"
  fi
  if diff -r "$src" "$dst" >/dev/null; then pass "copy run: same tree, same bytes"; else
    fail "copy run: same tree, same bytes" "$(diff -r "$src" "$dst" 2>&1 | head -3 | tr '\n' ' ')"; fi
  if [[ $(getfattr --only-values -n user.DOSATTRIB "$dst/hidden.txt" 2>/dev/null) == 0x2 ]]; then
    pass "copy run: the hidden attribute carried over"
  else
    fail "copy run: the hidden attribute carried over" "no hidden bit on the copy"
  fi

  expect "second run, -o:y: files overwritten" file    0     nothing          "-o:y -l:e \"$S\" \"$D\" >$W\\again.log"
  expect "rights only (-s)"                    file    0     nothing          "-s -b:a \"$S\" \"$D\" >$W\\rights.log"
  # The overwrite question is a box; Wine cannot show it and it answers at
  # once (-1), which the program takes as the default button, No: every
  # existing file is skipped and the run goes on.
  expect "overwrite question without a display" file   0     nothing          "-l:e \"$S\" \"$D\" >$W\\asked.log"
  asked=$(iconv -f CP1251 -t UTF-8 "$work/asked.log" | tr '\r\n' '|#')
  if [[ $asked == "Copying files and folders:|#File already exists: $D\\"*" - skipped|#"*"Copying user access rights:|#"* &&
        $asked != *"operation aborted"* ]]; then
    pass "overwrite question without a display: every existing file skipped, the run goes on"
  else
    fail "overwrite question without a display" "log: $asked"
  fi

  # The mirror (-m) on Wine's real removal calls: a stale file, a read-only
  # one (no write bit, which Wine reads as the attribute), a stale folder
  # tree and a stale folder in a folder the source has go, one line each,
  # what a folder held before the folder; the tree is the source's again.
  mkdir -p "$dst/old/inner" "$dst/sub/gone"
  printf 'stale\r\n' >"$dst/stale.txt"
  printf 'read-only\r\n' >"$dst/read-only.txt"
  chmod a-w "$dst/read-only.txt"
  printf 'x\r\n' >"$dst/old/inner/x.txt"
  printf 'y\r\n' >"$dst/sub/gone/y.txt"
  # The same run first as a dry run (-n): the same log, and nothing changed.
  rm -rf "$work/before-dry"
  cp -a "$dst" "$work/before-dry"  # names, data, modes and times
  expect "dry run of the mirror run (-n)"      file    0     nothing          "-n -m -o:y -l:e \"$S\" \"$D\" >$W\\dry.log"
  modes() { (cd "$1" && find . -printf '%p %m %T@\n' | LC_ALL=C sort); }
  if diff -r "$work/before-dry" "$dst" >/dev/null && [[ $(modes "$work/before-dry") == "$(modes "$dst")" ]]; then
    pass "dry run: nothing removed or changed"
  else
    fail "dry run: nothing removed or changed" "$(diff -r "$work/before-dry" "$dst" 2>&1 | head -3 | tr '\n' ' ')"
  fi
  expect "mirror run (-m)"                     file    0     nothing          "-m -o:y -l:e \"$S\" \"$D\" >$W\\mirror.log"
  if cmp -s "$work/dry.log" "$work/mirror.log"; then pass "dry run: the log of the run that followed"; else
    fail "dry run: the log of the run that followed" "$(diff "$work/dry.log" "$work/mirror.log" | head -5 | tr '\r\n' ' ')"; fi
  mirrored=$(tr '\r\n' '|#' <"$work/mirror.log")
  removed=yes
  for item in 'stale.txt' 'read-only.txt' 'old\inner\x.txt' 'old\inner\' 'old\' 'sub\gone\y.txt' 'sub\gone\'; do
    [[ $mirrored == *"|#Removed: $D\\$item|#"* ]] || removed="no line for $item"
  done
  [[ $mirrored == *"Removed: $D\\old\\inner\\x.txt|#"*"Removed: $D\\old\\|#"* ]] || removed="the folder before its contents"
  if [[ $removed != yes ]]; then
    fail "mirror run: the lines" "$removed: $mirrored"
  elif ! diff -r "$src" "$dst" >/dev/null; then
    fail "mirror run: the source's tree again" "$(diff -r "$src" "$dst" 2>&1 | head -3 | tr '\n' ' ')"
  else
    pass "mirror run: every stale item removed with its line, the source's tree again"
  fi

  # -x leaves items out, names compared without regard to case as Windows
  # compares them: the source's Notes.TMP is not copied, and under -m the
  # destination's own OLD.tmp, which the source lacks, stays.
  printf 'notes\r\n' >"$src/Notes.TMP"
  printf 'old\r\n' >"$dst/OLD.tmp"
  expect "mirror run leaving *.tmp out (-x)"   file    0     nothing          "-m -o:u -x:*.tmp -l:e \"$S\" \"$D\" >$W\\exclude.log"
  if [[ -e $dst/Notes.TMP ]]; then
    fail "-x: a name of another case is left out" "Notes.TMP was copied"
  elif [[ ! -e $dst/OLD.tmp ]]; then
    fail "-x: the destination's own item stays under -m" "OLD.tmp was removed"
  elif grep -qi 'notes.tmp\|old.tmp' "$work/exclude.log"; then
    fail "-x: no line for what is left out" "$(tr '\r\n' '|#' <"$work/exclude.log")"
  else
    pass "-x: left out without regard to case, kept under -m, no line"
  fi
  rm -f "$src/Notes.TMP" "$dst/OLD.tmp"
  program=$(winpath "$exe")
fi

# ---- A double-byte ANSI code page ------------------------------------------
# In code page 932, U+8868 is 0x95 0x5C: its second byte is a backslash. Kept
# whole, the quote after it opens a section and the log is "<U+8868>x y.txt";
# taken byte by byte, 0x5C and the quote would give a literal quote instead.
if locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
  dbcs=$(printf '\xe8\xa1\xa8')
  winelang=ja_JP.UTF-8 run "double-byte character before a quote" file 932 ">$W\\${dbcs}\"x y\".txt"
  if [[ $code != 0 ]]; then
    fail "double-byte character before a quote" "exit code $code, expected 0"
  else
    file_is "double-byte character before a quote: the log" "$work/${dbcs}x y.txt" "$work/log_both.1251"
  fi
else
  printf 'skip  double-byte character before a quote (no ja_JP.UTF-8 locale)\n'
fi

echo "smoke: $runs runs, $failures failed checks"
((failures == 0))
