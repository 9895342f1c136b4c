#!/usr/bin/env bash
# Checks Aclone as it is installed: `cmake --install` of the release build,
# its manual page rendered by man without a warning, the Debian package that
# `cpack -G DEB` makes, lintian's verdict on it (no error, no warning), and
# that package installed with dpkg (as root: the installed program copies a
# small tree with its owners, modes and ACLs, bash-completion finds its
# completion, and `dpkg -r` takes it away again). Any failed step fails the
# check.
#
#   bash tests/package/check.sh
#
# The scratch folders go below ${ACLONE_SCRATCH:-/var/tmp}, which must be on a
# file system the program copies onto (ext4, btrfs, XFS: not tmpfs).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

step() { echo "package check: $*"; }
fail() {
  echo "package check: FAILED: $*" >&2
  exit 1
}
trap 'echo "package check: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR

scratch=$(mktemp -d "${ACLONE_SCRATCH:-/var/tmp}/aclone-package.XXXXXX")
installed_here=0
cleanup() {
  # A package this check installed never stays behind, not even after a failure.
  if ((installed_here)); then dpkg -r aclone >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

jobs=$(nproc)

# Whether dpkg holds a package aclone, installed or half so.
package_installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' aclone 2>/dev/null) || return 1
  [[ $status != *" not-installed" && $status != *" config-files" ]]
}

# ---- cmake --install of the release build -----------------------------------
step "building the release (build/release)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target aclone >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project version in build/release/CMakeCache.txt (got '$version')"

step "cmake --install build/release --prefix $scratch/prefix"
cmake --install build/release --prefix "$scratch/prefix" >/dev/null
binary=$scratch/prefix/bin/aclone
page=$scratch/prefix/share/man/man1/aclone.1.gz
[[ -f $binary && -x $binary ]] || fail "no executable bin/aclone in the installed tree"
# The files beside the binary: each mode 0644, compressed where Debian keeps
# them so (gzip -9n: no name, no time stored), with the contents of its source.
installed_file() { # installed-path source [gz]
  local path=$scratch/prefix/$1
  [[ -f $path ]] || fail "no $1 in the installed tree"
  [[ $(stat -c %a "$path") == 644 ]] || fail "$1 is installed with mode $(stat -c %a "$path"), not 644"
  if [[ ${3:-} == gz ]]; then
    gzip -t "$path" || fail "$1 is not a whole gzip file"
    [[ $(od -An -tx1 -j4 -N4 "$path" | tr -d ' ') == 00000000 ]] || fail "$1 stores a time (not made with gzip -n)"
    zcat "$path" | cmp -s - "$2" || fail "the installed $1 differs from $2"
  else
    cmp -s "$path" "$2" || fail "the installed $1 differs from $2"
  fi
}
installed_file share/man/man1/aclone.1.gz doc/aclone.1 gz
installed_file share/doc/aclone/changelog.gz packaging/debian/changelog gz
installed_file share/doc/aclone/copyright packaging/debian/copyright
installed_file share/bash-completion/completions/aclone packaging/bash-completion/aclone
usage=$("$binary" </dev/null) || fail "the installed binary without arguments exits with $?"
[[ $usage == *"Aclone 1.1 - Copying files with user access rights"* ]] ||
  fail "the installed binary without arguments does not print its usage text"

# ---- the manual page ---------------------------------------------------------
# Rendered at 80 columns with every warning of groff turned on, on a UTF-8
# terminal and on an ASCII one (where the Russian words fall back to Latin
# letters): no warning at all, and the title line carries the version.
for locale in C.UTF-8 C; do
  step "MANWIDTH=80 man --warnings -l aclone.1.gz (LC_ALL=$locale)"
  env -u MAN_KEEP_FORMATTING LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" >"$scratch/man.out" 2>"$scratch/man.err" ||
    fail "man exits with $? for the page (LC_ALL=$locale)"
  if [[ -s $scratch/man.err ]]; then
    cat "$scratch/man.err" >&2
    fail "man warns about the page (LC_ALL=$locale)"
  fi
  grep -q "^ACLONE(1) " "$scratch/man.out" || fail "the rendered page has no ACLONE(1) title (LC_ALL=$locale)"
  grep -q "^Aclone $version " "$scratch/man.out" || fail "the rendered page does not carry version $version"
  for section in NAME SYNOPSIS OPTIONS LOG PRIVILEGES "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" "$scratch/man.out" || fail "the rendered page has no section $section"
  done
  if (($(LC_ALL=C.UTF-8 wc -L <"$scratch/man.out") > 80)); then
    fail "the rendered page has lines wider than 80 columns (LC_ALL=$locale)"
  fi
