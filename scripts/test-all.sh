#!/usr/bin/env bash
# Installs everything the suite needs (scripts/install-deps.sh without
# --build), builds the release and the sanitizer builds and
# runs the whole suite on each: AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer for the worker threads.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Every build here treats a compiler warning as an error.
werror=-DACLONE_WERROR=ON
for preset in release debug tsan; do
  cmake --preset "$preset" "$werror"
  cmake --build --preset "$preset" -j "$jobs"
  # Under ThreadSanitizer the slow tests (long single-threaded runs) are left
  # out: they take many times longer there and share nothing with the workers.
  if [[ $preset == tsan ]]; then
    ctest --preset "$preset" -LE slow
  else
    ctest --preset "$preset"
  fi
done

# The install, the manual page and the Debian package, installed with dpkg
# and removed again (as root; otherwise that part is skipped).
bash tests/package/check.sh

# The Windows build (cross-compiled with MinGW-w64) and its smoke tests under
# Wine; a failed check fails the run.
cmake --preset windows "$werror"
cmake --build --preset windows -j "$jobs"
bash tests/windows/smoke.sh build/windows/aclone.exe

# The fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer), each
# for a bounded time on its seed corpus; a finding fails the run. The
# configuration made here (with warnings as errors) is the one fuzz/run.sh
# builds.
cmake --preset fuzz "$werror" >/dev/null
bash fuzz/run.sh 30
