#!/usr/bin/env bash
# Aclone against the usual ways of copying a share, on the volume a file
# server has: an ext4 image with a journal, made by this script and mounted
# on a loop device (so it needs root; without root or a loop device it says
# why and stops with status 0).
#
#   bash bench/peers.sh [-n ROUNDS] [--200k] [--works LIST] [--aclone SWITCHES]... [--no-strace]
#
# Works (LIST is a comma-separated choice; default: all but 200k):
#   20k     a copy of 20,000 files of 1-4 KB in 1,000 folders into an empty folder
#   200k    the same with 200,000 files in 10,000 folders (only with --200k or
#           in LIST: it is slow; at most 3 rounds)
#   acl     the 20k tree with an access ACL (a named user and group) and two
#           user attributes on every item
#   large   four files of 512 MB
#   over    -o:y onto a complete copy of the 20k tree
#   rights  -s onto an identical copy of the 20k tree
#   update  -o:u onto an unchanged copy of the 20k tree; only when the binary
#           accepts -o:u (tried first on a tiny tree)
#   mirror  -o:u -m onto an unchanged copy of the 20k tree, against
#           rsync -aAX --delete finding nothing to do (the pass a share moves on)
#   compare -n -o:u -c onto an identical copy of the 20k tree (every file read
#           on both sides and compared), against rsync -naAXc (checksums of
#           both sides); only when the binary accepts -o:u -c
#
# Commands of a copy work (the first is the one the ratios are to):
#   cp -a SRC/. DST/; sync -f DST
#   aclone -b:c SRC DST '>LOG'          (it writes its copies to the disk itself)
#   rsync -aAX SRC/ DST/; sync -f DST
#   ls SRC | xargs -P8 -I{} cp -a SRC/{} DST/; sync -f DST
# "over" runs the same onto the old copy (aclone with -o:y; rsync then finds
# nothing to do); "rights" and "update" run aclone -s or -o:u against rsync
# finding nothing to do, which is then the reference.
#
# Method: every run starts from the same state of DST, made by a prepare step
# that is not timed and ends by writing the volume to its disk (sync -f), so
# no run pays for what another left dirty; the source is read once before a
# work (a warm cache for all). The commands of a work are interleaved in one
# run (A, B, C, A, B, C, ...), ROUNDS times. For each command the table gives
# the ratio of its wall time to the reference's in the same round (min,
# median, max), the medians of wall, user and system time, the peak memory
# (the largest maximum resident set among the command's processes, from GNU
# time) and the system calls per item: every call in the trace of one more
# run under `strace -f` (its lines are counted, since `strace -c` leaves out
# the calls it has no name for), divided by the items below the source root
# (21,000 for the 20k tree). Every run must exit with 0 and leave as many
# items in DST as the source has; a table ends with the runs that did not.
#
# Options and environment:
#   -n ROUNDS, ROUNDS=N     rounds per work (default 5)
#   --aclone SWITCHES       one more aclone command, with these switches added
#                           (e.g. --aclone -t:1); may be repeated; sets the
#                           binary refuses (exit bit 0x10 on a trial run) are
#                           left out with a note
#   ACLONE_SWITCHES         the same, sets separated by ';' (ACLONE_SWITCHES='-t:1;-t:4')
#   --no-strace             leave out the system call counts (saves a run each)
#   ACLONE                  the binary (default build/release/aclone of this tree)
#   BENCH_DIR               where the image file is made (default /var/tmp)
#   KEEP=1                  keep the logs, outputs and runs.csv (one line per timed run)
#
# Tools: coreutils, util-linux (mount, setsid), e2fsprogs, rsync, acl, GNU time,
# strace, python3 (the timing half is bench/peers.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

rounds=${ROUNDS:-5}
works=20k,acl,large,over,rights,update,mirror,compare
strace=1
variants=("")
if [ -n "${ACLONE_SWITCHES:-}" ]; then
  IFS=';' read -r -a extra <<<"$ACLONE_SWITCHES"
  variants+=("${extra[@]}")
fi
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=$2; shift 2 ;;
    --200k) works=$works,200k; shift ;;
    --works) works=$2; shift 2 ;;
    --aclone) variants+=("$2"); shift 2 ;;
    --no-strace) strace=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "peers.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "peers.sh: rounds must be a positive number: $rounds" >&2; exit 2; }
for v in "${variants[@]}"; do
  [[ $v =~ ^[-A-Za-z0-9:=\ ]*$ ]] || { echo "peers.sh: not a list of switches: $v" >&2; exit 2; }
done
want() { [[ ,$works, == *,$1,* ]]; }

