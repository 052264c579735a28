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
status=0
for f in "${files[@]}"; do
  if ! clang-format-16 --dry-run --Werror "$f" 2>/dev/null; then
    echo "not formatted: $f (scripts/check-format.sh --fix)"
    status=1
  fi
done
((status == 0)) && echo "format: ${#files[@]} files as .clang-format has them"
exit $status
