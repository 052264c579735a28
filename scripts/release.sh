#!/usr/bin/env bash
# Builds the release artefacts into dist/: the Windows executables, the Linux publisher (once it
# exists) and SHA256SUMS, by a clean, reproducible build; signs the Windows executables with
# Authenticode when a code-signing key is configured. See usage() and the README's "Building a release".
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'EOF'
Usage: scripts/release.sh [--out DIR] [--build-dir DIR] [--launcher-only]
       scripts/release.sh --check-reproducible [--work DIR] [--launcher-only]
       scripts/release.sh --sign-only DIR

  (default)             clean build of every program, artefacts and SHA256SUMS into --out (dist/)
  --out DIR             where the artefacts go (default: dist/ in the tree); replaced whole
  --build-dir DIR       where to build (default: build/release); emptied first
  (these folders, and --work, are emptied only when this script made them: it leaves a file
  .made-by-release-sh in each; an existing empty folder is taken and marked, any other refused)
  --launcher-only       build only the launcher
  --check-reproducible  copy the tree to two different folders, build each from scratch one after the
                        other, and compare the artefacts byte for byte (default work folder:
                        build/reproducible); prints both builds' SHA-256
  --sign-only DIR       sign the unsigned executables of a release folder and rewrite its SHA256SUMS
                        (for signing on another machine than the one that built)

Environment:
  QUILLMOTH_DEFAULT_SERVER      the launcher's built-in update server (an https:// URL)
  QUILLMOTH_RELEASE_KEYS        the release keys whose signature the launcher demands on the manifest
                                ("P256:..." lines of quillmoth-publish keygen, ";" between them);
                                required: "none" builds a launcher that checks no signature
                                (--launcher-only builds one without it, for local testing)
  QUILLMOTH_SIGN_PKCS12         code-signing certificate and key as a PKCS#12 file, or
  QUILLMOTH_SIGN_CERT           the certificate (PEM or DER; may hold the intermediate certificates)
  QUILLMOTH_SIGN_KEY              and its private key
  QUILLMOTH_SIGN_PASSWORD_FILE  a file holding the password of the PKCS#12 file or the key
  QUILLMOTH_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server
  SOURCE_DATE_EPOCH             the build's time (default: the last commit's)
Without a key the executables are built unsigned, and the script says so.
EOF
}

say() { printf 'release: %s\n' "$*"; }
die() { printf 'release: %s\n' "$*" >&2; exit 1; }

# name of a Windows artefact -> the description a signature carries (shown in Windows' prompts).
declare -A sign_description=(
  [quillmoth-launcher.exe]="Quillmoth Launcher"
  [quillmoth-publish.exe]="Quillmoth Publisher"
)

mode=build
out="$repo/dist"
build="$repo/build/release"
work="$repo/build/reproducible"
launcher_only=0
sign_dir=
while (($#)); do
  case "$1" in
    --out) out="$(realpath -m "${2:?--out needs a folder}")"; shift ;;
    --build-dir) build="$(realpath -m "${2:?--build-dir needs a folder}")"; shift ;;
    --work) work="$(realpath -m "${2:?--work needs a folder}")"; shift ;;
    --launcher-only) launcher_only=1 ;;
    --check-reproducible) mode=check ;;
    --sign-only) mode=sign; sign_dir="$(realpath -m "${2:?--sign-only needs a folder}")"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
  shift
done

# --- Folders this script may empty --------------------------------------------------------------------

# The mark of the folders this script made (scripts/lib/marked-folders.sh). The text is fixed so
# that the mark is the same in every build (the reproducibility check compares whole folders).
mark=.made-by-release-sh
mark_text='Made by scripts/release.sh, which empties this folder when it builds into it again.'
source "$repo/scripts/lib/marked-folders.sh"

# --- Release keys -------------------------------------------------------------------------------------

# A release build must say which keys its launcher trusts: an empty value (a CI secret that went
# missing) would otherwise ship a launcher that accepts any manifest. "none" says so on purpose;
# --launcher-only is for local testing and may leave them out.
release_keys="${QUILLMOTH_RELEASE_KEYS:-}"
keyless=0
if [ "$mode" != sign ]; then
  if [ "$release_keys" = none ]; then
    keyless=1 release_keys=
  elif [ -z "$(tr -d ' \t\r\n;' <<<"$release_keys")" ]; then
    ((launcher_only)) || die "QUILLMOTH_RELEASE_KEYS is not set or empty: set it to the release keys" \
      "(the P256: lines of quillmoth-publish keygen), or to \"none\" for a launcher that checks no manifest signature"
    keyless=1 release_keys=
  fi
  if ((keyless)); then
    say "release keys: none, KEYLESS: the launcher checks no manifest signature (QUILLMOTH_RELEASE_KEYS)"
  fi
