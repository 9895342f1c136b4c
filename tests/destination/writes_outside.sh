#!/usr/bin/env bash
# Every call that writes the destination is made by the steps of
# src/destination/, each with its dry run: no other program room makes one.
# Looks for the writing calls in the program rooms' sources (comments and
# string literals left out) and names the file and line of each one found.
#
#   bash writes_outside.sh SRC      (SRC: the src/ folder of the sources)
set -u
src=${1:?usage: writes_outside.sh SRC}
[ -d "$src/destination" ] || { echo "no room $src/destination" >&2; exit 2; }

# The Win32 calls that change an item or write it to the disk.
calls='CreateDirectoryExW|CreateDirectoryW|SetFileAttributesW|SetFileTime|DeviceIoControl|CopyFileW|CopyUserAttributes|CreateHardLinkW|DeleteFileW|RemoveDirectoryW|SetFileSecurityW|FlushFileBuffers|MoveFileExW|CreateFileW'
# The calls that write something else than the destination, by file: the
# output room opens the run's log.
allowed='output/output.cpp:CreateFileW'

rooms=()
for room in "$src"/*/; do
    name=$(basename "$room")
    case "$name" in destination|platform) continue ;; esac
    rooms+=("$room")
done

found=$(find "${rooms[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 awk -v calls="$calls" -v allowed="$allowed" -v src="$src/" '
    FNR == 1 { inComment = 0; file = substr(FILENAME, length(src) + 1); sub(/^\/+/, "", file) }
    {
        line = $0
        out = ""
        # Drops block comments (across lines), line comments, and the
        # contents of string and character literals.
        while (length(line) > 0) {
            if (inComment) {
                end = index(line, "*/")
                if (end == 0) { line = ""; break }
                line = substr(line, end + 2)
                inComment = 0
                continue
            }
            c = substr(line, 1, 1)
            two = substr(line, 1, 2)
            if (two == "//") break
            if (two == "/*") { inComment = 1; line = substr(line, 3); continue }
            if (c == "\"" || c == "\047") {
                quote = c
                i = 2
                while (i <= length(line) && substr(line, i, 1) != quote) i += substr(line, i, 1) == "\\" ? 2 : 1
                out = out quote quote
                line = substr(line, i + 1)
                continue
            }
            out = out c
            line = substr(line, 2)
        }
        rest = out
        while (match(rest, "(^|[^A-Za-z0-9_])(" calls ")[ \t]*\\(")) {
            hit = substr(rest, RSTART, RLENGTH)
            sub(/^[^A-Za-z]/, "", hit)
            sub(/[ \t]*\($/, "", hit)
            if (index("," allowed ",", "," file ":" hit ",") == 0)
                printf "%s:%d: %s outside src/destination/\n", file, FNR, hit
            rest = substr(rest, RSTART + RLENGTH)
        }
    }')

if [ -n "$found" ]; then
    echo "$found"
    echo "A write of the destination belongs to a step of src/destination/ (destination.h)."
    exit 1
fi
echo "No writing call outside src/destination/."
