#!/usr/bin/env bash
# A one-node object store on 127.0.0.1 for tests and benchmarks (Debian's swift-proxy, -account,
# -container and -object servers, memcached), everything under one directory.
#
#   swift_node.sh start DIR [--workers N] [--server-workers N] [--no-plain] [--owner PID]
#                           [--linger SECONDS]
#   swift_node.sh stop DIR
#   swift_node.sh check DIR      # exit 0 when the node's processes run and both proxies answer
#
# start makes DIR (which must be empty or missing), one-replica rings, confs and devices in it,
# starts memcached, the account, container and object servers, the full proxy (bulk, tempurl, slo,
# dlo, copy, versioned_writes …) and, unless --no-plain, a second proxy over the same servers
# without bulk and slo, waits until they answer, then writes DIR/env (shell lines KEY=VALUE, see
# write_env) and exits 0. On failure it stops what it started and exits non-zero with the reason
# on stderr; exit 3 means a package is missing, 2 a bad command line or a DIR that is not empty.
#   --workers N         the proxies' workers (0: in the proxy's own process; default 1)
#   --server-workers N  the account/container/object servers' workers (default 0)
#   --owner PID         the node stops itself when process PID is gone
#   --linger S          shared use: the node stops itself once nobody has held a shared lock on
#                       "$(dirname DIR)/users.lock" for S seconds (it takes an exclusive lock on
#                       "$(dirname DIR)/start.lock" before deciding, which starters hold too)
# Without --owner or --linger the node runs until "stop DIR".
#
# stop kills the node's processes by the pids in DIR/pids (each the leader of its own process
# group; a pid counts only while its environment still names this DIR, so a pid reused after a
# reboot is never hit) and removes DIR.
#
# Everything runs as root here, so the servers run with `user = root`. The servers read the hash
# prefix and suffix from /etc/swift/swift.conf whatever their config says; when that file is
# missing the packaged one is written (hash prefix and suffix "changeme"), nothing else is changed.
set -uo pipefail

die() { echo "swift node: $1" >&2; exit "${2:-1}"; }  # MESSAGE [STATUS]

need_packages() {
  local bin pkg
  for pair in swift-proxy-server:swift-proxy swift-account-server:swift-account \
              swift-container-server:swift-container swift-object-server:swift-object \
              swift-ring-builder:swift memcached:memcached curl:curl flock:util-linux \
              python3:python3; do
    bin=${pair%%:*}; pkg=${pair#*:}
    command -v "$bin" >/dev/null 2>&1 || die "$pkg is not installed (scripts/deps.sh --test installs it)" 3
  done
}

free_ports() {  # N free ports on 127.0.0.1, one a line (held together so they differ)
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
for s in socks: print(s.getsockname()[1])
EOF
}

ensure_swift_conf() {
  [ -f /etc/swift/swift.conf ] && return 0
  mkdir -p /etc/swift || return 1
  cat > /etc/swift/swift.conf.zorvex.$$ <<'EOF' || return 1
[swift-hash]
swift_hash_path_suffix = changeme
swift_hash_path_prefix = changeme

[storage-policy:0]
name = Policy-0
default = yes
aliases = yellow, orange

[swift-constraints]
EOF
  # Another start may have written it meanwhile: keep the first.
  ln "/etc/swift/swift.conf.zorvex.$$" /etc/swift/swift.conf 2>/dev/null
  rm -f "/etc/swift/swift.conf.zorvex.$$"
  [ -f /etc/swift/swift.conf ]
}

# A process of the node: its environment names the node.
ours() {
  local pid=$1 dir=$2
  [ -r "/proc/$pid/environ" ] || return 1
  { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "ZORVEX_SWIFT_NODE=$dir"
}

stop_node() {
  local dir=$1 pid pids=() i
  [ -f "$dir/pids" ] && read -r -a pids < "$dir/pids"
  for pid in "${pids[@]}"; do
    # The watcher may be the caller: never signal ourselves.
    [ "$pid" = "$$" ] && continue
    ours "$pid" "$dir" && kill -TERM -- "-$pid" 2>/dev/null
  done
  for i in $(seq 1 100); do
    local alive=0
    for pid in "${pids[@]}"; do
      [ "$pid" = "$$" ] && continue
      ours "$pid" "$dir" && alive=1
    done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    [ "$pid" = "$$" ] && continue
    ours "$pid" "$dir" && kill -KILL -- "-$pid" 2>/dev/null
  done
  rm -rf "$dir"
}

check_node() {
  local dir=$1 pid pids=()
  [ -f "$dir/env" ] || return 1
  read -r -a pids < "$dir/pids" || return 1
  for pid in "${pids[@]}"; do ours "$pid" "$dir" || return 1; done
  # shellcheck disable=SC1091
  ( . "$dir/env"
    curl -fsS -o /dev/null --max-time 10 "http://127.0.0.1:$SWIFT_PROXY_PORT/healthcheck" || exit 1
    [ -z "$SWIFT_PLAIN_PROXY_PORT" ] ||
      curl -fsS -o /dev/null --max-time 10 "http://127.0.0.1:$SWIFT_PLAIN_PROXY_PORT/healthcheck" )
}

write_rings() {
  local conf=$1 aport=$2 cport=$3 oport=$4 kind port
  for kind in account container object; do
    case $kind in account) port=$aport ;; container) port=$cport ;; object) port=$oport ;; esac
    swift-ring-builder "$conf/$kind.builder" create 6 1 1 >/dev/null &&
      swift-ring-builder "$conf/$kind.builder" add "r1z1-127.0.0.1:$port/d1" 100 >/dev/null &&
      swift-ring-builder "$conf/$kind.builder" rebalance >/dev/null ||
      { echo "swift-ring-builder failed for the $kind ring" >&2; return 1; }
  done
}