done

# ---- cpack -G DEB -------------------------------------------------------------
step "cpack -G DEB in a scratch build folder"
cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DACLONE_TESTS=OFF >/dev/null
cmake --build "$scratch/build" -j "$jobs" >/dev/null
(cd "$scratch/build" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
deb=$scratch/build/aclone_${version}_${arch}.deb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb") (made: $(cd "$scratch/build" && ls -- *.deb 2>/dev/null | tr '\n' ' '))"
[[ $(dpkg-deb -f "$deb" Package) == aclone ]] || fail "the package is not named aclone"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "the package names no maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcap2; do
  [[ ", $depends" == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "the package does not depend on $library (Depends: $depends)"
done
# Exactly these files, with these modes, owned by root; folders 0755.
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $NF }')
expected=$(
  cat <<'EOF'
-rwxr-xr-x root/root ./usr/bin/aclone
-rw-r--r-- root/root ./usr/share/bash-completion/completions/aclone
-rw-r--r-- root/root ./usr/share/doc/aclone/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/aclone/copyright
-rw-r--r-- root/root ./usr/share/man/man1/aclone.1.gz
EOF
)
[[ $(grep -v '^d' <<<"$contents" | LC_ALL=C sort -k3) == "$(LC_ALL=C sort -k3 <<<"$expected")" ]] ||
  fail "the package holds other files than the binary, its manual page, its completion, its copyright and its changelog:"$'\n'"$contents"
if grep '^d' <<<"$contents" | grep -qv '^drwxr-xr-x root/root '; then
  fail "a folder of the package is not root's with mode 0755:"$'\n'"$contents"
fi
# The binary is stripped, of its .comment and .note sections too.
dpkg-deb -x "$deb" "$scratch/unpacked"
sections=$(readelf -SW "$scratch/unpacked/usr/bin/aclone")
for section in .symtab .comment .note .debug_info; do
  if grep -qF " $section " <<<"$sections"; then fail "the packaged binary keeps its section $section"; fi
done

# ---- lintian ------------------------------------------------------------------
# No error and no warning (the informational and pedantic tags are shown).
command -v lintian >/dev/null || fail "lintian is missing (bash scripts/install-deps.sh installs it)"
step "lintian $(basename "$deb")"
status=0
lintian --display-info --pedantic --fail-on none "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err" || status=$?
if ((status != 0)); then
  cat "$scratch/lintian.out" "$scratch/lintian.err" >&2
  fail "lintian exits with $status"
fi
sed -n 's/^\([EWIPX]: \)/package check:   lintian: \1/p' "$scratch/lintian.out"
if grep -qE '^[EW]: ' "$scratch/lintian.out"; then
  fail "lintian finds errors or warnings in the package"
fi

# ---- dpkg -i, a copy, dpkg -r -------------------------------------------------
if ((EUID != 0)); then
  step "skipped dpkg -i and dpkg -r: they need root"
  step "passed (without the install of the package)"
  exit 0
fi
if package_installed; then
  step "skipped dpkg -i and dpkg -r: a package aclone is installed on this machine already; it is left alone"
  step "passed (without the install of the package)"
  exit 0
fi
if [[ -e /usr/bin/aclone ]]; then
  step "skipped dpkg -i and dpkg -r: /usr/bin/aclone exists and belongs to no package; it is left alone"
  step "passed (without the install of the package)"
  exit 0
fi

step "dpkg -i $(basename "$deb")"
installed_here=1
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg -i fails"
}
[[ $(dpkg-query -W -f='${Status} ${Version}' aclone) == "install ok installed $version" ]] ||
  fail "dpkg does not report aclone $version as installed"
[[ -x /usr/bin/aclone ]] || fail "no /usr/bin/aclone after dpkg -i"
[[ $(command -v aclone) == /usr/bin/aclone || $(command -v aclone) == /bin/aclone ]] ||
  fail "aclone is not found in PATH as the installed one (found: $(command -v aclone || true))"
if cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | grep -q '^path-exclude.*/usr/share/man'; then
  step "not checked: the manual page after dpkg -i (this machine's dpkg leaves out /usr/share/man)"
else
  [[ $(man -w aclone) == /usr/share/man/man1/aclone.1* ]] || fail "man -w aclone does not find the installed page"
fi

# bash-completion finds the completion by the command's name, and it
# completes as in the sources.
step "bash-completion loads the installed completion"
[[ -f /usr/share/bash-completion/bash_completion ]] ||
  fail "bash-completion is missing (bash scripts/install-deps.sh installs it)"
loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion aclone && complete -p aclone' 2>&1) ||
  fail "bash-completion does not load a completion for aclone: $loaded"
[[ $loaded == "complete -F _aclone aclone" ]] || fail "bash-completion loads for aclone: $loaded"
bash tests/package/completion.sh /usr/share/bash-completion/completions/aclone /usr/bin/aclone >"$scratch/completion.out" 2>&1 || {
  cat "$scratch/completion.out" >&2
  fail "the installed completion fails its test"
}

step "the installed aclone copies a sample tree"
sample=$scratch/sample
mkdir -p "$sample/src/docs/old" "$sample/src/empty" "$sample/dst"
echo hello >"$sample/src/readme.txt"
echo minutes >"$sample/src/docs/minutes.txt"
echo archive >"$sample/src/docs/old/2019.txt"
chmod 0640 "$sample/src/docs/minutes.txt"
chmod 0750 "$sample/src/docs/old"
chown nobody:nogroup "$sample/src/docs/minutes.txt"
with_acl=0
if command -v setfacl >/dev/null && setfacl -m u:nobody:r "$sample/src/readme.txt" 2>/dev/null; then with_acl=1; fi
status=0
(cd "$sample" && aclone -l:e -b:c -o:y src dst '>copy.log' </dev/null) || status=$?
((status == 0)) || {
  cat "$sample/copy.log" >&2 2>/dev/null || true
  fail "the installed aclone exits with $status (0x80 and up: bits 0x100 and more, such as a refused volume)"
}
diff -r "$sample/src" "$sample/dst" >/dev/null || fail "the copy differs from the sample tree"
for item in readme.txt docs docs/minutes.txt docs/old docs/old/2019.txt empty; do
  [[ $(stat -c '%U:%G %a' "$sample/src/$item") == $(stat -c '%U:%G %a' "$sample/dst/$item") ]] ||
    fail "$item: owner or mode not carried over"
done
if ((with_acl)); then
  [[ $(getfacl -cp "$sample/src/readme.txt") == $(getfacl -cp "$sample/dst/readme.txt") ]] ||
    fail "readme.txt: its ACL was not carried over"
fi
grep -q "readme.txt => " "$sample/copy.log" || fail "the log names no copied item"

step "dpkg -r aclone"
dpkg -r aclone >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg -r fails"
}
installed_here=0
[[ ! -e /usr/bin/aclone ]] || fail "/usr/bin/aclone is still there after dpkg -r"
for path in /usr/share/man/man1/aclone.1.gz /usr/share/bash-completion/completions/aclone /usr/share/doc/aclone; do
  [[ ! -e $path ]] || fail "$path is still there after dpkg -r"
done
if package_installed; then fail "dpkg still reports aclone as installed"; fi

step "passed"
