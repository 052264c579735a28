#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over the portable code: base/, the rules, the publisher and
# the POSIX platform layer, as the native build compiles them (build/host/compile_commands.json).
# The Win32 files need the cross compiler's headers and are left to the compilers' warnings.
#   scripts/tidy.sh [JOBS]    # JOBS clang-tidy processes at once (default: one per core)
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
[ -f build/host/compile_commands.json ] || { cmake --preset host >/dev/null || exit 1; }
mapfile -t files < <(git ls-files 'base/*.cpp' 'launcher/*.cpp' 'publisher/*.cpp' 'platform/*_posix.cpp' \
  'platform/sha256_shani.cpp' | grep -v -e '_win32\.cpp$' -e '^launcher/main/main\.cpp$')
# Only what the native build compiles: the launcher's own I/O code is Windows-only.
mapfile -t compiled < <(python3 -c '
import json, sys
db = {e["file"] for e in json.load(open("build/host/compile_commands.json"))}
for f in sys.argv[1:]:
    import os
    if os.path.abspath(f) in db: print(f)' "${files[@]}")
run-clang-tidy-16 -quiet -p build/host -j "${1:-$(nproc)}" "${compiled[@]}" >build/tidy.log 2>&1
status=$?
grep -E "(warning|error): " build/tidy.log | sort -u
if ((status == 0)); then
  echo "tidy: ${#compiled[@]} files clean"
else
  echo "tidy: findings above (whole log: build/tidy.log)"
fi
exit $status
