#!/usr/bin/env bash
# The main job, on this machine: builds the launcher and the publisher, publishes a sample release
# with quillmoth-publish, serves it with nginx over HTTPS, and runs the launcher under Wine against
# it: the first run installs the release with its progress line and starts the stand-in game. Then a
# second release changes a small file and a few bytes in the middle of the 160 MB pack, and the
# launcher fetches what changed: nginx's log shows each request beside what the whole files would
# have cost. Last, `quillmoth-publish verify` checks what the live server serves.
#
# The certificate is made by a throwaway authority that only the demo's own Wine prefix (and the
# native verify, through SSL_CERT_FILE) trusts; nothing of the machine's is touched.
#
#   scripts/demo.sh            # nginx serves the site folder
#   scripts/demo.sh --bucket   # the site deployed to a real S3 bucket (scripts/s3-gateway.sh: Ceph's
#                              # radosgw on loopback), served through the CDN stand-in (deploy/cdn)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
source "$repo/scripts/lib/serve.sh"
bucket=0
case "${1:-}" in
  "") ;;
  --bucket) bucket=1 ;;
  *) echo "usage: scripts/demo.sh [--bucket]" >&2; exit 2 ;;
esac

"$repo/scripts/setup.sh"
echo "== building the launcher (Windows) and the publisher (Linux)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target quillmoth-launcher fake_game trust_root >/dev/null
cmake --preset release-linux >/dev/null
cmake --build --preset release-linux -j "$(nproc)" --target quillmoth-publish >/dev/null
publish="$repo/build/release/linux/quillmoth-publish"

