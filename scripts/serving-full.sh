#!/usr/bin/env bash
# The serving tests at full size, beside the test command (not part of it: several minutes and
# gigabytes): the load of 1,000 players through the CDN stand-in while three releases are deployed
# and pruned, a 500 MB object and 1,000 small files through the bucket and the CDN, and the manifest
# overwritten in the bucket under read load. Builds what it needs first; prints each test's figures.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
"$repo/scripts/setup.sh"
cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target quillmoth-publish chunk_cuts >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$(nproc)" >/dev/null
source "$repo/scripts/wine-env.sh"
QUILLMOTH_SERVING_FULL=1 QUILLMOTH_BUILD_DIR="$repo/build/windows" \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$repo/tests/e2e/test_bucket_load.py" "$@"
