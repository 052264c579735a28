#!/usr/bin/env bash
# A real S3 gateway on this machine, for the serving tests and the demo: a single-node Ceph (one
# monitor, one BlueStore OSD on a sparse file, radosgw with the beast frontend), an S3 user and a
# private bucket, everything in one run folder of its own.
#
#   scripts/s3-gateway.sh start RUN [--bucket NAME] [--remote NAME]
#   scripts/s3-gateway.sh stop RUN
#
# start prints, on standard output, shell assignments that define the rclone remote NAME (default
# gateway) for rclone's environment, and the gateway's endpoint and bucket (the same lines are in
# RUN/rclone.env):
#
#   eval "$(scripts/s3-gateway.sh start build/gateway)"
#   rclone lsf "gateway:$S3_GATEWAY_BUCKET"
#
# The cluster runs without authentication (the S3 users' keys are still checked by radosgw), so
# every daemon binds 127.0.0.1 only, on ports free when it starts, the monitor's too. Its
# configuration, data, admin sockets, pid files and logs are all under RUN, which the script makes
# and marks (.made-by-s3-gateway-sh) and never takes when it holds anything else: nothing reads
# /etc/ceph or writes /var/lib/ceph, /var/run/ceph or /var/log/ceph, and two runs in two folders do
# not meet. Every ceph and radosgw-admin call is given RUN's configuration.
#
# stop ends only the processes its pid files name, each checked to be the one start started (its
# start time and command line), and then removes RUN, if it holds the mark.
set -uo pipefail

mark=.made-by-s3-gateway-sh
mark_text='Made by scripts/s3-gateway.sh, which removes this folder when it stops the gateway.'
die() { printf 's3-gateway: %s\n' "$*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/lib/marked-folders.sh"

usage() {
  echo "usage: scripts/s3-gateway.sh start RUN [--bucket NAME] [--remote NAME] | stop RUN" >&2
  exit 2
}

# The programs, by the paths Debian's packages install them at.
ceph=/usr/bin/ceph
ceph_mon=/usr/bin/ceph-mon
ceph_osd=/usr/bin/ceph-osd
radosgw=/usr/bin/radosgw
radosgw_admin=/usr/bin/radosgw-admin
monmaptool=/usr/bin/monmaptool
rclone=/usr/bin/rclone
limit=30 # seconds that each daemon may take to answer

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The start time of process $1 (clock ticks since boot), or nothing when there is none.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  # The second field is the program's name in parentheses, which may hold spaces.
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# launch NAME PROGRAM ARGS...: starts a daemon in the foreground of a process group of its own
# (so that a terminal's Ctrl+C meant for the caller does not reach it), its output in
# log/NAME.out, and records its pid and start time in run/NAME.pid.
launch() {
  local name="$1"
  shift
  set -m
  "$@" </dev/null >>"$run/log/$name.out" 2>&1 &
  local pid=$!
  set +m
  printf '%s %s\n' "$pid" "$(start_time "$pid")" >"$run/run/$name.pid"
}

# ours NAME: the pid in run/NAME.pid when that process is still the one launch started (the same
# start time, and its command line names this run's configuration); nothing otherwise.
ours() {
  local file="$run/run/$1.pid" pid started
  [ -f "$file" ] || return 0
  read -r pid started <"$file" || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  [ -n "$started" ] && [ "$(start_time "$pid")" = "$started" ] || return 0
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$run/ceph.conf" || return 0
  echo "$pid"
}

# ended PID STARTED: whether process PID that started at STARTED has ended (a zombie that init has
# yet to reap has ended too: it holds no port and no file).
ended() {
  [ "$(start_time "$1")" = "$2" ] || return 0
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  [ "${stat%% *}" = Z ]
}

# end_daemons NAME...: ends these daemons of this run at once and waits for them (10 s, then SIGKILL).
end_daemons() {
  local name pid tries i left
  local -a pids=() starts=()
  for name in "$@"; do
    pid="$(ours "$name")"
    [ -n "$pid" ] || continue
    pids+=("$pid")
    starts+=("$(start_time "$pid")")
    kill -TERM "$pid" 2>/dev/null
  done
  for ((tries = 0; tries < 150; tries++)); do
    left=0
    for i in "${!pids[@]}"; do
      ended "${pids[i]}" "${starts[i]}" && continue
      left=1
      ((tries != 100)) || kill -KILL "${pids[i]}" 2>/dev/null
    done
    ((left)) || return 0
    sleep 0.05
  done
}

# stop_daemons: ends the daemons of this run one after another, each before what it talks to: a
# radosgw whose OSD is gone, or an OSD whose monitor is gone, waits seconds for it on its way out.
stop_daemons() {
  end_daemons rgw
  end_daemons osd
  end_daemons mon
}

# fail MESSAGE: stops what this run started and exits, with the daemons' own last log lines.
fail() {
  printf 's3-gateway: %s; the daemons'"'"' last lines:\n' "$1" >&2
  local log
  for log in "$run"/log/*; do
    [ -s "$log" ] || continue
    printf '  %s:\n' "${log##*/}" >&2
    tail -n 15 "$log" | sed 's/^/    /' >&2
  done
  stop_daemons
  echo "s3-gateway: its folder is kept for a look: $run (scripts/s3-gateway.sh stop $run removes it)" >&2
  exit 1
}