write_confs() {
  local dir=$1 conf=$1/conf
  local common="[DEFAULT]
bind_ip = 127.0.0.1
user = root
swift_dir = $conf
devices = $dir/srv
mount_check = false
log_level = ${ZORVEX_SWIFT_LOG_LEVEL:-WARNING}
log_address = $dir/log/no-syslog
eventlet_debug = false
"
  # A server waits for another this long before giving up. The defaults (half a second to connect,
  # one to three seconds for an answer) are met on a loaded test machine: an object server that
  # gives up on its container's update leaves the object out of the listing until an updater runs.
  local patient="conn_timeout = 5
node_timeout = 30"
  cat > "$conf/account-server.conf" <<EOF
$common
bind_port = $APORT
workers = $SERVER_WORKERS
recon_cache_path = $dir/cache

[pipeline:main]
pipeline = healthcheck account-server

[app:account-server]
use = egg:swift#account

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  cat > "$conf/container-server.conf" <<EOF
$common
bind_port = $CPORT
workers = $SERVER_WORKERS
recon_cache_path = $dir/cache

[pipeline:main]
pipeline = healthcheck container-server

[app:container-server]
use = egg:swift#container
allow_versions = true
$patient

[filter:healthcheck]
use = egg:swift#healthcheck

[container-updater]
interval = 300
concurrency = 1
EOF
  cat > "$conf/object-server.conf" <<EOF
$common
bind_port = $OPORT
workers = $SERVER_WORKERS
recon_cache_path = $dir/cache

[pipeline:main]
pipeline = healthcheck object-server

[app:object-server]
use = egg:swift#object
$patient
container_update_timeout = 30

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  local name port pipeline
  for name in proxy plain-proxy; do
    if [ $name = proxy ]; then
      port=$PPORT
      pipeline="catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempurl tempauth copy slo dlo versioned_writes symlink proxy-logging proxy-server"
    else
      port=$QPORT
      pipeline="catch_errors gatekeeper healthcheck proxy-logging cache listing_formats tempurl tempauth copy dlo versioned_writes symlink proxy-logging proxy-server"
    fi
    cat > "$conf/$name-server.conf" <<EOF
$common
bind_port = $port
workers = $WORKERS

[pipeline:main]
pipeline = $pipeline

[app:proxy-server]
use = egg:swift#proxy
$patient
account_autocreate = true
allow_account_management = true

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$MPORT

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:bulk]
use = egg:swift#bulk

[filter:tempurl]
use = egg:swift#tempurl

[filter:tempauth]
use = egg:swift#tempauth
user_admin_admin = admin .admin .reseller_admin
user_test_tester = testing .admin
user_iso1_tester = testing .admin
user_iso2_tester = testing .admin
user_iso3_tester = testing .admin
user_iso4_tester = testing .admin
user_iso5_tester = testing .admin
user_iso6_tester = testing .admin
user_iso7_tester = testing .admin
user_iso8_tester = testing .admin
user_iso9_tester = testing .admin
user_iso10_tester = testing .admin
user_iso11_tester = testing .admin
user_iso12_tester = testing .admin
user_iso13_tester = testing .admin
user_iso14_tester = testing .admin
user_iso15_tester = testing .admin
user_iso16_tester = testing .admin

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo

