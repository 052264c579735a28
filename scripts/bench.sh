#!/usr/bin/env bash
# The benchmark: verification, download, memory and start-up of the launcher, and the publisher's
# releases, against floors measured in the same run; and what an update of a changed pack fetches,
# beside zsync's (see bench/run.py). Installs what it needs,
# builds the windows preset and the optimised native publisher, boots the tests' Wine prefix and
# keeps one Wine server up, then prints the table. Arguments go to
# bench/run.py (--quick for the small smoke run, --runs N, --only SECTIONS, --json FILE,
# --delta-sizes 1G,4G, --kept-releases 3,10,30).
# Not part of scripts/test.sh: a full run takes about half an hour and wants a quiet machine.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

"$repo/scripts/setup.sh"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" >/dev/null
cmake --preset release-linux >/dev/null   # the publisher as a studio runs it: optimised, no sanitizers
cmake --build --preset release-linux -j "$(nproc)" --target quillmoth-publish >/dev/null

source "$repo/scripts/wine-env.sh"
wineboot -i >/dev/null 2>&1
# wineserver -p refuses a prefix folder that does not exist yet (a fresh clone's), and Wine then
# starts a server of its own that ends with each last program: every start pays for it again, and
# the system processes it starts with a program inherit that program's output pipes.
mkdir -p "$WINEPREFIX"
wineserver -p || true    # one persistent server (or the one already up): each start then costs ~0.1 s
trap 'wineserver -k 2>/dev/null' EXIT
/usr/bin/python3 "$repo/bench/run.py" --build "$repo/build/windows" --data "$repo/build/bench" "$@"
