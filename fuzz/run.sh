#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time on its seed
# corpus (fuzz/corpus/<target>/); fails on the first finding.
# Usage: fuzz/run.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$(mktemp -d /tmp/aclone-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for exe in build/fuzz/fuzz_*; do
  name=$(basename "$exe")
  corpus=$work/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "== $name ($seconds s)"
  if ! (cd "$work" && "$OLDPWD/$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "$corpus" 2>"$work/$name.log"); then
    tail -60 "$work/$name.log"
    echo "FINDING in $name"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$name.log" | sed "s/^/   /"
  fi
done
exit $status
