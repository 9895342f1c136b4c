#!/usr/bin/env bash
# The cost of the way a copy run makes each new file, on the volume a file
# server has: the ext4 image with a journal that bench/peers.sh makes,
# mounted on a loop device (so it needs root; without root or a loop device
# it says why and stops with status 0).
#
#   bash bench/creation.sh [-n ROUNDS] [--threads "1 8"] [--ways LIST] [--acl] [--owner UID:GID]
#
# A small C model (bench/creation.c, built here with the system compiler)
# copies the 20k tree of peers.sh (20,000 files of 1-4 KB in 1,000 folders)
# into an empty folder of the same volume, single-threaded and with 8
# threads (each takes one folder at a time). Each folder is made private
# (0700) and gets its own bits when its files are done; each file is read,
# made one way, written, given the source's user attributes and access ACL
# (where it has them), owner and group (where they differ from root's), bits
# and times through its own descriptor, and named:
#   tmpfile    an unnamed file (O_TMPFILE) linked to its name once complete
#              (linkat AT_EMPTY_PATH): what the Linux layer does. ext4 puts
#              every unnamed file on its orphan list until it is linked.
#   procfs     the same, linked through /proc/self/fd (AT_SYMLINK_FOLLOW): the
#              layer's way where the run lacks CAP_DAC_READ_SEARCH
#   rename     a temporary name (O_CREAT|O_EXCL, 0600), renameat to the name
#   noreplace  a temporary name, renameat2 RENAME_NOREPLACE to the name
#   link       a temporary name, linkat to the name, unlinkat the temporary
#   direct     the final name itself (O_CREAT|O_EXCL, 0600)
# Only direct leaves a half-written file under its final name when the run
# is killed (in a folder still 0700, but one that stands at its own name);
# rename, noreplace and link may leave a temporary name; tmpfile and procfs leave
# nothing (the unnamed file goes with the last descriptor, or at the next
# mount after a crash).
#
# Method: every run starts from an empty DST made by a prepare step that is
# not timed and ends with sync -f, so no run pays for what another left
# dirty; the source is copied once untimed first (a warm cache for all). The
# runs are interleaved (all ways and thread counts in each round), ROUNDS
# times. A run's time is its wall time up to the end of its syncfs on DST
# (what sync -f does). The table gives per thread count and way the median,
# min and max wall seconds, the median over the rounds of the ratio of its
# time to tmpfile's in the same round, and the median seconds before the
# syncfs (the files made, not yet written out). Every run must make all 20,000
# files and exit with 0.
#
# Options and environment:
#   -n ROUNDS, ROUNDS=N   rounds (default 5)
#   --threads LIST        thread counts, space-separated (default "1 8")
#   --ways LIST           ways, comma-separated (default all, tmpfile first:
#                         it is the reference, so it must stay in the list)
#   --acl                 the tree of peers.sh's acl work: an access ACL (a named
#                         user and group) and two user attributes on every item
#   --owner UID:GID       the source tree given this owner, so that every copy
#                         is also given its owner (fchown)
#   MKFS_FEATURES         more mkfs.ext4 -O features (e.g. orphan_file, which
#                         spreads the orphan list over blocks of its own;
#                         e2fsprogs 1.47 leaves it off by default here)
#   BENCH_DIR             where the image file is made (default /var/tmp)
#   CC                    the compiler (default cc)
#
# Tools: a C compiler, coreutils, util-linux (mount), e2fsprogs, acl, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

rounds=${ROUNDS:-5}
threads="1 8"
ways=tmpfile,procfs,rename,noreplace,link,direct
acl=0
owner=""
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --ways) ways=$2; shift 2 ;;
    --acl) acl=1; shift ;;
    --owner) owner=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "creation.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "creation.sh: rounds must be a positive number: $rounds" >&2; exit 2; }
[[ $threads =~ ^[1-9][0-9]*( [1-9][0-9]*)*$ ]] || { echo "creation.sh: not a list of thread counts: $threads" >&2; exit 2; }
[ -z "$owner" ] || [[ $owner =~ ^[0-9]+:[0-9]+$ ]] || { echo "creation.sh: the owner must be UID:GID: $owner" >&2; exit 2; }
[[ $ways == tmpfile* ]] || { echo "creation.sh: the ways must start with tmpfile (the reference)" >&2; exit 2; }
IFS=, read -r -a wayList <<<"$ways"
for w in "${wayList[@]}"; do
  case $w in tmpfile|procfs|rename|noreplace|link|direct) ;; *) echo "creation.sh: unknown way: $w" >&2; exit 2 ;; esac
done