[filter:versioned_writes]
use = egg:swift#versioned_writes
allow_versioned_writes = true
allow_object_versioning = true

[filter:symlink]
use = egg:swift#symlink
EOF
  done
}

# Runs a server in a process group of its own, its output in DIR/log/NAME.log; records its pid.
launch() {
  local name=$1; shift
  ZORVEX_SWIFT_NODE="$DIR" setsid "$@" </dev/null >"$DIR/log/$name.log" 2>&1 &
  PIDS+=("$!")
  echo "${PIDS[*]}" > "$DIR/pids"
}

# The waits are long because a loaded machine (sanitized test runs in parallel) starts Python slowly.
wait_http() {  # URL NAME PID: until URL answers 2xx, or the process is gone, or 180 s
  local url=$1 name=$2 pid=$3 i
  for i in $(seq 1 1800); do
    curl -fsS -o /dev/null --max-time 5 "$url" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$name exited at start:" >&2; tail -n 20 "$DIR/log/$name.log" >&2; return 1; }
    sleep 0.1
  done
  echo "$name did not answer $url:" >&2; tail -n 20 "$DIR/log/$name.log" >&2
  return 1
}

wait_port() {  # PORT NAME PID
  local port=$1 name=$2 pid=$3 i
  for i in $(seq 1 1800); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$name exited at start:" >&2; tail -n 20 "$DIR/log/$name.log" >&2; return 1; }
    sleep 0.1
  done
  echo "$name did not listen on $port" >&2
  return 1
}

write_env() {
  local plain_auth="" plain_storage="" plain_port="" plain_conf=""
  if [ "$PLAIN" = 1 ]; then
    plain_auth="http://127.0.0.1:$QPORT/auth/v1.0"
    plain_storage="http://127.0.0.1:$QPORT/v1/AUTH_test"
    plain_port=$QPORT
    plain_conf="$DIR/conf/plain-proxy-server.conf"
  fi
  cat > "$DIR/env.tmp" <<EOF
SWIFT_DIR=$DIR
SWIFT_AUTH_URL=http://127.0.0.1:$PPORT/auth/v1.0
SWIFT_USER=test:tester
SWIFT_KEY=testing
SWIFT_ACCOUNT=AUTH_test
SWIFT_STORAGE_URL=http://127.0.0.1:$PPORT/v1/AUTH_test
SWIFT_PROXY_PORT=$PPORT
SWIFT_PLAIN_AUTH_URL=$plain_auth
SWIFT_PLAIN_STORAGE_URL=$plain_storage
SWIFT_PLAIN_PROXY_PORT=$plain_port
SWIFT_CONTAINER_CONF=$DIR/conf/container-server.conf
SWIFT_PROXY_CONF=$DIR/conf/proxy-server.conf
SWIFT_PLAIN_PROXY_CONF=$plain_conf
SWIFT_WORKERS=$WORKERS
EOF
  mv "$DIR/env.tmp" "$DIR/env"
}

# Stops the node when its owner is gone, or (shared use) when nobody has held it for LINGER s.
watch_node() {
  local idle=0 base
  base=$(dirname "$DIR")
  exec </dev/null >/dev/null 2>&1
  while sleep 1; do
    [ -f "$DIR/pids" ] || exit 0   # stopped by someone else
    if [ -n "$OWNER" ] && ! kill -0 "$OWNER" 2>/dev/null; then
      stop_node "$DIR"; exit 0
    fi
    [ -n "$LINGER" ] || continue
    if flock -n -x "$base/users.lock" true; then idle=$((idle + 1)); else idle=0; fi
    [ "$idle" -ge "$LINGER" ] || continue
    # Starters hold start.lock until they hold users.lock: with both, nobody can attach meanwhile.
    (
      flock -x 8 || exit 1
      flock -n -x 9 || exit 1
      rm -f "$DIR/env"
      stop_node "$DIR"
    ) 8>"$base/start.lock" 9>"$base/users.lock" && exit 0
    idle=0
  done
}

