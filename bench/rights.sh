#!/usr/bin/env bash
# Times rights-only runs (aclone -s) onto copies of a tree, against rsync
# doing the same, and shows what counting the names of files with more than
# one link costs.
#
#   bash bench/rights.sh          # as root, from the top of the repository
#
# Before the rights of a file with more than one link change, the run counts
# that file's names in the destination tree (a file with a name elsewhere
# keeps its rights): the first time in a run, it walks the whole destination
# tree once. A run that changes nothing never walks it. Trees, on the file
# system of the work folder:
#
#   plain   20,000 small files in 1,000 folders, one name each
#   linked  the same, each file with a second name in the folder "names"
#           (40,000 names)
#
# Runs, each onto a copy of the tree (cp -a), timed with hyperfine:
#
#   identical       nothing to change: aclone -s -b:c against rsync -aAX
#                   (rsync -aAXH for the linked tree) finding nothing to do
#   one drifted     one file of two names with other permission bits: the
#                   run walks the tree once to count names, then changes it;
#                   against the identical run, this is the cost of the count
#   all drifted     every file with other permission bits: aclone -s against
#                   rsync -aAX(H) putting them back
#
# Settings (environment):
#   ACLONE     the binary (default: build/release/aclone, built when missing)
#   BENCH_DIR  an empty folder to work in (default: a new one under /var/tmp)
#   RUNS       timed runs per command (default: 10)
#   KEEP=1     keep the generated trees
#
# Tools: hyperfine, rsync, perl (all from Debian).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in hyperfine rsync perl cp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install hyperfine rsync perl)" >&2; exit 1; }
done

aclone=${ACLONE:-build/release/aclone}
if [ ! -x "$aclone" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target aclone >/dev/null
fi
aclone=$(realpath "$aclone")
runs=${RUNS:-10}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/aclone-rights-XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$work"/plain* "$work"/linked* "$work"/*.csv "$work/aclone.log"; }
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
make_tree "$work/plain" 1000 0
make_tree "$work/linked" 1000 1
for tree in plain linked; do
  rm -rf "$work/$tree-copy"
  cp -a "$work/$tree" "$work/$tree-copy"
done
sync

log=$work/aclone.log
one="chmod 0600 $work/linked-copy/folder00500/file7.dat"
all="find $work/TREE-copy -type f -exec chmod 0600 {} +"

hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/identical.csv" \
  -n "plain: aclone -s" "$aclone -s -b:c $work/plain $work/plain-copy >$log" \
  -n "plain: rsync -aAX" "rsync -aAX $work/plain/ $work/plain-copy/" \
  -n "linked: aclone -s" "$aclone -s -b:c $work/linked $work/linked-copy >$log" \
  -n "linked: rsync -aAXH" "rsync -aAXH $work/linked/ $work/linked-copy/"
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/one.csv" \
  --prepare "$one" -n "linked one drifted: aclone -s" "$aclone -s -b:c $work/linked $work/linked-copy >$log"
grep -q "Access denied" "$log" && { echo "refused in the log: $log" >&2; exit 1; }
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/all.csv" \
  --prepare "sh -c '${all//TREE/plain}'" -n "plain all drifted: aclone -s" "$aclone -s -b:c $work/plain $work/plain-copy >$log" \
  --prepare "sh -c '${all//TREE/plain}'" -n "plain all drifted: rsync -aAX" "rsync -aAX $work/plain/ $work/plain-copy/" \
  --prepare "sh -c '${all//TREE/linked}'" -n "linked all drifted: aclone -s" "$aclone -s -b:c $work/linked $work/linked-copy >$log" \
  --prepare "sh -c '${all//TREE/linked}'" -n "linked all drifted: rsync -aAXH" "rsync -aAXH $work/linked/ $work/linked-copy/"
grep -q "Access denied" "$log" && { echo "refused in the log: $log" >&2; exit 1; }

mean() { awk -F, -v cmd="$2" '$1 == cmd { printf "%.1f", $2 * 1000 }' "$work/$1.csv"; }
echo
echo "Means in milliseconds:"
printf '  %-24s %10s %10s\n' "" "aclone -s" "rsync"
printf '  %-24s %10s %10s\n' "plain, identical" "$(mean identical "plain: aclone -s")" "$(mean identical "plain: rsync -aAX")"
printf '  %-24s %10s %10s\n' "linked, identical" "$(mean identical "linked: aclone -s")" \
  "$(mean identical "linked: rsync -aAXH")"
printf '  %-24s %10s\n' "linked, one drifted" "$(mean one "linked one drifted: aclone -s")"
printf '  %-24s %10s %10s\n' "plain, all drifted" "$(mean all "plain all drifted: aclone -s")" \
  "$(mean all "plain all drifted: rsync -aAX")"
printf '  %-24s %10s %10s\n' "linked, all drifted" "$(mean all "linked all drifted: aclone -s")" \
  "$(mean all "linked all drifted: rsync -aAXH")"
awk -v a="$(mean one "linked one drifted: aclone -s")" -v b="$(mean identical "linked: aclone -s")" \
  'BEGIN { printf "Counting the names of the 40,000 names once: %.1f ms\n", a - b }'
