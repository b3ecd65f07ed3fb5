#!/usr/bin/env bash
# Makes the Debian package of the build given as $1 (whose project version is
# $2; $3 is 1 for a sanitized build), checks its fields and its exact
# contents, unpacks it into a scratch root, runs each unpacked program without
# arguments and has lintian check the package, its hardening too.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

if [ "$3" = 1 ]; then
  echo "a sanitized build is not packaged (its programs keep source paths for their reports): skipped"
  exit 77
fi

for needed in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev lintian:lintian file:file setsid:util-linux; do
  if ! command -v "${needed%%:*}" >/dev/null; then
    echo "${needed%%:*} is not installed (Debian package ${needed#*:}): skipped"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$*"
  exit 1
}

if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack failed"
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "bytetools_${version}_${arch}.deb" ] ||
  fail "package file $(basename "$deb"), not bytetools_${version}_${arch}.deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = bytetools ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# Computed from the binaries, so the C and C++ run-time libraries are named.
[[ "$(field Depends)" =~ libc6\ \(\>=.*libstdc\+\+6 ]] || fail "Depends: $(field Depends)"
description=$(field Description)
for tool in Eolfix Numscan Pairscan; do
  grep -q "^ $tool " <<<"$description" || fail "the description says nothing on $tool: $description"
done

# Everything the package holds, with its mode and owner: nothing more.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/Eolfix
-rwxr-xr-x root/root ./usr/bin/Numscan
-rwxr-xr-x root/root ./usr/bin/Pairscan
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/bytetools/
-rw-r--r-- root/root ./usr/share/doc/bytetools/NEWS.gz
-rw-r--r-- root/root ./usr/share/doc/bytetools/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/bytetools/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/bytetools/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/bytetools
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/Eolfix.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/Numscan.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/Pairscan.1.gz"
listing=$(dpkg-deb -c "$deb" | awk '$6 != "./" {print $1, $2, $6}' | LC_ALL=C sort -k3,3)
[ "$listing" = "$expected" ] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$listing") || true)"

root=$work/root
dpkg-deb -x "$deb" "$root"
# The copyright file carries LICENSE: its first line names the holders, the
# rest is the licence, one blank in, "." for an empty line.
copyright=$root/usr/share/doc/bytetools/copyright
license=$source_dir/LICENSE
[ "$(sed -n 's/^Copyright: //p' "$copyright")" = "$(head -n 1 "$license" | sed 's/^Copyright //')" ] ||
  fail "the copyright file names other holders than LICENSE: $(grep '^Copyright' "$copyright")"
licence_differs=$(diff <(sed '1,/^License: Expat$/d; s/^ //; s/^\.$//' "$copyright") \
  <(tail -n +3 "$license")) || fail "the copyright file's licence is not LICENSE's:
$licence_differs"
for document in README.md NEWS; do
  gzip -dc "$root/usr/share/doc/bytetools/$document.gz" | cmp -s - "$source_dir/$document" ||
    fail "the package's $document.gz is not the tree's $document"
done
for tree in "$build" "$source_dir"; do
  leaked=$(grep -rlF "$tree" "$root" || true)
  [ -z "$leaked" ] || fail "files that name $tree: $leaked"
done
for tool in Eolfix Numscan Pairscan; do
  file -b "$root/usr/bin/$tool" | grep -q ', stripped' || fail "$tool is not stripped"
  page=$root/usr/share/man/man1/$tool.1.gz
  # gzip -9n: no name or time stamp in the header, the best-compression flag.
  header=$(od -An -tx1 -j3 -N6 "$page" | tr -d ' \n')
  [ "$header" = 000000000002 ] || fail "$tool.1.gz is not compressed with gzip -9n (header $header)"
  gzip -dc "$page" | head -n 1 | grep -qF "\"bytetools $version\"" ||
    fail "$tool.1.gz does not show version $version in its header line"
done

# Without a controlling terminal Pairscan's screen is the standard error.
check_usage() {
  local tool=$1 expected_out=$2 expected_err=$3 status=0
  (cd "$work" && setsid -w "$root/usr/bin/$tool" </dev/null >"$work/out.txt" 2>"$work/err.txt") ||
    status=$?
  [ "$status" -eq 0 ] || fail "$tool without arguments ended with status $status"
  cmp -s "$work/out.txt" <(printf '%b' "$expected_out") ||
    fail "$tool without arguments wrote to the standard output: $(od -c "$work/out.txt")"
  cmp -s "$work/err.txt" <(printf '%b' "$expected_err") ||
    fail "$tool without arguments wrote to the standard error: $(od -c "$work/err.txt")"
}
check_usage Eolfix 'Usage: Eolfix inputfile [outputfile]\r\n' ''
check_usage Numscan 'Usage: Numscan inputfile number length [-r]\r\n'\
'       length: length of number in bytes (max 4)\r\n'\
'       -r: searches for Unix/Amiga format number\r\n' ''
check_usage Pairscan '' 'Usage: Pairscan file1 file2 [byte1 byte2]\r\n'

# Also the informational and pedantic tags, so that a program built without
# one of Debian's hardening flags shows; the files lintian leaves in its
# temporary folder go with the test's own.
if ! TMPDIR=$work lintian -I --pedantic --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian found errors or warnings"
fi
if grep -q ' hardening-' "$work/lintian.log"; then
  cat "$work/lintian.log"
  fail "the programs lack hardening that Debian's packages have"
fi
echo "packaged, unpacked and run: $(basename "$deb")"