fi

# --- Signing ------------------------------------------------------------------------------------------

# The osslsigncode arguments that name the key, or nothing when no key is configured.
signing_key_args() {
  local pass=()
  if [ -n "${QUILLMOTH_SIGN_PASSWORD_FILE:-}" ]; then
    [ -r "$QUILLMOTH_SIGN_PASSWORD_FILE" ] || die "QUILLMOTH_SIGN_PASSWORD_FILE: cannot read $QUILLMOTH_SIGN_PASSWORD_FILE"
    # -readpass, never -pass: a password on the command line is visible to every user through ps.
    pass=(-readpass "$QUILLMOTH_SIGN_PASSWORD_FILE")
  fi
  if [ -n "${QUILLMOTH_SIGN_PKCS12:-}" ]; then
    [ -z "${QUILLMOTH_SIGN_CERT:-}${QUILLMOTH_SIGN_KEY:-}" ] ||
      die "set either QUILLMOTH_SIGN_PKCS12 or QUILLMOTH_SIGN_CERT and QUILLMOTH_SIGN_KEY, not both"
    [ -r "$QUILLMOTH_SIGN_PKCS12" ] || die "QUILLMOTH_SIGN_PKCS12: cannot read $QUILLMOTH_SIGN_PKCS12"
    printf '%s\0' -pkcs12 "$QUILLMOTH_SIGN_PKCS12" "${pass[@]}"
  elif [ -n "${QUILLMOTH_SIGN_CERT:-}${QUILLMOTH_SIGN_KEY:-}" ]; then
    [ -n "${QUILLMOTH_SIGN_CERT:-}" ] && [ -n "${QUILLMOTH_SIGN_KEY:-}" ] ||
      die "QUILLMOTH_SIGN_CERT and QUILLMOTH_SIGN_KEY go together"
    [ -r "$QUILLMOTH_SIGN_CERT" ] || die "QUILLMOTH_SIGN_CERT: cannot read $QUILLMOTH_SIGN_CERT"
    [ -r "$QUILLMOTH_SIGN_KEY" ] || die "QUILLMOTH_SIGN_KEY: cannot read $QUILLMOTH_SIGN_KEY"
    printf '%s\0' -certs "$QUILLMOTH_SIGN_CERT" -key "$QUILLMOTH_SIGN_KEY" "${pass[@]}"
  fi
}

# Whether a code-signing key is configured. Half a configuration is an error, not "unsigned".
signing_configured() {
  [ -n "${QUILLMOTH_SIGN_PKCS12:-}${QUILLMOTH_SIGN_CERT:-}${QUILLMOTH_SIGN_KEY:-}" ] && return 0
  [ -z "${QUILLMOTH_SIGN_TIMESTAMP_URL:-}${QUILLMOTH_SIGN_PASSWORD_FILE:-}" ] ||
    die "QUILLMOTH_SIGN_TIMESTAMP_URL or QUILLMOTH_SIGN_PASSWORD_FILE is set but no key:" \
        "set QUILLMOTH_SIGN_PKCS12, or QUILLMOTH_SIGN_CERT and QUILLMOTH_SIGN_KEY"
  return 1
}

# Whether a Windows executable already carries an Authenticode signature.
is_signed() {
  # osslsigncode will not write over an existing file, /dev/null included: give it a new name.
  local scratch status=0
  scratch="$(mktemp -d)"
  osslsigncode extract-signature -in "$1" -out "$scratch/signature" >/dev/null 2>&1 || status=$?
  rm -rf "$scratch"
  return $status
}