cmd=${1:-}; DIR=${2:-}
[ -n "$cmd" ] && [ -n "$DIR" ] || die "usage: swift_node.sh start|stop|check DIR [options]" 2
case $DIR in /*) ;; *) DIR=$PWD/$DIR ;; esac
DIR=${DIR%/}
case $cmd in
  stop) stop_node "$DIR"; exit 0 ;;
  check) check_node "$DIR"; exit $? ;;
  start) ;;
  *) die "unknown command $cmd" 2 ;;
esac
shift 2
WORKERS=1; SERVER_WORKERS=0; PLAIN=1; OWNER=""; LINGER=""
while [ $# -gt 0 ]; do
  case $1 in
    --workers) WORKERS=$2; shift 2 ;;
    --server-workers) SERVER_WORKERS=$2; shift 2 ;;
    --no-plain) PLAIN=0; shift ;;
    --owner) OWNER=$2; shift 2 ;;
    --linger) LINGER=$2; shift 2 ;;
    *) die "unknown option $1" 2 ;;
  esac
done

need_packages
[ -d "$DIR" ] && [ -n "$(ls -A "$DIR" 2>/dev/null)" ] && die "$DIR is not empty" 2
ensure_swift_conf || die "cannot write /etc/swift/swift.conf"
mkdir -p "$DIR/conf" "$DIR/srv/d1" "$DIR/log" "$DIR/cache" || die "cannot make $DIR"
# Six ports: the caller's (ZORVEX_SWIFT_PORTS, claimed for its tests), else any free ones.
if [ -n "${ZORVEX_SWIFT_PORTS:-}" ]; then
  read -r MPORT APORT CPORT OPORT PPORT QPORT <<<"$ZORVEX_SWIFT_PORTS"
else
  read -r MPORT APORT CPORT OPORT PPORT QPORT < <(free_ports 6 | tr '\n' ' ')
fi
[ -n "${QPORT:-}" ] || die "no free ports"
PIDS=()
fail() { echo "swift node: $*" >&2; stop_node "$DIR"; exit 1; }

write_rings "$DIR/conf" "$APORT" "$CPORT" "$OPORT" || fail "cannot make the rings"
write_confs "$DIR"

launch memcached memcached -u root -l 127.0.0.1 -p "$MPORT" -U 0 -m 64 -c 1024
launch account swift-account-server "$DIR/conf/account-server.conf" -v
launch container swift-container-server "$DIR/conf/container-server.conf" -v
launch object swift-object-server "$DIR/conf/object-server.conf" -v
launch proxy swift-proxy-server "$DIR/conf/proxy-server.conf" -v
[ "$PLAIN" = 1 ] && launch plain-proxy swift-proxy-server "$DIR/conf/plain-proxy-server.conf" -v

wait_port "$MPORT" memcached "${PIDS[0]}" || fail "memcached did not start"
wait_http "http://127.0.0.1:$APORT/healthcheck" account "${PIDS[1]}" || fail "the account server did not start"
wait_http "http://127.0.0.1:$CPORT/healthcheck" container "${PIDS[2]}" || fail "the container server did not start"
wait_http "http://127.0.0.1:$OPORT/healthcheck" object "${PIDS[3]}" || fail "the object server did not start"
wait_http "http://127.0.0.1:$PPORT/healthcheck" proxy "${PIDS[4]}" || fail "the proxy did not start"
if [ "$PLAIN" = 1 ]; then
  wait_http "http://127.0.0.1:$QPORT/healthcheck" plain-proxy "${PIDS[5]}" || fail "the second proxy did not start"
fi
# The account answers through tempauth and memcached.
token=$(curl -fsS --max-time 30 -D - -o /dev/null -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" \
  "http://127.0.0.1:$PPORT/auth/v1.0" | tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: *//p')
[ -n "$token" ] || fail "tempauth gave no token: $(tail -n 20 "$DIR/log/proxy.log")"
curl -fsS --max-time 30 -o /dev/null -I -H "X-Auth-Token: $token" "http://127.0.0.1:$PPORT/v1/AUTH_test" ||
  fail "the account did not answer: $(tail -n 20 "$DIR/log/proxy.log")"

if [ -n "$OWNER" ] || [ -n "$LINGER" ]; then
  ( ZORVEX_SWIFT_NODE="$DIR" exec setsid bash -c "$(declare -f ours stop_node watch_node); DIR='$DIR' OWNER='$OWNER' LINGER='$LINGER' watch_node" ) </dev/null >/dev/null 2>&1 &
  PIDS+=("$!")
  echo "${PIDS[*]}" > "$DIR/pids"
fi
write_env
exit 0
