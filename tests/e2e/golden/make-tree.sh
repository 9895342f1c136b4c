#!/bin/sh
# Makes, under the folder $1, the source tree "src" and the destination
# "dst" of the run whose lines are kept in run.log and run.out: files,
# folders, odd names, a link, a FIFO, an existing file left alone, a file in
# the way of a folder and a folder in the way of a file.
set -eu
cd "$1"
mkdir -p src/a/b/c src/"две папки" src/way src/spaces\ and\ dots. dst/way2
printf 'one' > src/one.txt
printf 'kept' > src/kept.txt
printf 'deep' > src/a/b/c/deep.bin
printf 'ab' > src/a/ab
printf 'имя' > src/"две папки"/"файл №1"
printf '%%' > "src/per%cent%s"
printf 'tab' > "$(printf 'src/tab\tname')"
printf 'x' > src/way2
printf 'y' > "src/spaces and dots./ x. "
ln -s one.txt src/link
mkfifo src/fifo
printf 'old' > dst/kept.txt
printf 'file in the way' > dst/way
