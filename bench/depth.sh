#!/usr/bin/env bash
# Times a copy run of aclone over a deep tree against cp -a, depth by depth:
# a chain of nested folders d/d/.../d, each holding one small file f, copied
# with
#   aclone -b:c -o:y SRC DST >LOG        and        cp -a SRC DST
# into an empty folder of the same file system, under the usual limit of
# open files (ulimit -n 1024, hard limit too).
#
#   bash bench/depth.sh            # from the top of the repository
#
# For each depth it prints the seconds of both, how many levels each copied,
# aclone's user and system seconds, and the size of its log. cp -a names
# every item by its whole path, so it stops where a path grows past the
# system's limit (4,096 bytes, about 2,040 levels here); for a depth it
# cannot copy, the line also gives the time cp -a would take, grown from its
# deepest complete run by the square of the depth (the cost of its paths),
# and aclone's share of three times that.
#
# Every line of aclone's log holds the whole paths of its item, so the log
# alone grows with the square of the depth (about 200 MB at 5,000 levels).
#
# Settings (environment):
#   ACLONE     the binary (default: build/release/aclone, built when missing)
#   BENCH_DIR  an empty folder to work in (default, as root: a new ext4 image
#              of 4 GiB under /var/tmp, loop-mounted; else a new folder there)
#   DEPTHS     the depths (default: "500 1000 2000 5000")
#
# Tools: GNU time (/usr/bin/time), perl, coreutils, e2fsprogs, mount (all
# from Debian).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in perl cp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install perl coreutils)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt-get install time)" >&2; exit 1; }

aclone=${ACLONE:-build/release/aclone}
if [ ! -x "$aclone" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target aclone >/dev/null
fi
aclone=$(cd "$(dirname "$aclone")" && pwd)/$(basename "$aclone")
depths=${DEPTHS:-"500 1000 2000 5000"}

# The trees go on a file system of their own (an ext4 image on a loop
# device), so that the flush at the end of a run waits for this run's writes
# alone, not for what other programs left on a shared disk.
scratch=""
image=""
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
elif [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null; then
  scratch=$(mktemp -d /var/tmp/aclone-depth.XXXXXX)
  image=$scratch/image
  truncate -s 4G "$image"
  mkfs.ext4 -q -F "$image"
  mkdir "$scratch/mnt"
  mount -o loop "$image" "$scratch/mnt"
  work=$scratch/mnt
else
  work=$(mktemp -d /var/tmp/aclone-depth.XXXXXX)
  scratch=$work
fi
cleanup() {
  rm -rf "$work"/src "$work"/dst "$work"/run.log "$work"/time.txt
  if [ -n "$image" ]; then umount "$work"; fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT

# A chain of $2 folders under $1, one file in each, made one level at a time
# (no path is ever longer than one name).
make_chain() {
  perl -e '
    my ($root, $depth) = @ARGV;
    mkdir $root or die "$root: $!";
    chdir $root or die;
    for my $i (1 .. $depth) {
      mkdir "d" or die "level $i: $!";
      chdir "d" or die "level $i: $!";
      open(my $f, ">", "f") or die; print $f "level $i\n"; close $f;
    }' "$1" "$2"
}

# How many levels of d/d/... lie under $1, each with its file f.
count_levels() {
  perl -e '
    chdir $ARGV[0] or die; my $n = 0;
    while (chdir "d") { last unless -f "f"; $n++ }
    print "$n\n";' "$1"
}

# Runs a command under GNU time with the usual limit of open files, after
# the writes of what ran before are on disk; prints "wall user system".
# (aclone's time includes writing its copies to disk, which it does before
# it ends; cp -a leaves them in the page cache.)
measure() {
  sync
  ( ulimit -n 1024; /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" >/dev/null 2>&1 || true )
  cat "$work/time.txt" | tail -n 1
}

df -h "$work" | sed 's/^/# /'
printf '%-7s %-8s %9s %8s %8s %8s %10s  %s\n' depth tool seconds levels user system log note
cp_best_depth=0
cp_best_secs=0
for depth in $depths; do
  rm -rf "$work/src" "$work/dst"
  make_chain "$work/src" "$depth"
  sync

  read -r secs user system < <(measure cp -a "$work/src" "$work/dst")
  copied=$(count_levels "$work/dst")
  note=""
  if [ "$copied" -eq "$depth" ]; then
    cp_best_depth=$depth
    cp_best_secs=$secs
  else
    note="stopped at the path length limit"
  fi
  printf '%-7s %-8s %9.2f %8s %8s %8s %10s  %s\n' "$depth" "cp -a" "$secs" "$copied" "$user" "$system" - "$note"
  cp_secs=$secs
  cp_complete=$([ "$copied" -eq "$depth" ] && echo 1 || echo 0)
  rm -rf "$work/dst"

  mkdir "$work/dst"
  read -r secs user system < <(measure "$aclone" -b:c -o:y "$work/src" "$work/dst" ">$work/run.log")
  copied=$(count_levels "$work/dst")
  logsize=$(du -h "$work/run.log" | cut -f1)
  if [ "$cp_complete" -eq 1 ]; then
    note=$(echo "$secs $cp_secs" | awk '{ printf "%.2f x cp -a", $1 / $2 }')
  elif [ "$cp_best_depth" -gt 0 ]; then
    note=$(echo "$secs $cp_best_secs $cp_best_depth $depth" |
           awk '{ e = $2 * ($4 / $3) ^ 2; printf "cp -a grown from %d levels: %.1f s; %.2f x that", $3, e, $1 / e }')
  fi
  printf '%-7s %-8s %9.2f %8s %8s %8s %10s  %s\n' "$depth" aclone "$secs" "$copied" "$user" "$system" "$logsize" "$note"
  if [ "$copied" -ne "$depth" ]; then
    echo "# aclone copied $copied of $depth levels" >&2
    exit 1
  fi
  rm -rf "$work/dst" "$work/run.log"
done
