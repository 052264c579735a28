# Sourced by scripts/test.sh: the test command's own world. Nothing of the machine's own state may
# make the tests pass or fail: not a configuration file left in a home folder (rclone's, Wine's), not
# a temporary folder full of earlier runs, not a variable some image sets (a locale, a certificate
# bundle, a proxy, the launcher's own QUILLMOTH_*). So the run gets a home, configuration, cache
# and temporary folder of its own, and an environment that holds only what it sets.

mark=.made-by-test-sh
mark_text='Made by scripts/test.sh, which empties this folder at the start of every run.'
source "$(dirname "${BASH_SOURCE[0]}")/marked-folders.sh"

# enter_test_world WORLD: takes the folder WORLD (absent, empty, or marked by an earlier run:
# anything else is refused and left untouched), empties it, and points this shell's environment
# at home/, config/, cache/ and tmp/ inside it. Every other variable goes but CI; PATH becomes
# Debian's own folders, so that only what scripts/setup.sh installs is found; the locale is
# C.UTF-8; the file mode mask 022; the Wine prefix is WORLD/wineprefix, booted afresh, whose
# profile folders link to the run's own home.
enter_test_world() {
  local world="$1" user name
  check_folder "$world" "the test command's world"
  # Folders every user may enter: an unprivileged test user must reach its own below tmp/.
  umask 022
  # A Wine server left by a run that was killed would keep the old prefix alive while it is removed.
  [ ! -d "$world/wineprefix" ] || WINEPREFIX="$world/wineprefix" wineserver -k 2>/dev/null || true
  # So would the S3 gateway's daemons of such a run, in the folder they write: each is stopped by the
  # script that started it, which ends only the daemons its pid files name.
  local gateway
  for gateway in "$world"/tmp/gw-* "$world"/tmp/gwt-*/*; do
    [ ! -f "$gateway/.made-by-s3-gateway-sh" ] || "$(dirname "${BASH_SOURCE[0]}")/../s3-gateway.sh" stop "$gateway" || true
  done
  claim_folder "$world"
  empty_folder "$world"
  mkdir -p "$world/home" "$world/config" "$world/cache" "$world/tmp"
  user="$(id -un)"
  for name in $(compgen -e); do
    [ "$name" = CI ] || unset "$name" 2>/dev/null || true
  done
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin
  export HOME="$world/home" XDG_CONFIG_HOME="$world/config" XDG_CACHE_HOME="$world/cache" TMPDIR="$world/tmp"
  export USER="$user" LOGNAME="$user" LANG=C.UTF-8
  export QUILLMOTH_WINEPREFIX="$world/wineprefix"
}

# servers_left WORLD: the ceph, radosgw and nginx processes whose command line names a path in WORLD
# (the daemons of the run's S3 gateway and its nginx servers), one "PID COMMAND LINE" line each.
servers_left() {
  local world="$1" status cmdline pid
  for status in /proc/[0-9]*/cmdline; do
    pid="${status#/proc/}"
    pid="${pid%/cmdline}"
    cmdline="$(tr '\0' ' ' <"$status" 2>/dev/null)" || continue
    case "$cmdline" in
      /usr/bin/ceph-mon* | /usr/bin/ceph-osd* | /usr/bin/radosgw* | /usr/sbin/nginx* | nginx:*) ;;
      *) continue ;;
    esac
    [[ "$cmdline" == *"$world/"* ]] && echo "$pid $cmdline"
  done
  return 0
}

# ceph_folders: what the machine's own Ceph folders hold (each entry, its size and time): the run
# must leave them as they were.
ceph_folders() {
  find /etc/ceph /var/lib/ceph /var/log/ceph /run/ceph -printf '%p %y %s %T@\n' 2>/dev/null | LC_ALL=C sort
}