skip() { echo "creation.sh: skipped: $*" >&2; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root to make an ext4 image and mount it on a loop device"
cc=${CC:-cc}
for tool in "$cc" mkfs.ext4 tune2fs mount python3 setfacl; do
  command -v "$tool" >/dev/null || { echo "creation.sh: missing: $tool (apt-get install gcc e2fsprogs util-linux python3 acl)" >&2; exit 2; }
done
[ -e /dev/loop-control ] || ls /dev/loop[0-9]* >/dev/null 2>&1 || skip "no loop devices here (/dev/loop-control)"

base=${BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$base/aclone-creation-XXXXXX")
img=$work/ext4.img
mnt=$work/mnt
mkdir "$mnt"
# shellcheck disable=SC2317  # (run by the trap)
cleanup() {
  cd /
  if mountpoint -q "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT

model=$work/creation
"$cc" -O2 -Wall -Wextra -pthread -o "$model" "$here/creation.c"

# The volume, as peers.sh makes it: sparse, all inode tables and the journal
# written out now (no background initialisation during the timings).
features=()
[ -n "${MKFS_FEATURES:-}" ] && features=(-O "$MKFS_FEATURES")
truncate -s 3G "$img"
mkfs.ext4 -q -F -N 150000 -E lazy_itable_init=0,lazy_journal_init=0 "${features[@]}" "$img"
tune2fs -l "$img" | grep -q '^Filesystem features:.*has_journal' || { echo "creation.sh: the image has no journal" >&2; exit 1; }
mount -o loop "$img" "$mnt"

echo "machine: $(nproc) cores, $(uname -sr); $("$cc" --version | head -1)"
echo "volume: ext4 3 GB image on $(findmnt -no SOURCE "$mnt") ($(findmnt -no OPTIONS "$mnt")); features: $(tune2fs -l "$img" | sed -n 's/^Filesystem features: *//p')"

python3 "$here/peers.py" tree "$mnt/src" 1000
if [ "$acl" = 1 ]; then
  setfacl -R -m u:65534:rX,g:65534:rX "$mnt/src"
  python3 "$here/peers.py" attrs "$mnt/src"
fi
[ -z "$owner" ] || chown -R "$owner" "$mnt/src"
echo "tree: 20,000 files of 1-4 KB in 1,000 folders$([ "$acl" = 1 ] && echo ", an ACL and two user attributes on every item")$([ -n "$owner" ] && echo ", owned by $owner")"
dst=$mnt/dst
prepare() { rm -rf "$dst"; mkdir "$dst"; sync -f "$mnt"; }
# A warm cache: the source read once, by a copy that is not timed.
prepare; "$model" "$mnt/src" "$dst" tmpfile 1 >/dev/null

results=$work/results
: >"$results"
status=0
echo "Timing $rounds rounds of: ${wayList[*]} with ${threads// /, } thread(s)..."
for ((r = 1; r <= rounds; r++)); do
  for t in $threads; do
    for w in "${wayList[@]}"; do
      prepare
      rc=0
      line=$("$model" "$mnt/src" "$dst" "$w" "$t") || rc=$?
      read -r seconds files before <<<"$line"
      if [ "$rc" != 0 ] || [ "${files:-0}" != 20000 ]; then
        echo "run failed: $w, $t thread(s), round $r: exit $rc, ${files:-0} files" >&2
        status=1
        continue
      fi
      echo "$r $t $w $seconds $before" >>"$results"
    done
  done
done
rm -rf "$dst"

# The table: median / min / max of the wall time, and the median of the
# ratio to tmpfile in the same round.
python3 - "$results" "$threads" "${wayList[@]}" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
threads = [int(t) for t in sys.argv[2].split()]
ways = sys.argv[3:]
time = {(int(r), int(t), w): float(s) for r, t, w, s, _ in rows}
before = {(int(r), int(t), w): float(b) for r, t, w, _, b in rows}
rounds = sorted({int(r) for r, *_ in rows})
print()
print(f"{'threads':>7}  {'way':<10} {'median s':>9} {'min s':>7} {'max s':>7} {'/ tmpfile':>10} {'before sync s':>14}")
for t in threads:
    for w in ways:
        runs = [time[(r, t, w)] for r in rounds if (r, t, w) in time]
        ratios = [time[(r, t, w)] / time[(r, t, 'tmpfile')] for r in rounds
                  if (r, t, w) in time and (r, t, 'tmpfile') in time]
        if not runs:
            print(f"{t:>7}  {w:<10} {'(no run)':>9}")
            continue
        ratio = f"{statistics.median(ratios):.3f}" if ratios else "-"
        print(f"{t:>7}  {w:<10} {statistics.median(runs):>9.3f} {min(runs):>7.3f} {max(runs):>7.3f} {ratio:>10} {statistics.median(before[(r, t, w)] for r in rounds if (r, t, w) in before):>14.3f}")
EOF
exit $status
