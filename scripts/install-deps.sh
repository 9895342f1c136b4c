#!/usr/bin/env bash
# Installs, from Debian's packages, what Aclone needs. Run as root on a fresh
# Debian 12 machine.
#
#   bash scripts/install-deps.sh --build   # building the program and the sample run
#                                          # of scripts/demo.sh: the compiler, CMake, libcap
#   bash scripts/install-deps.sh           # that and everything the tests, the package
#                                          # check, the Windows build, fuzzing and the
#                                          # benchmarks need (scripts/test-all.sh, CI)
set -euo pipefail

case ${1:-} in
  --build) build_only=1 ;;
  "") build_only=0 ;;
  *)
    echo "usage: bash scripts/install-deps.sh [--build]" >&2
    exit 2
    ;;
esac

packages=(
  # building the program (without its tests); setfacl for the sample run
  cmake g++ make libcap-dev acl
)
if ((!build_only)); then
  packages+=(
    # the unit tests
    libgtest-dev
    # the real things the tests use: extended attributes, capabilities,
    # loop-mounted btrfs and ext4, an unprivileged user, locales
    attr libcap2-bin btrfs-progs btrfs-compsize e2fsprogs xfsprogs util-linux locales
    # the traced run that holds the system calls of a run against the hook's count
    strace
    # the manual page, the Debian package and its checks (man --warnings,
    # dpkg-shlibdeps for cpack, lintian, bash-completion for the completion)
    man-db groff-base dpkg-dev lintian bash-completion
    # benchmarks
    hyperfine rsync time
    # the Windows build and its smoke tests under Wine
    g++-mingw-w64-x86-64-posix mingw-w64 wine wine64
    # fuzzing
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
if ((build_only)); then
  exit 0
fi

# The locales the tests use, each built from its own language's definition
# by locale-gen from /etc/locale.gen (where Debian keeps the list, so that a
# later locale-gen keeps them): the Russian ones that the output is converted
# into (UTF-8, KOI8-R, CP1251), and ja_JP.UTF-8 for a double-byte ANSI code
# page in the Windows smoke tests under Wine.
locales=("ru_RU.UTF-8 UTF-8" "ru_RU.KOI8-R KOI8-R" "ru_RU.CP1251 CP1251" "ja_JP.UTF-8 UTF-8")

# The name `locale -a` lists for a locale: the character set in lower case
# without dashes (ru_RU.KOI8-R is ru_RU.koi8r).
listed_name() {
  local name=${1%%.*} charset=${1#*.}
  charset=${charset,,}
  echo "$name.${charset//-/}"
}

generate=0
touch /etc/locale.gen
for entry in "${locales[@]}"; do
  if ! grep -qxF "$entry" /etc/locale.gen; then
    echo "$entry" >>/etc/locale.gen
    generate=1
  fi
  locale -a | grep -qixF "$(listed_name "${entry%% *}")" || generate=1
done
if ((generate)); then
  locale-gen
fi
for entry in "${locales[@]}"; do
  if ! locale -a | grep -qixF "$(listed_name "${entry%% *}")"; then
    echo "install-deps: the locale ${entry%% *} could not be made" >&2
    exit 1
  fi
done
