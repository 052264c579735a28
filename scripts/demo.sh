#!/usr/bin/env bash
# The main job, on this machine: builds the launcher, serves a sample release from a local update
# server, and runs the launcher under Wine against it: the first run downloads everything and
# starts the stand-in game, the second finds the install up to date.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

"$repo/scripts/setup.sh"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target quillmoth-launcher fake_game >/dev/null

source "$repo/scripts/wine-env.sh"
wineserver -p 2>/dev/null || true   # one persistent server: each program start then costs ~0.1 s
wineboot -i >/dev/null 2>&1

demo="$repo/build/demo"
release="$demo/release"
rm -rf "$demo/client" "$demo/Uninstall Quillmoth.bat" "$demo/Uninstall Quillmoth.txt"
mkdir -p "$release/windows" "$release/linux"
cp build/windows/fake_game.exe "$release/windows/quillmoth.exe"      # the stand-in game
echo "Quillmoth sample release" >"$release/readme.txt"
echo "build demo-1" >"$release/windows/BUILD_INFO.txt"
echo "not for Windows" >"$release/linux/quillmoth.x86_64"
# One large file, so that the progress line visibly updates while it downloads.
[ -s "$release/windows/quillmoth.pck" ] ||
  head -c $((160 * 1024 * 1024)) /dev/urandom >"$release/windows/quillmoth.pck"

server_log="$demo/server.log"
/usr/bin/python3 tests/e2e/update_server.py "$release" >"$server_log" 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wineserver -k 2>/dev/null' EXIT
for _ in $(seq 50); do [ -s "$server_log" ] && break; sleep 0.1; done
url="$(head -n 1 "$server_log")"

install="Z:$(echo "$demo/client" | tr / '\\')"
launcher=(wine build/windows/quillmoth-launcher.exe -server "$url" -dir "$install")

echo "== update server: $url"
echo "== first run: downloads the release, then starts the stand-in game"
"${launcher[@]}"
echo
echo "== second run: everything is up to date"
"${launcher[@]}"
echo
echo "== a check run changes nothing"
"${launcher[@]}" -check
echo
echo "== the uninstall script left beside the install ($demo/Uninstall Quillmoth.bat):"
sed -n '1,12p' "$demo/Uninstall Quillmoth.bat"
echo "   ..."