# Signs every Windows executable in folder $1 in place with the configured key.
sign_executables() {
  local folder="$1" key_args=() exe name tmp
  # Checked here first: a die() inside the process substitution below would not end the script.
  signing_key_args >/dev/null
  mapfile -d '' key_args < <(signing_key_args)
  local timestamp=()
  if [ -n "${QUILLMOTH_SIGN_TIMESTAMP_URL:-}" ]; then
    # RFC 3161 (-ts), not the older Authenticode protocol (-t). A time stamp keeps the signature
    # valid after the certificate expires; if the server cannot be reached signing fails, rather
    # than ship an executable whose signature dies with the certificate.
    timestamp=(-ts "$QUILLMOTH_SIGN_TIMESTAMP_URL")
  fi
  for exe in "$folder"/*.exe; do
    [ -e "$exe" ] || continue
    ! is_signed "$exe" || die "$(basename "$exe") is already signed"
  done
  # Every executable is signed into a new file first and only then moved into place, so that a
  # failure leaves the folder as it was (and its SHA256SUMS true).
  local signed=()
  for exe in "$folder"/*.exe; do
    [ -e "$exe" ] || continue
    name="$(basename "$exe")"
    tmp="$exe.signing"
    # The signature adds only the certificate table at the end of the file, its entry in the data
    # directory and the PE checksum: with the signature removed the bytes are the unsigned build's
    # (ld writes a correct checksum, which osslsigncode's removal recomputes to the same value).
    if ! osslsigncode sign "${key_args[@]}" -h sha256 -n "${sign_description[$name]:-$name}" \
        "${timestamp[@]}" -in "$exe" -out "$tmp" >"$tmp.log" 2>&1; then
      cat "$tmp.log" >&2
      rm -f "$tmp" "$tmp.log" "${signed[@]/%/.signing}"
      die "signing $name failed${timestamp:+ (time-stamp server ${QUILLMOTH_SIGN_TIMESTAMP_URL})}"
    fi
    rm -f "$tmp.log"
    signed+=("$exe")
  done
  for exe in "${signed[@]}"; do
    chmod --reference="$exe" "$exe.signing"   # osslsigncode writes 0644
    mv -f "$exe.signing" "$exe"
    say "signed $(basename "$exe")${timestamp:+, time-stamped by ${QUILLMOTH_SIGN_TIMESTAMP_URL}}"
  done
}

# Writes folder $1's SHA256SUMS over every other file in it, in a fixed order.
write_sums() {
  local sums
  sums="$(cd "$1" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name "$mark" -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r sha256sum --)"
  printf '%s\n' "$sums" >"$1/SHA256SUMS"
}

if [ "$mode" = build ]; then
  if [ -n "${QUILLMOTH_DEFAULT_SERVER:-}" ]; then
    [[ "$QUILLMOTH_DEFAULT_SERVER" == https://* ]] || die "QUILLMOTH_DEFAULT_SERVER must be an https:// URL"
  fi
  # A signing setting that cannot work fails now, not after the build.
  sign=0
  if signing_configured; then
    signing_key_args >/dev/null
    sign=1
  fi
  # Every folder this build empties or replaces, all checked before any is made.
  stage="$out.partial"
  check_folder "$out" --out
  check_folder "$stage" "--out (its staging folder)"
  check_folder "$build" --build-dir
  for folder in "$out" "$stage" "$build"; do claim_folder "$folder"; done
elif [ "$mode" = check ]; then
  check_folder "$work" --work
  claim_folder "$work"
fi

if [ "$mode" = sign ]; then
  [ -f "$sign_dir/SHA256SUMS" ] || die "$sign_dir is not a release folder (no SHA256SUMS)"
  signing_configured || die "no code-signing key: set QUILLMOTH_SIGN_PKCS12, or QUILLMOTH_SIGN_CERT and QUILLMOTH_SIGN_KEY"
  sign_executables "$sign_dir"
  write_sums "$sign_dir"
  cat "$sign_dir/SHA256SUMS"
  exit 0
fi

"$repo/scripts/setup.sh"

# The build's time: the last commit's, so that two builds of one commit agree. A copy of the tree
# without its .git (the reproducibility check's) gets it from the environment; asking git there
# would find whatever repository encloses the copy.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  [ -e "$repo/.git" ] && SOURCE_DATE_EPOCH="$(git -C "$repo" log -1 --format=%ct)" ||
    die "not a git checkout: set SOURCE_DATE_EPOCH (seconds since 1970) for the build's time"
fi
export SOURCE_DATE_EPOCH

# --- Reproducibility check ------------------------------------------------------------------------------

if [ "$mode" = check ]; then
  # Two copies of the tree (what git tracks plus new files it does not ignore, as they are on disk)
  # under folder names of different lengths, so that any build path left in the output shifts or
  # changes bytes. The second build starts after the first has finished (so at a later time), with
  # another time zone, locale and job count.
  empty_folder "$work"
  copies=("$work/a/quillmoth" "$work/second-build/source-tree")
  for copy in "${copies[@]}"; do
    mkdir -p "$copy"
    git -C "$repo" ls-files -z --cached --others --exclude-standard |
      (cd "$repo" && while IFS= read -r -d '' f; do if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi; done) |
      tar -C "$repo" --null -T - -cf - | tar -C "$copy" -xf -
  done
  only=()
  ((launcher_only)) && only=(--launcher-only)
  # Unsigned: signatures differ by nature (time, and a time stamp if configured).
  unsigned=(env -u QUILLMOTH_SIGN_PKCS12 -u QUILLMOTH_SIGN_CERT -u QUILLMOTH_SIGN_KEY
            -u QUILLMOTH_SIGN_PASSWORD_FILE -u QUILLMOTH_SIGN_TIMESTAMP_URL)
  # The first build in the default places (build folder inside the tree), the second outside it.
  first="${copies[0]}/dist" second="$work/second-build/dist"
  say "first build in ${copies[0]}"
  "${unsigned[@]}" TZ=UTC LC_ALL=C.UTF-8 QUILLMOTH_RELEASE_JOBS=2 "${copies[0]}/scripts/release.sh" "${only[@]}"
  say "second build in ${copies[1]}"
  "${unsigned[@]}" TZ=Pacific/Kiritimati LC_ALL=C QUILLMOTH_RELEASE_JOBS=1 "${copies[1]}/scripts/release.sh" \
    --out "$second" --build-dir "$work/second-build/build-folder" "${only[@]}"

  say "SHA-256 of the first build:"
  sed 's/^/  /' "$first/SHA256SUMS"
  say "SHA-256 of the second build:"
  sed 's/^/  /' "$second/SHA256SUMS"
  if diff -rq "$first" "$second" >/dev/null; then
    say "reproducible: the two builds are byte-identical"
    exit 0
  fi
  diff -rq "$first" "$second" | sed 's/^/  /' || true
  for f in "$first"/*; do
    other="$second/$(basename "$f")"
    if [ -e "$other" ] && ! cmp -s "$f" "$other"; then
      echo "  $(basename "$f"), first differences (offset, octal bytes):"
      cmp -l "$f" "$other" | head -8 | sed 's/^/    /' || true
    fi
  done
  die "NOT reproducible: the builds differ (both kept under $work)"
fi

# --- Release build ------------------------------------------------------------------------------------

jobs="${QUILLMOTH_RELEASE_JOBS:-$(nproc)}"
server_args=()
if [ -n "${QUILLMOTH_DEFAULT_SERVER:-}" ]; then
  server_args=(-DQUILLMOTH_DEFAULT_SERVER="$QUILLMOTH_DEFAULT_SERVER")
fi
# Empty when keyless (said above). A malformed key fails the configure below.
server_args+=(-DQUILLMOTH_RELEASE_KEYS="$release_keys")
if [ -e "$repo/.git" ] && [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  say "warning: the tree has uncommitted changes: no commit reproduces this build"
fi
empty_folder "$build"
empty_folder "$stage"

# The presets are read from the current folder.
cd "$repo"
cmake --preset release-windows -B "$build/windows" "${server_args[@]}" >"$build/windows-configure.log" 2>&1 ||
  { cat "$build/windows-configure.log" >&2; die "configuring the Windows build failed"; }
version="$(cat "$build/windows/version.txt")"
server="$(sed -n 's/^QUILLMOTH_DEFAULT_SERVER:STRING=//p' "$build/windows/CMakeCache.txt")"
say "Quillmoth $version, default server $server, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
keys="$(tr ';' '\n' <<<"$release_keys" | grep -c 'P256:' || true)"
((keyless)) || say "release keys: $keys (the launcher installs only manifests that one of them signed)"
[ -n "${QUILLMOTH_DEFAULT_SERVER:-}" ] ||
  say "warning: QUILLMOTH_DEFAULT_SERVER is not set: the launcher's built-in server is the placeholder above"

windows_targets=(quillmoth-launcher)
# The publisher's Windows build, from the same sources.
((launcher_only)) || windows_targets+=(quillmoth-publish)
cmake --build "$build/windows" -j "$jobs" --target "${windows_targets[@]}"
for target in "${windows_targets[@]}"; do
  cp "$build/windows/$target.exe" "$stage/"
done

# The publisher for Linux (a studio's CI): the host toolchain, without sanitizers.
if ((!launcher_only)); then
  cmake --preset release-linux -B "$build/linux" >"$build/linux-configure.log" 2>&1 ||
    { cat "$build/linux-configure.log" >&2; die "configuring the Linux build failed"; }
  cmake --build "$build/linux" -j "$jobs" --target quillmoth-publish
  cp "$build/linux/quillmoth-publish" "$stage/"
fi

chmod 0755 "$stage"/*
if ((sign)); then
  sign_executables "$stage"
else
  say "UNSIGNED: no code-signing key configured (QUILLMOTH_SIGN_PKCS12, or QUILLMOTH_SIGN_CERT and" \
      "QUILLMOTH_SIGN_KEY); Windows will show the executables as from an unknown publisher"
fi
write_sums "$stage"
# The release folder is replaced whole, so that it never mixes two releases' files and a failed
# build leaves the last release alone.
[ -f "$out/$mark" ] || die "$out lost its $mark while this script ran: left as it is; the build is in $stage"
rm -rf "$out"
mv "$stage" "$out"
say "release $version in $out:"
sed 's/^/  /' "$out/SHA256SUMS"
