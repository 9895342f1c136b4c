#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time on its seed
# corpus (fuzz/corpus/<target>/); fails on the first finding. An input that
# makes a target crash, leak or hang is kept in build/fuzz/crashes/ and shown
# with its path and a hex dump.
# Usage: fuzz/run.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

crashes=$PWD/build/fuzz/crashes
mkdir -p "$crashes"
work=$(mktemp -d /tmp/aclone-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for exe in build/fuzz/fuzz_*; do
  name=$(basename "$exe")
  corpus=$work/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "== $name ($seconds s)"
  # The artifacts (crash-*, leak-*, timeout-*, oom-*) go straight to the kept
  # folder, named after the target.
  marker=$work/$name.started
  touch "$marker"
  if ! (cd "$work" && "$OLDPWD/$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix="$crashes/$name-" -print_final_stats=1 "$corpus" 2>"$work/$name.log"); then
    tail -60 "$work/$name.log"
    echo "FINDING in $name"
    found=0
    while IFS= read -r -d '' input; do
      found=1
      echo "kept input: $input ($(stat -c %s "$input") bytes)"
      od -A x -t x1z -v "$input" | head -32
    done < <(find "$crashes" -maxdepth 1 -type f -name "$name-*" -newer "$marker" -print0)
    [ "$found" = 1 ] || echo "no input was written (see the log above)"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$name.log" | sed "s/^/   /"
  fi
done
exit $status
