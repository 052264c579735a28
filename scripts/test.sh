#!/usr/bin/env bash
# Runs every test: the format check and clang-tidy, the native unit tests under ASan/UBSan, the fuzz
# targets for 30 s each, the release builds (two clean builds compared byte for byte, and signing),
# then the Windows-side tests and the end-to-end tests under Wine. Installs what it needs first.
# Ends with a summary of every step.
#
# The run owns its world: /tmp/qm-world-<12 hex digits of the clone's path> holds its home,
# configuration, cache and temporary folders and its Wine prefix, emptied at the start of every run,
# and the environment holds only what scripts/lib/test-world.sh sets, so that nothing of the
# machine's own state reaches the tests.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
jobs="$(nproc)"

"$repo/scripts/setup.sh" || exit 1

die() { printf 'test: %s\n' "$*" >&2; exit 1; }
source "$repo/scripts/lib/test-world.sh"
# The world lies in /tmp rather than in the clone: some tests run as an unprivileged user (the POSIX
# tests' nobody), who must reach their folders whatever the clone's own folders allow, and the
# gateway's socket paths and Wine's 260 characters want it short. One clone, one world, named after
# the clone's path.
world="/tmp/qm-world-$(printf '%s' "$repo" | sha256sum | cut -c1-12)"
enter_test_world "$world"
ceph_before="$(ceph_folders)"

declare -a summary=()
status=0
# step NAME COMMAND...: runs it, and records how it ended and how long it took for the summary;
# returns its status.
step() {
  local name="$1" started=$SECONDS
  shift
  if "$@"; then
    summary+=("passed  $name ($((SECONDS - started)) s)")
  else
    summary+=("FAILED  $name ($((SECONDS - started)) s)")
    status=1
    return 1
  fi
}
# A build that fails ends the run: nothing after it could be tested.
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"; }

step "format (scripts/check-format.sh)" scripts/check-format.sh

step "native build (preset host)" build host || exit 1
step "native tests (ctest --preset host)" ctest --preset host -j "$jobs"

# clang-tidy takes minutes; on one core beside the Wine tests, which spend much of their time
# waiting, it costs the run little. Its findings are shown at the end.
tidy_started=$SECONDS
scripts/tidy.sh 1 >build/tidy.out 2>&1 &
tidy_pid=$!

step "fuzz targets, 30 s each (scripts/fuzz.sh)" scripts/fuzz.sh 30

step "Windows build (preset windows)" build windows || exit 1

source "$repo/scripts/wine-env.sh"
# wineserver -p refuses a prefix folder that does not exist yet (a fresh clone's), and Wine then
# starts a server of its own that ends with each last program: every start pays for it again, and
# the system processes it starts with a program inherit that program's output pipes.
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true # one persistent server: each program start then costs ~0.1 s
wineboot -i >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null' EXIT
step "release builds (tests/release)" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$repo/tests/release"

# A bare environment (no LANG, as in a minimal container) must not change what Wine does with
# names outside ASCII: the Wine scripts set their own locale.
empty_environment() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" QUILLMOTH_WINEPREFIX="$QUILLMOTH_WINEPREFIX" \
    "$repo/scripts/wine-run.sh" build/windows/windows_tests.exe \
    --gtest_filter='FilesContract.ListingIsSortedByTheBytesOfTheNames:WriteUninstallScript.RefusedFootprintAndUnsafePathsLeaveAnOlderScriptAlone' \
    >/dev/null
}
step "Wine in an empty environment (env -i)" empty_environment

step "Windows-side and end-to-end tests (ctest --preset windows)" ctest --preset windows

# Every server the tests started has ended with them (the S3 gateway's daemons, the nginx servers),
# so its ports are free, and none of them wrote to the machine's own Ceph folders.
nothing_left() {
  local left
  left="$(servers_left "$world")"
  [ -z "$left" ] || { printf 'still running:\n%s\n' "$left" >&2; return 1; }
  [ "$(ceph_folders)" = "$ceph_before" ] || { echo "the machine's Ceph folders changed during the run" >&2; return 1; }
}
step "no ceph, radosgw or nginx of the run left, the machine's Ceph folders as they were" nothing_left

wait "$tidy_pid"
tidy_status=$?
cat build/tidy.out
tidy_seconds=$((SECONDS - tidy_started))
step "clang-tidy (scripts/tidy.sh, beside the steps from the fuzz targets on; ${tidy_seconds} s in all)" test "$tidy_status" -eq 0

echo
echo "Summary ($((SECONDS / 60)) min $((SECONDS % 60)) s in all):"
printf '  %s\n' "${summary[@]}"
exit $status