skip() { echo "peers.sh: skipped: $*" >&2; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root to make an ext4 image and mount it on a loop device"
for tool in mkfs.ext4 tune2fs mount losetup setsid rsync setfacl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "peers.sh: missing: $tool (apt-get install e2fsprogs util-linux rsync acl python3 time)" >&2; exit 2; }
done
if [ "$strace" = 1 ] && ! command -v strace >/dev/null; then
  echo "peers.sh: missing: strace (apt-get install strace, or --no-strace)" >&2; exit 2
fi
[ -e /dev/loop-control ] || ls /dev/loop[0-9]* >/dev/null 2>&1 || skip "no loop devices here (/dev/loop-control)"

aclone=${ACLONE:-$top/build/release/aclone}
[ -x "$aclone" ] || { echo "peers.sh: no aclone binary at $aclone (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
aclone=$(realpath "$aclone")

base=${BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$base/aclone-peers-XXXXXX")
[[ $work =~ ^[A-Za-z0-9/._-]+$ ]] || { rmdir "$work"; echo "peers.sh: the work folder's path must be plain: $work" >&2; exit 2; }
img=$work/ext4.img
mnt=$work/mnt
logs=$work/logs
mkdir "$mnt" "$logs"
# shellcheck disable=SC2317  # (run by the trap)
cleanup() {
  cd /
  if mountpoint -q "$mnt"; then umount "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  rm -f "$img"
  if [ "${KEEP:-0}" = 1 ]; then echo "logs and runs.csv kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The volume: sparse, all inode tables and the journal written out now (so
# that no background initialisation runs during the timings).
size_gb=3; inodes=150000
want large && size_gb=$((size_gb + 5))
want 200k && { size_gb=$((size_gb + 3)); inodes=$((inodes + 450000)); }
truncate -s "${size_gb}G" "$img"
mkfs.ext4 -q -F -N "$inodes" -E lazy_itable_init=0,lazy_journal_init=0 "$img"
tune2fs -l "$img" | grep -q '^Filesystem features:.*has_journal' || { echo "peers.sh: the image has no journal" >&2; exit 1; }
mount -o loop "$img" "$mnt"

echo "aclone: $aclone ($(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "machine: $(nproc) cores, $(uname -sr); $(cp --version | head -1), $(rsync --version | head -1 | awk '{ print "rsync", $3 }')"
echo "volume: ext4 ${size_gb} GB image on $(findmnt -no SOURCE "$mnt") at $mnt ($(findmnt -no OPTIONS "$mnt")), journal on; backing file in $base"

# Switch sets: each must be accepted by the binary (no invalid-switch bit in
# the exit status of a copy of a tiny tree, run without a terminal).
accepts() {
  local trial=$mnt/trial rc=0
  rm -rf "$trial"; mkdir -p "$trial/src" "$trial/dst"; echo trial >"$trial/src/file"
  # shellcheck disable=SC2086
  setsid -w "$aclone" -b:c $1 "$trial/src" "$trial/dst" ">$trial/log" </dev/null >"$trial/out" 2>&1 || rc=$?
  rm -rf "$trial"
  [ $((rc & 16)) = 0 ]
}
accepted=()
for v in "${variants[@]}"; do
  if [ -z "$v" ] || accepts "$v"; then accepted+=("$v"); else echo "note: the binary refuses '$v'; left out"; fi
done
if want update && ! accepts -o:u; then
  echo "note: the binary refuses -o:u; the update and mirror works are left out"
  works=${works//update/}
  works=${works//mirror/}
fi
if want compare && ! accepts "-o:u -c"; then
  echo "note: the binary refuses -o:u -c; the compare work is left out"
  works=${works//compare/}
fi

echo "Making the trees..."
python3 "$here/peers.py" tree "$mnt/small" 1000
if want acl; then
  python3 "$here/peers.py" tree "$mnt/acl" 1000
  setfacl -R -m u:65534:rX,g:65534:rX "$mnt/acl"
  python3 "$here/peers.py" attrs "$mnt/acl"
fi
if want large; then
  mkdir "$mnt/large"
  for i in 1 2 3 4; do head -c 512M /dev/urandom >"$mnt/large/file$i.bin"; done
fi
want 200k && python3 "$here/peers.py" tree "$mnt/huge" 10000
sync -f "$mnt"

dst=$mnt/dst
fresh="rm -rf \"\$DST\" && mkdir \"\$DST\" && sync -f $mnt"
copy="rm -rf \"\$DST\" && mkdir \"\$DST\" && cp -a \"\$SRC\"/. \"\$DST\"/ && sync -f $mnt"
# The peers, as sh runs them with SRC and DST in the environment.
# shellcheck disable=SC2016
cp_a='cp -a "$SRC"/. "$DST"/; sync -f "$DST"'
# shellcheck disable=SC2016
rsync_aAX='rsync -aAX "$SRC"/ "$DST"/; sync -f "$DST"'
# shellcheck disable=SC2016
rsync_delete='rsync -aAX --delete "$SRC"/ "$DST"/; sync -f "$DST"'
# shellcheck disable=SC2016
rsync_check='rsync -naAXc "$SRC"/ "$DST"/'
# shellcheck disable=SC2016
xargs_cp='ls "$SRC" | xargs -P8 -I{} cp -a "$SRC"/{} "$DST"/; sync -f "$DST"'

# aclone commands: one per accepted switch set, with the work's switches.
aclone_cmds() {
  local v sw
  for v in "${accepted[@]}"; do
    sw="$1 $v"; sw=${sw# }; sw=${sw% }
    printf '%s\0%s\0' "aclone${sw:+ $sw}" "\"\$ACLONE\" -b:c${sw:+ $sw} \"\$SRC\" \"\$DST\" \">\$LOG\""
  done
}
export ACLONE=$aclone

status=0
# measure NAME TITLE SRC PREPARE REF ROUNDS LABEL COMMAND [LABEL COMMAND]...
measure() {
  local name=$1 title=$2 src=$3 prepare=$4 ref=$5 n=$6
  shift 6
  local args=()
  while [ $# -gt 0 ]; do args+=(--cmd "$1" "$2"); shift 2; done
  [ "$strace" = 1 ] && args+=(--strace)
  python3 "$here/peers.py" time --name "$name" --title "$title" --src "$src" --dst "$dst" \
    --prepare "$prepare" --ref "$ref" --rounds "$n" --logs "$logs" --csv "$work/runs.csv" \
    "${args[@]}" || status=1
  rm -rf "$dst"
}
copy_work() {
  local name=$1 title=$2 src=$3 n=$4
  local -a ac
  mapfile -d '' ac < <(aclone_cmds "")
  measure "$name" "$title" "$src" "$fresh" "cp -a; sync -f" "$n" \
    "cp -a; sync -f" "$cp_a" "${ac[@]}" \
    "rsync -aAX; sync -f" "$rsync_aAX" "xargs -P8 cp -a; sync -f" "$xargs_cp"
}

want 20k && copy_work 20k "20,000 files of 1-4 KB in 1,000 folders" "$mnt/small" "$rounds"
want 200k && copy_work 200k "200,000 files of 1-4 KB in 10,000 folders" "$mnt/huge" $((rounds < 3 ? rounds : 3))
want acl && copy_work acl "the 20k tree, an ACL and two user attributes on every item" "$mnt/acl" "$rounds"
want large && copy_work large "four files of 512 MB" "$mnt/large" "$rounds"
if want over; then
  mapfile -d '' ac < <(aclone_cmds "-o:y")
  measure over "-o:y onto a complete copy of the 20k tree" "$mnt/small" "$copy" "cp -a over the copy; sync -f" "$rounds" \
    "cp -a over the copy; sync -f" "$cp_a" "${ac[@]}" \
    "rsync -aAX (nothing to do); sync -f" "$rsync_aAX" "xargs -P8 cp -a over; sync -f" "$xargs_cp"
fi
# An identical copy, made once: neither command changes what the other compares.
for w in rights update mirror compare; do
  want $w || continue
  rm -rf "$dst"; mkdir "$dst"; cp -a "$mnt/small/." "$dst/"
  peer="rsync -aAX (nothing to do); sync -f"; peerCommand=$rsync_aAX
  case $w in
    rights) s=-s; t="-s onto an identical copy of the 20k tree" ;;
    update) s=-o:u; t="-o:u onto an unchanged copy of the 20k tree" ;;
    mirror) s="-o:u -m"; t="-o:u -m onto an unchanged copy of the 20k tree"
            peer="rsync -aAX --delete (nothing to do); sync -f"; peerCommand=$rsync_delete ;;
    compare) s="-n -o:u -c"; t="-n -o:u -c onto an identical copy of the 20k tree"
            peer="rsync -naAXc"; peerCommand=$rsync_check ;;
  esac
  mapfile -d '' ac < <(aclone_cmds "$s")
  measure $w "$t" "$mnt/small" "sync -f $mnt" "$peer" "$rounds" "$peer" "$peerCommand" "${ac[@]}"
done
exit $status