# running NAME: whether the daemon NAME of this run still runs.
running() { [ -n "$(ours "$1")" ]; }

# wait_for NAME WHAT COMMAND...: waits until COMMAND succeeds while daemon NAME runs.
wait_for() {
  local name="$1" what="$2" tries
  shift 2
  for ((tries = 0; tries < limit * 20; tries++)); do
    running "$name" || fail "$name ended before $what"
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$name: no $what within $limit s"
}

cephc() { "$ceph" -c "$run/ceph.conf" --connect-timeout 10 "$@"; }

start() {
  local bucket=quillmoth remote=gateway
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --bucket) [ "$#" -ge 2 ] || usage; bucket="$2"; shift 2 ;;
      --remote) [ "$#" -ge 2 ] || usage; remote="$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ "$remote" =~ ^[A-Za-z][A-Za-z0-9_]*$ ]] || die "--remote $remote: letters, digits and _ only"
  [[ "$bucket" =~ ^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$ ]] || die "--bucket $bucket: not a bucket name"
  check_folder "$run" "RUN"
  # A Unix socket's path has at most 107 bytes: RUN/run/client.rgw.a.asok is the longest.
  [ "${#run}" -le 85 ] || die "$run: too long a path for the daemons' admin sockets (85 characters at most)"
  claim_folder "$run"
  [ -z "$(ours mon)$(ours osd)$(ours rgw)" ] || die "$run: a gateway runs there already (stop it first)"
  empty_folder "$run"
  case "$(stat -f -c %T "$run")" in
    tmpfs | ramfs) echo "s3-gateway: $run is in memory ($(stat -f -c %T "$run")): every byte stored stays in RAM" >&2 ;;
  esac
  local began_ns
  began_ns="$(date +%s%N)"
  mkdir -p "$run/mon" "$run/osd" "$run/rgw" "$run/run" "$run/log" "$run/crash" "$run/tmp"
  local fsid osd_uuid mon_port rgw_port
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  osd_uuid="$(cat /proc/sys/kernel/random/uuid)"
  mon_port="$(free_port)"
  rgw_port="$(free_port)"
  # BlueStore's block file lies outside its data folder: there BlueStore makes a link named block
  # to it, and a block path inside the folder under that name would loop (ELOOP).
  cat >"$run/ceph.conf" <<CONF