demo="$repo/build/demo"
mkdir -p "$demo"
# The demo's own Wine prefix (booted once, about ten seconds): the authority it trusts is trusted
# nowhere else.
export QUILLMOTH_WINEPREFIX="$demo/wineprefix"
source "$repo/scripts/wine-env.sh"
# wineserver -p refuses a prefix folder that does not exist yet (a fresh clone's), and Wine then
# starts a server of its own that ends with each last program: every start pays for it again, and
# the system processes it starts with a program inherit that program's output pipes.
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true   # one persistent server: each program start then costs ~0.1 s
gateway="$demo/gateway"
cleanup() {
  stop_servers
  ((!bucket)) || "$repo/scripts/s3-gateway.sh" stop "$gateway" || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1

site="$demo/site"
game="$demo/export"
rm -rf "$site" "$demo/client" "$demo/nginx" "$demo/cdn" "$demo/Uninstall Quillmoth.bat" "$demo/Uninstall Quillmoth.txt"
mkdir -p "$game/windows" "$game/linux" "$demo/nginx/tmp" "$demo/tls"

# --- The throwaway authority and the server's certificate (made once, kept with the demo) --------
tls="$demo/tls"
if [ ! -s "$tls/server.crt" ]; then
  # Name constraints: it can vouch for loopback names only, whoever gets hold of its key.
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=Quillmoth demo authority" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0,permitted;DNS:localhost,permitted;DNS:127.0.0.1" \
    2>/dev/null
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" -keyout "$tls/server.key" \
    -out "$tls/server.csr" 2>/dev/null
  # Wine compares the host with DNS names only, so the address is a DNS name too.
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost" >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 825 \
    -sha256 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
  chmod 600 "$tls/ca.key" "$tls/server.key"
fi
# Trusted in the demo's Wine prefix (its Root store), where WinHTTP looks; again each run, as a
# fresh prefix may have been made since.
wine build/windows/trust_root.exe "Z:$(echo "$tls/ca.crt" | tr / '\\')"

# --- Release 1.0 ----------------------------------------------------------------------------------
cp build/windows/fake_game.exe "$game/windows/quillmoth.exe"     # the stand-in game
echo "Quillmoth sample release" >"$game/readme.txt"
echo "build demo-1" >"$game/windows/BUILD_INFO.txt"
echo "not for Windows" >"$game/linux/quillmoth.x86_64"
# One large file, so that the progress line visibly updates while it downloads. Its middle says
# which release it belongs to (the pack is kept between demo runs; release 1.1 writes there again).
[ -s "$game/windows/quillmoth.pck" ] || head -c $((160 * 1024 * 1024)) /dev/urandom >"$game/windows/quillmoth.pck"
middle=$((80 * 1024 * 1024))
printf 'Quillmoth demo release 1.0' | dd of="$game/windows/quillmoth.pck" bs=1 seek=$middle conv=notrunc status=none
echo "== publishing release 1.0"
"$publish" release "$game" "$site" --version 1.0

# --- nginx, with the repository's own locations file ---------------------------------------------
# nginx serves the publisher's own site folder, which is fine here since the demo signs nothing. With
# a release key, the publisher and its key stay on another machine, which deploys the site to the
# folder nginx serves (docs/deploying.md, "The key stays off the serving machine").
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
log="$demo/nginx/access.log"
if ((bucket)); then
  # The bucket, private, with what deploy writes readable by anyone; rclone's remote "gateway" in
  # this shell's environment (no configuration file).
  echo "== starting the S3 gateway (a single-node Ceph with radosgw, on loopback)"
  "$repo/scripts/s3-gateway.sh" stop "$gateway" # a gateway left by a demo that was killed
  gateway_env="$("$repo/scripts/s3-gateway.sh" start "$gateway")"
  eval "$gateway_env"
  unset AWS_CA_BUNDLE # rclone's S3 backend cannot load it, and the gateway speaks plain HTTP
  target="gateway:$S3_GATEWAY_BUCKET/live"
  # deploy_to_bucket: deploys the site, then lists what the bucket gained (new keys, and keys
  # written again with another size: the manifests).
  deploy_to_bucket() {
    local before after
    before="$(/usr/bin/rclone --config= lsf -R --files-only --format ps --separator ' ' "$target" | sort)"
    echo "== quillmoth-publish deploy $site $target"
    "$publish" deploy "$site" "$target" --quiet
    after="$(/usr/bin/rclone --config= lsf -R --files-only --format ps --separator ' ' "$target" | sort)"
    echo "   (what went to the bucket: key, bytes)"
    comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's/^/     /'
  }
  deploy_to_bucket
  serve_cdn "$S3_GATEWAY_ENDPOINT" "/$S3_GATEWAY_BUCKET/live" "$demo/cdn" "$tls" "$port"
  log="$demo/cdn/access.log"
else
  serve_site "$site" "$demo/nginx" "$tls" "$port"
fi
url="$served_url"

install="Z:$(echo "$demo/client" | tr / '\\')"
launcher=(wine build/windows/quillmoth-launcher.exe -server "$url" -dir "$install")

echo
echo "== first run: the launcher installs release 1.0, then starts the stand-in game"
"${launcher[@]}"

echo
echo "== publishing release 1.1: a small file changed, and a few bytes in the middle of the pack"
echo "build demo-2" >"$game/windows/BUILD_INFO.txt"
printf 'Quillmoth demo release 1.1' | dd of="$game/windows/quillmoth.pck" bs=1 seek=$middle conv=notrunc status=none
"$publish" release "$game" "$site" --version 1.1
if ((bucket)); then
  deploy_to_bucket
  sleep 2 # the edge keeps the manifest for a second (counted in whole seconds): then it asks again
  origin_seen="$(grep -c 'beast:' "$gateway/log/client.rgw.a.log" || true)"
fi
seen="$(wc -l <"$log")"

echo
echo "== second run: the launcher fetches what changed, then starts the game"
"${launcher[@]}"
if ((bucket)); then
  echo "   (what the CDN served in that run: method, path, status, body bytes, range asked for, and"
  echo "   whether the edge held it: MISS, fetched from the bucket; HIT; EXPIRED, asked again)"
else
  echo "   (what nginx served in that run: method, path, status, body bytes, range asked for)"
fi
tail -n +"$((seen + 1))" "$log" | sed 's/^/     /'
if ((bucket)); then
  echo "   (what the CDN fetched from the bucket for it, in 1 MiB slices: method, key, status, bytes, range)"
  grep 'beast:' "$gateway/log/client.rgw.a.log" | tail -n +"$((origin_seen + 1))" | grep ' - anonymous ' |
    sed -E 's/.*"([A-Z]+) ([^ ]+) [^"]*" ([0-9]+) ([0-9]+) - (-|"[^"]*") ([^ ]+) latency.*/\1 \2 \3 \4 \6/' |
    sed 's/^/     /'
fi
# What travelled, by kind, beside the whole changed files: from the log and the two releases.
tail -n +"$((seen + 1))" "$log" | python3 -c '
import json, sys
site = sys.argv[1]
old, new = ({f["name"]: f for f in json.load(open(f"{site}/updates/releases/{v}.json"))["files"]} for v in ("1.0", "1.1"))
changed = [f for name, f in new.items() if name not in old or old[name]["sha256"] != f["sha256"]]
indexes = {f["chunks"]["url"] for f in changed if isinstance(f.get("chunks"), dict)}
kinds = {"manifest": [0, 0], "chunk index": [0, 0], "ranges (206)": [0, 0], "whole files (200)": [0, 0]}
for line in sys.stdin:
    _, path, status, sent = line.split(" ")[:4]
    kind = ("manifest" if path.startswith("/updates/manifest.json") else "chunk index" if path in indexes
            else "ranges (206)" if status == "206" else "whole files (200)")
    kinds[kind][0] += 1
    kinds[kind][1] += int(sent)
mb = lambda n: f"{n / 1e6:.1f} MB" if n >= 100000 else f"{n / 1e3:.1f} kB" if n >= 1000 else f"{n} bytes"
print("   travelled: " + "; ".join(f"{kind} {n} request(s), {mb(b)}" for kind, (n, b) in kinds.items() if n))
sizes = [(f["name"], f["size"]) for f in changed]
whole = ", ".join(f"{name} {mb(size)}" for name, size in sizes)
print(f"   in all {mb(sum(b for _, b in kinds.values()))}; the changed files whole: {mb(sum(n for _, n in sizes))} ({whole})")
' "$site"

echo
echo "== quillmoth-publish verify $url"
SSL_CERT_FILE="$tls/ca.crt" "$publish" verify "$url"
