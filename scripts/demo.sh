#!/usr/bin/env bash
# Installs what building needs (the compiler, CMake, libcap: not the test
# tools, which scripts/test-all.sh installs), builds the program alone in
# build/program and copies a small sample tree with its rights, printing one
# line per item.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build
cmake -S . -B build/program -DCMAKE_BUILD_TYPE=Release -DACLONE_TESTS=OFF >/dev/null
cmake --build build/program -j "$(nproc)" >/dev/null

# /var/tmp is on the disk on every Debian machine (/tmp may be a tmpfs, which
# keeps no compression flag and is refused as a destination).
work=$(mktemp -d /var/tmp/aclone-demo-XXXXXX)
src=$work/source
mkdir -p "$src/docs/old" "$src/empty"
echo "hello" > "$src/readme.txt"
echo "minutes" > "$src/docs/minutes.txt"
echo "archive" > "$src/docs/old/2019.txt"
chmod 640 "$src/docs/minutes.txt"
setfacl -m u:nobody:r "$src/docs/minutes.txt" 2>/dev/null || true

# The destination folder must exist: the program copies into it.
mkdir -p "$work/copy"

echo "Copying $src to $work/copy:"
status=0
./build/program/aclone -b:c -o:y "$src" "$work/copy" || status=$?
echo "exit code: $status"
if diff -r "$src" "$work/copy" >/dev/null; then
  echo "The copy is in $work/copy, identical to the source."
else
  echo "The copy in $work/copy differs from the source:"
  diff -r "$src" "$work/copy" || true
fi
exit "$status"
