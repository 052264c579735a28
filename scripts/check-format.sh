#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes of it (.clang-format).
#   scripts/check-format.sh          # check, name the files that differ
#   scripts/check-format.sh --fix    # rewrite them in place
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-16 -i "${files[@]}"
  exit 0
fi
# One run over every file; each difference is reported as "<file>:<line>:<col>: error: ...".
mapfile -t differing < <(clang-format-16 --dry-run --Werror "${files[@]}" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if ((${#differing[@]} > 0)); then
  printf 'not formatted: %s\n' "${differing[@]}"
  echo "format: ${#differing[@]} file(s) differ from .clang-format (scripts/check-format.sh --fix)"
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
