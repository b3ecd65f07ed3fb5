#!/usr/bin/env bash
# Installs the build given as $1 into a fresh prefix and checks that the
# programs and their manual pages are there and that each page renders
# without warnings, in UTF-8 and in ASCII.
set -euo pipefail
build=$1
if ! command -v man >/dev/null; then
  echo "man is not installed (Debian package man-db): skipped"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in Eolfix Numscan Pairscan; do
  test -x "$prefix/bin/$tool" || { echo "missing program $tool"; exit 1; }
  page="$prefix/share/man/man1/$tool.1"
  test -f "$page" || { echo "missing manual page $page"; exit 1; }
  # Also in ASCII, as in the C locale: every glyph has a fallback there.
  for encoding in UTF-8 ascii; do
    warnings=$(MANWIDTH=80 man --warnings -E "$encoding" -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
      echo "$page ($encoding): $warnings"
      exit 1
    fi
  done
  MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "EXIT STATUS" ||
    { echo "$page renders without its EXIT STATUS section"; exit 1; }
done
echo "installed and rendered: Eolfix Numscan Pairscan"
