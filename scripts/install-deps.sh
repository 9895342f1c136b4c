#!/usr/bin/env bash
# Installs everything that building, testing and benchmarking Aclone needs,
# from Debian's packages. Run as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  # build and unit tests
  cmake g++ make libgtest-dev libcap-dev
  # the real things the tests use: ACLs, extended attributes, capabilities,
  # loop-mounted btrfs and ext4, an unprivileged user, locales
  acl attr libcap2-bin btrfs-progs btrfs-compsize e2fsprogs xfsprogs util-linux locales
  # the manual page and the Debian package (man --warnings, dpkg-shlibdeps for cpack)
  man-db groff-base dpkg-dev
  # benchmarks
  hyperfine rsync time
  # the Windows build and its smoke tests under Wine
  g++-mingw-w64-x86-64-posix mingw-w64 wine wine64
  # fuzzing
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Locales the output tests convert into (ja_JP.UTF-8: a double-byte ANSI code
# page for the Windows smoke tests under Wine).
for loc in ru_RU.KOI8-R:KOI8-R ru_RU.UTF-8:UTF-8 ru_RU.CP1251:CP1251 ja_JP.UTF-8:UTF-8; do
  name=${loc%%:*}
  charset=${loc##*:}
  locale -a 2>/dev/null | grep -qix "$(echo "$name" | sed 's/-//g; s/UTF8/utf8/')" ||
    localedef -i ru_RU -f "$charset" "$name" 2>/dev/null || true
done
