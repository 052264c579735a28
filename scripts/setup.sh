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
)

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
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