# A single-node Ceph of scripts/s3-gateway.sh; everything it keeps is in $run.
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false
# No authentication inside the cluster (it is reachable from this machine only). A client's
# defaults (cephx, a secure monitor connection) would never connect to it.
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_cluster_mode = crc
ms_service_mode = crc
ms_client_mode = crc
ms_mon_cluster_mode = crc
ms_mon_service_mode = crc
ms_mon_client_mode = crc
keyring = $run/keyring
run_dir = $run/run
log_file = $run/log/\$name.log
crash_dir = $run/crash
tmp_dir = $run/tmp
log_to_stderr = false
err_to_stderr = true
mon_cluster_log_file = $run/log/cluster.log
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
mon_max_pg_per_osd = 1000
# A client whose request waits for a map (radosgw's first reads, while the OSD comes up) asks the
# monitor again at each tick: 5 s by default.
objecter_tick_interval = 0.2
[mon]
admin_socket = $run/run/\$name.asok
pid_file = $run/run/\$name.ceph-pid
mon_data = $run/mon
mon_initial_members = a
# Each change to the cluster's maps waits this long before it is proposed (1 s by default):
# radosgw's first start makes several pools one after another.
paxos_propose_interval = 0.01
paxos_min_wait = 0.01
mon_data_avail_warn = 2
mon_data_avail_crit = 1
[osd]
admin_socket = $run/run/\$name.asok
pid_file = $run/run/\$name.ceph-pid
osd_data = $run/osd
osd_objectstore = bluestore
bluestore_block_path = $run/block
bluestore_block_size = 8589934592
bluestore_block_create = true
bluestore_fsck_on_mkfs = false
bluestore_cache_size = 268435456
osd_memory_target = 1073741824
osd_crush_update_on_start = true
# One shard: each one costs the OSD's start a third of a second.
osd_op_num_shards = 1
osd_op_num_threads_per_shard = 2
[client]
# The command-line tools need none (theirs would be named by their pid, too long a path here).
admin_socket =
[client.rgw.a]
admin_socket = $run/run/\$name.asok
pid_file = $run/run/\$name.ceph-pid
rgw_data = $run/rgw
# Without tcp_nodelay a small answer waits 40 ms on a kept-alive connection.
rgw_frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
rgw_enable_usage_log = false
rgw_thread_pool_size = 64
CONF

  "$monmaptool" --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$run/monmap" >/dev/null 2>>"$run/log/setup.out" ||
    fail "monmaptool failed"
  "$ceph_mon" -c "$run/ceph.conf" --mkfs -i a --monmap "$run/monmap" >>"$run/log/setup.out" 2>&1 ||
    fail "ceph-mon --mkfs failed"
  launch mon "$ceph_mon" -f -c "$run/ceph.conf" -i a
  # The OSD's store is made while the monitor starts: it needs nothing from the cluster (its id is
  # the first one, 0, which the monitor hands out below).
  "$ceph_osd" -c "$run/ceph.conf" --no-mon-config --mkfs -i 0 --osd-uuid "$osd_uuid" >>"$run/log/setup.out" 2>&1 &
  local mkfs=$!
  wait_for mon "monitor's answer" cephc mon stat
  local id
  id="$(cephc osd new "$osd_uuid" 0 2>>"$run/log/setup.out")" || fail "ceph osd new failed"
  [ "$id" = 0 ] || fail "the monitor gave the OSD id $id, not 0"
  wait "$mkfs" || fail "ceph-osd --mkfs failed"
  launch osd "$ceph_osd" -f -c "$run/ceph.conf" -i 0
  # radosgw waits for the OSD itself, and makes its pools on its first start.
  launch rgw "$radosgw" -f -c "$run/ceph.conf" -n client.rgw.a
  local endpoint="http://127.0.0.1:$rgw_port"
  wait_for rgw "answer at $endpoint" /usr/bin/curl -s -o /dev/null --noproxy '*' --max-time 2 "$endpoint/"
  running osd || fail "the OSD ended"

  local access secret
  access="$(tr -dc 'A-Z0-9' </dev/urandom | head -c 20)"
  secret="$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 40)"
  "$radosgw_admin" -c "$run/ceph.conf" -n client.admin user create --uid=quillmoth --display-name="Quillmoth deploy" \
    --access-key="$access" --secret-key="$secret" >/dev/null 2>>"$run/log/setup.out" || fail "radosgw-admin user create failed"
  local upper="${remote^^}"
  cat >"$run/rclone.env" <<ENV
export RCLONE_CONFIG_${upper}_TYPE=s3
export RCLONE_CONFIG_${upper}_PROVIDER=Ceph
export RCLONE_CONFIG_${upper}_ENDPOINT=$endpoint
export RCLONE_CONFIG_${upper}_ACCESS_KEY_ID=$access
export RCLONE_CONFIG_${upper}_SECRET_ACCESS_KEY=$secret
export RCLONE_CONFIG_${upper}_ENV_AUTH=false
export RCLONE_CONFIG_${upper}_ACL=public-read
export RCLONE_CONFIG_${upper}_BUCKET_ACL=private
export S3_GATEWAY_ENDPOINT=$endpoint
export S3_GATEWAY_BUCKET=$bucket
export S3_GATEWAY_REMOTE=$remote
ENV
  # The bucket: private (its listing is the owner's alone) while the objects deploy writes are
  # readable by anyone (acl=public-read), as docs/deploying.md's recipe has it.
  (
    # shellcheck disable=SC1091
    source "$run/rclone.env"
    # An AWS_CA_BUNDLE of the caller's stops rclone's S3 backend, and the endpoint is plain HTTP.
    env -u AWS_CA_BUNDLE -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
      "$rclone" --config= mkdir "$remote:$bucket"
  ) >>"$run/log/setup.out" 2>&1 || fail "rclone mkdir $remote:$bucket failed"
  local took
  took="$((($(date +%s%N) - began_ns) / 1000000))"
  printf 's3-gateway: bucket %s at %s, started in %d.%03d s (%s)\n' "$bucket" "$endpoint" \
    "$((took / 1000))" "$((took % 1000))" "$run" >&2
  cat "$run/rclone.env"
}

stop() {
  [ "$#" -eq 0 ] || usage
  [ -d "$run" ] || return 0
  [ -f "$run/$mark" ] && [ ! -L "$run/$mark" ] ||
    die "$run holds no $mark: not a folder of this script, left as it is"
  stop_daemons
  local name pid
  for name in mon osd rgw; do
    pid="$(ours "$name")"
    [ -z "$pid" ] || ended "$pid" "$(start_time "$pid")" || die "the $name of $run still runs: its folder is kept"
  done
  rm -rf -- "$run"
}

[ "$#" -ge 2 ] || usage
command="$1"
run="$2"
shift 2
[ -n "$run" ] || usage
run="$(realpath -m -- "$run")"
case "$command" in
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) usage ;;
esac
