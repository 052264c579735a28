#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over the portable code: base/, the rules, the publisher and
# the POSIX platform layer, as the native build compiles them (build/host/compile_commands.json).
# The Win32 files need the cross compiler's headers and are left to the compilers' warnings.
#   scripts/tidy.sh [JOBS]    # JOBS clang-tidy processes at once (default: one per core)
# Each file gets at most ten minutes: the analyzer can lose itself in a file's paths, and a check
# that hangs must fail the run rather than hold it up.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
[ -f build/host/compile_commands.json ] || { cmake --preset host >/dev/null || exit 1; }
mapfile -t files < <(git ls-files 'base/*.cpp' 'core/*.cpp' 'launcher/*.cpp' 'publisher/*.cpp' 'platform/*_posix.cpp' \
  'platform/files.cpp' 'platform/gzip.cpp' 'platform/http.cpp' 'platform/sha256_shani.cpp' | grep -v -e '_win32\.cpp$' -e '^launcher/main/main\.cpp$')
# Only what the native build compiles: the launcher's own I/O code is Windows-only.
mapfile -t compiled < <(python3 -c '
import json, os, sys
db = {e["file"] for e in json.load(open("build/host/compile_commands.json"))}
for f in sys.argv[1:]:
    if os.path.abspath(f) in db: print(f)' "${files[@]}")
logs="build/tidy"
rm -rf "$logs" && mkdir -p "$logs"
# One log per file, named after it; xargs fails when any clang-tidy fails or times out.
printf '%s\n' "${compiled[@]}" | xargs -P "${1:-$(nproc)}" -I{} sh -c \
  'timeout 600 clang-tidy-16 -p build/host --quiet "$1" >"$2/$(echo "$1" | tr / _).log" 2>&1 || { echo "tidy: $1 failed (exit $?)"; exit 1; }' \
  _ {} "$logs"
status=$?
cat "$logs"/*.log | grep -E "(warning|error): " | sort -u
if ((status == 0)); then
  echo "tidy: ${#compiled[@]} files clean"
else
  echo "tidy: findings above (each file's log in $logs/)"
fi
exit $status
