#!/usr/bin/env bash
# Runs every test: the native unit tests under ASan/UBSan, the fuzz targets for 30 s each, the release
# builds (two clean builds compared byte for byte, and signing), then the Windows-side tests and the
# end-to-end tests under Wine. Installs what it needs first. Ends with ctest's summary.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
jobs="$(nproc)"

"$repo/scripts/setup.sh" || exit 1

status=0
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" || exit 1
ctest --preset host -j "$jobs" || status=1

"$repo/scripts/fuzz.sh" 30 || status=1

cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" || exit 1

source "$repo/scripts/wine-env.sh"
wineserver -p 2>/dev/null || true   # one persistent server: each program start then costs ~0.1 s
wineboot -i >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null' EXIT
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$repo/tests/release" || status=1
ctest --preset windows || status=1

# A bare environment (no LANG, as in a minimal container) must not change what Wine does with
# names outside ASCII: the Wine scripts set their own locale.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" "$repo/scripts/wine-run.sh" build/windows/windows_tests.exe \
  --gtest_filter='Files.ListingIsSortedByTheBytesOfTheNames:WriteUninstallScript.RefusedFootprintAndUnsafePathsLeaveAnOlderScriptAlone' \
  >/dev/null || { echo "windows_tests fail in an empty environment (env -i)"; status=1; }
exit $status
