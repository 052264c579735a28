#!/usr/bin/env bash
# Runs both README commands (scripts/demo.sh, also with --bucket, then scripts/test.sh) as a new machine would: in a
# clean clone of this repository's HEAD, with an environment of nothing but
# PATH=/usr/local/bin:/usr/bin:/bin and a new, empty HOME. Then once more, in another clone, for a
# user whose setup is hostile: an rclone.conf that defines quillmoth: as some other folder, a
# ~/.wine, AWS_CA_BUNDLE, SSL_CERT_FILE and CURL_CA_BUNDLE naming missing files, a Turkish locale,
# QUILLMOTH_SERVER and TMPDIR set. Sentinel files in that HOME and TMPDIR are checked byte for byte
# afterwards. Prints each command's status and time; exits non-zero when any failed.
#
#   scripts/fresh-check.sh [--side-by-side] [--keep]
#
# --side-by-side runs the two setups at once (on a machine with cores to spare); --keep leaves the
# clones and logs (always kept when something failed). Not part of the test command: it runs the
# test command twice, about an hour in all.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
side_by_side=0 keep=0
for arg in "$@"; do
  case "$arg" in
    --side-by-side) side_by_side=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: scripts/fresh-check.sh [--side-by-side] [--keep]" >&2; exit 2 ;;
  esac
done
[ -z "$(git -C "$repo" status --porcelain)" ] ||
  echo "fresh-check: the work tree has changes that are not committed; this checks HEAD ($(git -C "$repo" rev-parse --short HEAD)) alone"

# Short: the clones' paths reach Wine, which fails past 260 characters.
top="$(mktemp -d /tmp/qm-fresh.XXXXXX)"
plain_path=/usr/local/bin:/usr/bin:/bin

# setup NAME: a clone and a home for one setup, under $top/NAME.
setup() {
  git clone -q --no-local "$repo" "$top/$1/repo" && mkdir -p "$top/$1/home"
}

# The hostile setup's files, each a sentinel: checked byte for byte once both commands ran.
hostile_files() {
  local home="$top/hostile/home" tmp="$top/hostile/tmp"
  mkdir -p "$home/.config/rclone" "$home/.wine/drive_c" "$home/elsewhere" "$tmp"
  printf '[quillmoth]\ntype = local\n# a remote of this name that is not the tests: %s\n' "$home/elsewhere" \
    >"$home/.config/rclone/rclone.conf"
  printf 'sentinel: a Wine prefix of the user own\r\n\0\1\377' >"$home/.wine/drive_c/sentinel.bin"
  printf 'sentinel in HOME\r\n\0\1\377' >"$home/sentinel.bin"
  printf 'sentinel in the remote folder\r\n\0\1\377' >"$home/elsewhere/sentinel.bin"
  printf 'sentinel in TMPDIR\r\n\0\1\377' >"$tmp/sentinel.bin"
  mkdir -p "$tmp/pytest-of-$(id -un)/pytest-9" && printf 'an earlier run\n' >"$tmp/pytest-of-$(id -un)/pytest-9/left.txt"
  (cd "$top/hostile" && find home tmp -type f -print0 | sort -z | xargs -0 sha256sum) >"$top/hostile/sentinels.sha256"
}

# run_setup NAME ENV...: both commands in NAME's clone, each with exactly the environment ENV.
run_setup() {
  local name="$1" command status started
  shift
  local log
  # The demo twice: over a folder, and through the S3 bucket and the CDN stand-in (--bucket).
  for command in demo demo--bucket test; do
    started=$SECONDS
    log="$top/$name/$command.log"
    (cd "$top/$name/repo" && env -i "$@" bash "scripts/${command%%--*}.sh" ${command#"${command%%--*}"} </dev/null >"$log" 2>&1)
    status=$?
    printf '%s %s %s %s\n' "$name" "$command" "$status" "$((SECONDS - started))" >>"$top/$name/results"
  done
}

setup clean || exit 1
setup hostile || exit 1
hostile_files
clean_env=(PATH="$plain_path" HOME="$top/clean/home")
hostile_env=(PATH="$plain_path" HOME="$top/hostile/home" LANG=tr_TR.UTF-8 LC_ALL=tr_TR.UTF-8
  AWS_CA_BUNDLE="$top/hostile/missing-aws-bundle.pem" SSL_CERT_FILE="$top/hostile/missing-cert.pem"
  CURL_CA_BUNDLE="$top/hostile/missing-curl-bundle.pem" QUILLMOTH_SERVER=http://127.0.0.1:9/elsewhere
  TMPDIR="$top/hostile/tmp")
echo "fresh-check: clones of $(git -C "$repo" rev-parse --short HEAD) in $top"
if ((side_by_side)); then
  run_setup clean "${clean_env[@]}" &
  run_setup hostile "${hostile_env[@]}" &
  wait
else
  run_setup clean "${clean_env[@]}"
  run_setup hostile "${hostile_env[@]}"
fi

failed=0
echo
printf '%-8s %-22s %-7s %s\n' setup command status time
while read -r name command status seconds; do
  printf '%-8s %-22s %-7s %d min %02d s\n' "$name" "scripts/${command%%--*}.sh ${command#"${command%%--*}"}" "$status" $((seconds / 60)) $((seconds % 60))
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "  the last lines of $top/$name/$command.log:"
    tail -n 25 "$top/$name/$command.log" | sed 's/^/    /'
  fi
done < <(cat "$top/clean/results" "$top/hostile/results")
for name in clean hostile; do
  grep -h -A 12 '^Summary' "$top/$name/test.log" | sed "s/^/  $name: /"
done

echo
if (cd "$top/hostile" && sha256sum --quiet -c sentinels.sha256); then
  echo "sentinels in the hostile HOME and TMPDIR: $(wc -l <"$top/hostile/sentinels.sha256") files, byte for byte as they were"
else
  echo "sentinels in the hostile HOME and TMPDIR: CHANGED (above)"
  failed=1
fi
for name in clean hostile; do
  echo "what the commands left in the $name HOME (the demo's Wine and tools may write there; the tests may not):"
  (cd "$top/$name/home" && find . -mindepth 1 -maxdepth 3 | sort | head -20 | sed 's/^/  /')
done
echo "what is in the hostile TMPDIR now:"
(cd "$top/hostile/tmp" && find . -mindepth 1 -maxdepth 2 | sort | sed 's/^/  /')

if ((failed || keep)); then
  echo "fresh-check: the clones and logs are kept in $top"
else
  # Each clone's test world lies in /tmp (scripts/test.sh names it after the clone's path): it goes
  # with its clone, and only when it holds the test command's mark.
  for name in clean hostile; do
    world="/tmp/qm-world-$(printf '%s' "$top/$name/repo" | sha256sum | cut -c1-12)"
    [ ! -f "$world/.made-by-test-sh" ] || rm -rf -- "$world"
  done
  rm -rf "$top"
fi
exit $failed
