#!/bin/bash
# Scale of a whole copy run: trees of 100,000 and 1,000,000 entries (small
# and sparse files in folders of 1,000 entries), each copied with
#   aclone -b:c -o:y SRC DST >LOG
# and with cp -a, on the same file system. Prints the time per 1,000 items of
# both and the peak memory (maximum resident set size) of both; aclone's
# peak memory is meant to stay flat from the smaller tree to the larger one,
# since the walk holds only one search and two names per level.
#
# Usage: bench/scale.sh [ACLONE_BINARY] [WORK_FOLDER]
#   ACLONE_BINARY  default: build/release/aclone (build it with
#                  cmake --preset release && cmake --build build/release)
#   WORK_FOLDER    where the trees are made (default: a new folder under
#                  $TMPDIR or /tmp); it is removed at the end.
#   SIZES          environment, the tree sizes in entries (default
#                  "100000 1000000")
# Tools: GNU time (/usr/bin/time, Debian package "time"), coreutils.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
aclone=${1:-$here/build/release/aclone}
sizes=${SIZES:-"100000 1000000"}
[ -x "$aclone" ] || { echo "no aclone binary at $aclone" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 2; }

if [ $# -ge 2 ]; then
    work=$2
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/aclone-scale.XXXXXX")
fi
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
# Room: three trees of the largest size at once are never made; two are.
need_inodes=$((largest * 2 + 10000))
free_inodes=$(df -P -i "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_inodes" -lt "$need_inodes" ]; then
    echo "not enough free inodes in $work: $free_inodes, need $need_inodes" >&2
    exit 2
fi
df -h "$work" | sed 's/^/# /'

# A tree of $2 entries under $1: folders of 1,000 entries (999 files and the
# next folder level's share), most files empty, one in 50 holding 100 bytes,
# one in 1,000 a sparse file of 1 MiB with 4 KiB of data.
make_tree() {
    local root=$1 entries=$2
    local folders=$(( (entries + 999) / 1000 ))
    local files=$(( entries - folders ))
    mkdir -p "$root"
    local f=0 made=0
    while [ $f -lt $folders ]; do
        local dir
        dir=$root/g$((f / 100))/d$f
        mkdir -p "$dir"
        local count=$(( files - made < 999 ? files - made : 999 ))
        (cd "$dir" && seq -f 'file%03g' 1 "$count" | xargs touch)
        (cd "$dir" && for i in $(seq 1 50 "$count"); do printf '%0100d' "$i" > "$(printf 'file%03d' "$i")"; done)
        if [ "$count" -ge 500 ]; then
            truncate -s 1M "$dir/file500"
            printf '%04096d' 1 | dd of="$dir/file500" conv=notrunc status=none
        fi
        made=$((made + count))
        f=$((f + 1))
    done
}

count_entries() { find "$1" -mindepth 1 | wc -l; }

# Runs a command under GNU time; prints "seconds peak_kib".
measure() {
    local report=$work/time.txt
    /usr/bin/time -v -o "$report" "$@" > /dev/null 2>&1 || true
    local wall peak
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$report")
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$report")
    # h:mm:ss or m:ss.cc to seconds
    local seconds
    seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    echo "$seconds $peak"
}

printf '%-10s %-8s %10s %14s %12s\n' entries tool seconds "ms/1000 items" "peak KiB"
declare -A peaks
for n in $sizes; do
    src=$work/src-$n
    make_tree "$src" "$n"
    entries=$(count_entries "$src")
    sync

    dst=$work/cp-$n
    read -r secs peak < <(measure cp -a "$src" "$dst")
    cp_entries=$(count_entries "$dst")
    rm -rf "$dst"
    printf '%-10s %-8s %10.2f %14.3f %12s\n' "$entries" "cp -a" "$secs" \
        "$(echo "$secs $entries" | awk '{ print $1 * 1000000 / $2 }')" "$peak"

    dst=$work/aclone-$n
    mkdir "$dst"
    log=$work/aclone-$n.log
    read -r secs peak < <(measure "$aclone" -b:c -o:y "$src" "$dst" ">$log")
    ac_entries=$(count_entries "$dst")
    lines=$(wc -l < "$log")
    printf '%-10s %-8s %10.2f %14.3f %12s\n' "$entries" aclone "$secs" \
        "$(echo "$secs $entries" | awk '{ print $1 * 1000000 / $2 }')" "$peak"
    peaks[$n]=$peak
    if [ "$ac_entries" -ne "$entries" ] || [ "$cp_entries" -ne "$entries" ]; then
        echo "# copies incomplete: source $entries, aclone $ac_entries, cp -a $cp_entries" >&2
        exit 1
    fi
    echo "# aclone log: $lines lines"
    rm -rf "$dst" "$src" "$log"
done

set -- $sizes
if [ $# -ge 2 ]; then
    first=$1
    shift $(($# - 1))
    last=$1
    echo "# aclone peak memory: ${peaks[$first]} KiB at $first entries, ${peaks[$last]} KiB at $last entries" \
         "($(echo "${peaks[$last]} ${peaks[$first]}" | awk '{ printf "%.2f", $1 / $2 }') x)"
fi
