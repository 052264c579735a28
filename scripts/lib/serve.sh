# Sourced: servers a script starts in the background. Each is the program at the path
# scripts/setup.sh installs it at (never a PATH search: /usr/sbin is not on an ordinary user's PATH),
# is waited for until it answers, and is ended on every way out of the script:
#
#   trap stop_servers EXIT
#   start_server nginx "$log" probe_command... -- /usr/sbin/nginx -c ...
#
# A server that does not answer within 10 s, or ends first, is stopped, and the script is told so
# with the program's own error output, before anything says it serves.

nginx_program=/usr/sbin/nginx
server_pids=()

# start_server NAME LOG PROBE... -- PROGRAM ARGS...: starts PROGRAM ARGS with its standard error
# appended to LOG and waits until the command PROBE succeeds while the program still runs. Returns
# non-zero, with NAME and LOG's lines on standard error, when it ends or does not answer in time.
start_server() {
  local name="$1" log="$2"
  shift 2
  local probe=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do probe+=("$1"); shift; done
  shift
  "$@" </dev/null >/dev/null 2>>"$log" &
  local pid=$!
  server_pids+=("$pid")
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    # The program must still run after the probe: a port held by another process may answer too.
    if "${probe[@]}" && kill -0 "$pid" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name did not answer within 10 s; its errors:" >&2
  else
    echo "$name did not start; its errors:" >&2
  fi
  stop_server "$pid"
  sed 's/^/  /' "$log" >&2
  return 1
}

# stop_server PID: ends one server this file started and waits for it.
stop_server() {
  kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
  return 0
}

# stop_servers: ends every server start_server started (the scripts' EXIT trap).
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do stop_server "$pid"; done
  server_pids=()
}

# answers_http URL CURL_OPTIONS...: whether an HTTP server answers at URL with any status.
answers_http() {
  local url="$1"
  shift
  local code
  code="$(curl -s -o /dev/null --max-time 1 -w '%{http_code}' "$@" "$url")" || true
  [ -n "$code" ] && [ "$code" != "000" ]
}

# nginx_conf_head PREFIX CONNECTIONS LOG_FIELDS: writes PREFIX/nginx.conf (PREFIX made here) up to an
# open http block, its pid file, logs and temporary files under PREFIX: the access log
# (PREFIX/access.log) gives method, URI, status and body bytes, then LOG_FIELDS (nginx variables).
nginx_conf_head() {
  local prefix="$1" connections="$2" fields="$3" user=""
  mkdir -p "$prefix/tmp"
  [ "$(id -u)" -ne 0 ] || user="user root;" # started as root, the workers would run as nobody
  cat >"$prefix/nginx.conf" <<CONF
worker_processes 1;
$user
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections $connections; }
http {
    include /etc/nginx/mime.types;
    log_format requests '\$request_method \$request_uri \$status \$body_bytes_sent $fields';
    access_log $prefix/access.log requests;
    client_body_temp_path $prefix/tmp/body;
    proxy_temp_path $prefix/tmp/proxy;
    fastcgi_temp_path $prefix/tmp/fastcgi;
    uwsgi_temp_path $prefix/tmp/uwsgi;
    scgi_temp_path $prefix/tmp/scgi;
CONF
}

# start_nginx NAME PREFIX TLS PORT: starts nginx on PREFIX/nginx.conf and waits until it answers
# https://127.0.0.1:PORT/updates/manifest.json with a certificate of TLS/ca.crt; sets served_url.
start_nginx() {
  local name="$1" prefix="$2" tls="$3" port="$4"
  local url="https://127.0.0.1:$port"
  : >"$prefix/error.log"
  start_server "$name" "$prefix/error.log" answers_http "$url/updates/manifest.json" --cacert "$tls/ca.crt" -- \
    "$nginx_program" -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' || return 1
  served_url="$url"
}

# serve_site SITE PREFIX TLS PORT: the demo's nginx, serving the site folder SITE over HTTPS on
# 127.0.0.1:PORT with the repository's locations file, its configuration, logs and temporary files
# under PREFIX, the certificate TLS/server.crt (key TLS/server.key, authority TLS/ca.crt). Sets
# served_url and prints the line that says it serves, once nginx answers; otherwise returns
# non-zero with nginx's own errors.
serve_site() {
  local site="$1" prefix="$2" tls="$3" port="$4"
  local repo
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  nginx_conf_head "$prefix" 64 '"$http_range"'
  cat >>"$prefix/nginx.conf" <<CONF
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $tls/server.crt;
        ssl_certificate_key $tls/server.key;
        root $site;
        include $repo/deploy/nginx/quillmoth-locations.conf;
    }
}
CONF
  start_nginx nginx "$prefix" "$tls" "$port" || return 1
  echo "== nginx serves the site at $served_url"
}

# serve_cdn ENDPOINT ORIGIN_PATH PREFIX TLS PORT: the CDN stand-in of deploy/cdn (nginx caching the
# bucket at ENDPOINT, http://HOST:PORT, below ORIGIN_PATH, /BUCKET/PATH) over HTTPS on
# 127.0.0.1:PORT, its configuration, cache and logs under PREFIX, the certificate as serve_site's.
# Its access log adds the range asked for and whether the edge had the answer (HIT, MISS, ...).
# Sets served_url and prints the line that says it serves, once nginx answers.
serve_cdn() {
  local origin_path="$2" prefix="$3" tls="$4" port="$5"
  local repo origin="${1#http://}"
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  nginx_conf_head "$prefix" 256 '"$http_range" $upstream_cache_status'
  cat >>"$prefix/nginx.conf" <<CONF
    proxy_cache_path $prefix/cache levels=1:2 keys_zone=quillmoth:16m max_size=4g inactive=30d use_temp_path=off;
    upstream quillmoth_origin {
        server ${origin%/};
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $tls/server.crt;
        ssl_certificate_key $tls/server.key;
        set \$quillmoth_origin_host ${origin%/};
        set \$quillmoth_origin_path $origin_path;
        include $repo/deploy/cdn/quillmoth-cdn-locations.conf;
    }
}
CONF
  start_nginx "nginx (CDN)" "$prefix" "$tls" "$port" || return 1
  echo "== nginx caches the bucket at $served_url (the CDN stand-in, deploy/cdn)"
}
