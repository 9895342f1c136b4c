#!/usr/bin/env bash
# Peak memory of copy runs with and without files of more than one name.
#
#   bash bench/hardlinks.sh       # as root, from the top of the repository
#
# The run keeps a note for each file with more than one link that it copied
# (so that the file's other names become links to the copy); a tree without
# such files keeps nothing, and its peak memory stays the same whatever its
# size. Trees, each copied from an empty destination folder on the file
# system of the trees:
#
#   plain-20k    20,000 files in 1,000 folders, one name each
#   plain-200k   200,000 files in 10,000 folders, one name each
#   linked-20k   20,000 files in 1,000 folders, each with a second name in
#                the folder "names" (40,000 names)
#   linked-200k  the same with 200,000 files (400,000 names)
#
# For each: the peak resident memory (GNU time -v, the smallest of three
# runs), the wall time of that run, and the link counts of the copies.
#
# Settings (environment):
#   ACLONE     the binary (default: build/release/aclone, built when missing)
#   BENCH_DIR  an empty folder to work in (default: a new one under /var/tmp)
#   KEEP=1     keep the generated trees
set -euo pipefail
cd "$(dirname "$0")/.."

command -v perl >/dev/null || { echo "missing: perl" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt-get install time)" >&2; exit 1; }

aclone=${ACLONE:-build/release/aclone}
if [ ! -x "$aclone" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target aclone >/dev/null
fi
aclone=$(realpath "$aclone")
made=0; [ -n "${BENCH_DIR:-}" ] || made=1
work=${BENCH_DIR:-$(mktemp -d /var/tmp/aclone-links-XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
# A folder this script made is removed whole at the end; KEEP=1 keeps all.
cleanup() {
  [ "${KEEP:-0}" = 1 ] && return
  rm -rf "$work"/plain-* "$work"/linked-* "$work/dst" "$work/aclone.log" "$work/time"
  [ "$made" = 0 ] || rm -rf "$work"
}
trap cleanup EXIT

# A tree of `folders` folders of 20 small files each; with `linked` set,
# every file also gets a second name in the folder "names".
make_tree() {
  local root=$1 folders=$2 linked=$3
  [ -d "$root" ] && return
  perl -e '
    my ($root, $folders, $linked) = @ARGV;
    mkdir $root or die "$root: $!";
    mkdir "$root/names" or die $! if $linked;
    for my $d (1 .. $folders) {
      my $dir = sprintf("%s/folder%05d", $root, $d);
      mkdir $dir or die "$dir: $!";
      for my $f (1 .. 20) {
        my $file = "$dir/file$f.dat";
        open(my $out, ">:raw", $file) or die "$file: $!";
        print $out "$d.$f\n";
        close($out) or die $!;
        link($file, sprintf("%s/names/%05d-%02d.dat", $root, $d, $f)) or die $! if $linked;
      }
    }' "$root" "$folders" "$linked"
}

echo "Working in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }')), aclone: $aclone"
echo "Generating the trees..."
make_tree "$work/plain-20k" 1000 0
make_tree "$work/plain-200k" 10000 0
make_tree "$work/linked-20k" 1000 1
make_tree "$work/linked-200k" 10000 1
sync

dst=$work/dst
# Peak resident memory (KB) and wall time of one copy from an empty
# destination: "KB seconds".
peak() {
  rm -rf "$dst"; mkdir "$dst"
  /usr/bin/time -v -o "$work/time" "$aclone" -b:c -o:y -l:e "$1" "$dst" ">$work/aclone.log" >/dev/null 2>&1 || true
  awk -F': ' '/Maximum resident set size/ { kb = $2 } /Elapsed \(wall clock\)/ { t = $2 }
              END { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print kb, s }' "$work/time"
}
# The smallest peak of three runs (the resident size of one run varies by a
# few hundred KB with what the kernel and the allocator happen to do).
peak3() {
  local best= time=
  for _ in 1 2 3; do
    read -r kb s < <(peak "$1")
    if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; time=$s; fi
  done
  echo "$best $time"
}

printf '\n%-12s %10s %10s %9s  %s\n' tree names "peak KB" seconds "link counts of the copies (count x links)"
for tree in plain-20k plain-200k linked-20k linked-200k; do
  read -r kb s < <(peak3 "$work/$tree")
  names=$(find "$work/$tree" -type f | wc -l)
  counts=$(find "$dst" -type f -printf '%n\n' | sort | uniq -c | awk '{ printf "%s%s x %s", sep, $1, $2; sep = ", " }')
  printf '%-12s %10s %10s %9s  %s\n' "$tree" "$names" "$kb" "$s" "$counts"
  if grep -q -e "System error" -e "Access denied" -e "not found" "$work/aclone.log"; then
    echo "  (errors in the log: $work/aclone.log)"
  fi
done
