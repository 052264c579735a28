#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages.
# Idempotent: safe to run on every build; it only calls apt-get when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  wine wine64
  openssl ca-certificates
  libssl-dev              # OpenSSL's libcrypto: the reference of the SHA-256 fuzz target only
  googletest nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev   # the native platform layer: HTTP, SHA-256, gzip
  python3 python3-pytest
  python3-pytest-rerunfailures   # the e2e tests: one more run after Wine fails to start a process
  unicode-data
  clang-16 libclang-rt-16-dev
  clang-format-16 clang-tidy-16   # the house habits: scripts/check-format.sh, scripts/tidy.sh
  hyperfine curl time     # the benchmark (scripts/bench.sh): timings, the download reference, peak memory
  zsync                   # the benchmark's anchor for updates that fetch ranges (zsyncmake, zsync -i)
  strace                  # the publisher's crash tests: a kill injected at the Nth rename
  osslsigncode            # Authenticode signing of release builds (scripts/release.sh) and its tests
  nginx                   # serving a site: the demo and the serving tests start their own, on loopback
  rclone                  # quillmoth-publish deploy, and its tests (a local folder as the target)
  godot3-server           # a real Godot 3 export (--export-pack) for the pack directory's test
  # A real S3 gateway for the serving tests (scripts/s3-gateway.sh): a single-node Ceph the tests
  # start on loopback in a folder of their own. No system ceph service is started or enabled.
  radosgw ceph-mon ceph-osd ceph-base ceph-common
)
# Packages whose maintainer scripts start and enable system services (ceph-crash, rbdmap, the ceph
# targets) that this project never runs.
service_packages=(radosgw ceph-mon ceph-osd ceph-base ceph-common)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # dpkg runs ldconfig and start-stop-daemon from the sbin folders, which an ordinary user's PATH
  # on Debian lacks ("2 expected programs not found in PATH").
  export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH"
  # While apt-get installs, invoke-rc.d is told that no service may start (status 101: "action
  # forbidden by policy"), unless the machine has a policy of its own, which is left alone.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Made by quillmoth scripts/setup.sh while it installs; removed when it ends.\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # They enable their units for the next boot as well: the gateway is the tests' own, started and
  # stopped by scripts/s3-gateway.sh, so none of the system's stays enabled (or running, had the
  # machine's own policy let one start).
  if command -v systemctl >/dev/null; then
    for unit in $(dpkg-query -L "${service_packages[@]}" 2>/dev/null |
                  grep -E '^/(usr/)?lib/systemd/system/[^/@]+[.](service|target)$' | xargs -r -n1 basename | sort -u); do
      [ ! -d /run/systemd/system ] || "${sudo_cmd[@]}" systemctl stop "$unit" 2>/dev/null || true
      "${sudo_cmd[@]}" systemctl disable --quiet "$unit" 2>/dev/null || true
    done
  fi
fi
