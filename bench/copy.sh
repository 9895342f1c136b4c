#!/usr/bin/env bash
# Times a copy run of aclone against cp -a and rsync -aAX on the same trees
# and the same file system, and measures its peak memory.
#
#   bash bench/copy.sh            # as root, from the top of the repository
#
# Trees: 20,000 small files in 1,000 folders; four files of 512 MB; and, for
# peak memory only, 200,000 small files in 10,000 folders. Every copy starts
# from an empty destination folder on the file system of the trees, with a
# warm page cache for every tool alike.
#
# Settings (environment):
#   ACLONE     the binary (default: build/release/aclone, built when missing)
#   BENCH_DIR  an empty folder to work in (default: a new one under /var/tmp)
#   RUNS       timed runs per command (default: 5; 3 for the large files)
#   KEEP=1     keep the generated trees
#
# Tools: hyperfine, GNU time (/usr/bin/time), rsync, perl (all from Debian).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in hyperfine rsync perl cp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install hyperfine rsync time perl)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt-get install time)" >&2; exit 1; }

aclone=${ACLONE:-build/release/aclone}
if [ ! -x "$aclone" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target aclone >/dev/null
fi
aclone=$(realpath "$aclone")
runs=${RUNS:-5}
# (A folder this script made is removed whole at the end, one given in
# BENCH_DIR keeps the timings; KEEP=1 keeps everything.)
made=0; [ -n "${BENCH_DIR:-}" ] || made=1
work=${BENCH_DIR:-$(mktemp -d /var/tmp/aclone-bench-XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
cleanup() {
  [ "${KEEP:-0}" = 1 ] && return
  rm -rf "$work/small" "$work/large" "$work/huge" "$work/dst" "$work/aclone.log" "$work/peak"
  [ "$made" = 0 ] || rm -rf "$work"
}
trap cleanup EXIT

# A tree of `folders` folders holding 20 files each, of 1 to 4 KB of
# pseudo-random bytes (a fixed seed: the same tree on every machine).
make_tree() {
  local root=$1 folders=$2
  [ -d "$root" ] && return
  perl -e '
    my ($root, $folders) = @ARGV;
    srand(20261222);
    my $pool = join("", map { chr(int(rand(256))) } 1 .. 65536);
    mkdir $root or die "$root: $!";
    for my $d (1 .. $folders) {
      my $dir = sprintf("%s/folder%05d", $root, $d);
      mkdir $dir or die "$dir: $!";
      for my $f (1 .. 20) {
        my $size = 1024 + int(rand(3072));
        open(my $out, ">:raw", "$dir/file$f.dat") or die "$dir/file$f.dat: $!";
        print $out substr($pool, int(rand(65536 - $size)), $size);
        close($out) or die $!;
      }
    }' "$root" "$folders"
}

make_large() {
  local root=$1
  [ -d "$root" ] && return
  mkdir "$root"
  for i in 1 2 3 4; do head -c 512M /dev/urandom >"$root/large$i.bin"; done
}

echo "Working in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }')), aclone: $aclone"
echo "Generating the trees..."
make_tree "$work/small" 1000
make_large "$work/large"
make_tree "$work/huge" 10000
sync

dst=$work/dst
reset="sh -c 'rm -rf $dst; mkdir $dst'"

# Times the copies of one tree; leaves the means (seconds) in
# $work/<name>.csv. aclone writes its copies to the disk before its rights
# pass (syncfs), so cp -a is timed with the same flush after it too.
time_tree() {
  local name=$1 tree=$2 count=$3
  hyperfine -N --warmup 1 --runs "$count" --prepare "$reset" --export-csv "$work/$name.csv" \
    -n aclone "$aclone -b:c -o:y $tree $dst >$work/aclone.log" \
    -n "cp -a" "cp -a $tree/. $dst/" \
    -n "cp -a; sync -f" "sh -c 'cp -a $tree/. $dst/ && sync -f $dst'" \
    -n "rsync -aAX" "rsync -aAX $tree/ $dst/"
}

# Times a rights-only run onto an identical copy of a tree against rsync
# finding nothing to do there.
time_identical() {
  local name=$1 tree=$2 count=$3
  sh -c "rm -rf $dst; mkdir $dst; cp -a $tree/. $dst/"
  hyperfine -N --warmup 1 --runs "$count" --export-csv "$work/$name.csv" \
    -n "aclone -s" "$aclone -s -b:c $tree $dst >$work/aclone.log" \
    -n "rsync -aAX" "rsync -aAX $tree/ $dst/"
}

mean() { awk -F, -v cmd="$2" '$1 == cmd { print $2 }' "$work/$1.csv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v limit="$2" 'BEGIN { print (r <= limit ? "met" : "NOT met") }'; }

echo
echo "== 20,000 small files in 1,000 folders =="
time_tree small "$work/small" "$runs"
echo
echo "== four files of 512 MB =="
time_tree large "$work/large" "$(( runs < 3 ? runs : 3 ))"
echo
echo "== rights only, onto an identical copy of the 20,000 small files =="
time_identical same "$work/small" "$runs"

# Peak resident memory, in KB, of one copy from an empty destination.
peak() {
  sh -c "rm -rf $dst; mkdir $dst"
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || true
  cat "$work/peak"
}
# The smallest of three peaks: the resident size of one run varies by a few
# hundred KB with what the kernel and the allocator happen to do.
peak3() {
  local best=
  for _ in 1 2 3; do
    local m
    m=$(peak "$@")
    if [ -z "$best" ] || [ "$m" -lt "$best" ]; then best=$m; fi
  done
  echo "$best"
}
echo
echo "Measuring peak memory..."
mem_small=$(peak3 "$aclone" -b:c -o:y "$work/small" "$dst" ">$work/aclone.log")
mem_huge=$(peak3 "$aclone" -b:c -o:y "$work/huge" "$dst" ">$work/aclone.log")
mem_cp=$(peak cp -a "$work/small/." "$dst/")
mem_rsync=$(peak rsync -aAX "$work/small/" "$dst/")
mem_rsync_huge=$(peak rsync -aAX "$work/huge/" "$dst/")
rm -rf "$dst"

s_aclone=$(mean small aclone); s_cp=$(mean small "cp -a"); s_rsync=$(mean small "rsync -aAX")
s_sync=$(mean small "cp -a; sync -f")
l_aclone=$(mean large aclone); l_cp=$(mean large "cp -a"); l_rsync=$(mean large "rsync -aAX")
l_sync=$(mean large "cp -a; sync -f")
i_aclone=$(mean same "aclone -s"); i_rsync=$(mean same "rsync -aAX")
r_small_cp=$(ratio "$s_aclone" "$s_sync")
r_small_rsync=$(ratio "$s_aclone" "$s_rsync")
r_large_cp=$(ratio "$l_aclone" "$l_sync")
r_same=$(ratio "$i_aclone" "$i_rsync")

echo
echo "== Results (mean times in seconds) =="
printf '%-26s %10s %10s %16s %12s\n' "" aclone "cp -a" "cp -a, sync -f" "rsync -aAX"
printf '%-26s %10.3f %10.3f %16.3f %12.3f\n' "20,000 small files" "$s_aclone" "$s_cp" "$s_sync" "$s_rsync"
printf '%-26s %10.3f %10.3f %16.3f %12.3f\n' "4 x 512 MB" "$l_aclone" "$l_cp" "$l_sync" "$l_rsync"
printf '%-26s %10.3f %10s %16s %12.3f\n' "-s onto an identical tree" "$i_aclone" "" "" "$i_rsync"
echo
echo "small files: aclone / (cp -a, sync -f) = $r_small_cp   (goal <= 1.2: $(verdict "$r_small_cp" 1.2))"
echo "small files: aclone / rsync -aAX       = $r_small_rsync   (goal < 1.0: $(verdict "$r_small_rsync" 0.999))"
echo "large files: aclone / (cp -a, sync -f) = $r_large_cp   (goal <= 1.05: $(verdict "$r_large_cp" 1.05))"
echo "identical tree: aclone -s / rsync      = $r_same   (goal < 1.0: $(verdict "$r_same" 0.999))"
echo
echo "Peak memory (KB, least of three runs): aclone $mem_small for 20,000 files, $mem_huge for 200,000 files" \
  "(cp -a $mem_cp, rsync -aAX $mem_rsync and $mem_rsync_huge)"
awk -v a="$mem_small" -v b="$mem_huge" \
  'BEGIN { d = b - a; printf "aclone: %+d KB from 20,000 to 200,000 files (goal: the same, within 10%%: %s)\n", d, (b <= a * 1.1 ? "met" : "NOT met") }'
