# The object-store node for the swift benchmarks: source it after bench/lib.sh from a script run
# at the top of the checkout.
#
#   . bench/lib.sh; . bench/lib_swift.sh
#   swift_bench_start "$work/node"      # 4 proxy workers, 2 workers per storage server
#   trap 'swift_bench_stop' EXIT
#   curl -H "X-Auth-User: $SWIFT_USER" -H "X-Auth-Key: $SWIFT_KEY" "$SWIFT_AUTH_URL" ...
#   swift_cli upload ...                # the command-line client as the node's user
#
# The node is fs/fstest/peer/swift_node.sh's (see there for the variables of its env file, which
# swift_bench_start exports: SWIFT_AUTH_URL, SWIFT_STORAGE_URL, SWIFT_PLAIN_AUTH_URL, …). It stops
# itself if this shell dies; swift_bench_stop stops it by its pids at once. The tests' own harness
# attaches to a node started this way when ZORVEX_SWIFT_NODE_DIR names its directory.

SWIFT_BENCH_NODE=""

# swift_bench_start DIR [WORKERS [SERVER_WORKERS]]: starts a node in DIR (made; must be empty)
# with WORKERS proxy workers (4) and SERVER_WORKERS workers per storage server (2), and exports
# its variables and ZORVEX_SWIFT_NODE_DIR.
swift_bench_start() {
  local dir=$1 workers=${2:-4} server_workers=${3:-2}
  bash fs/fstest/peer/swift_node.sh start "$dir" --workers "$workers" --server-workers "$server_workers" \
    --owner $$ || return
  SWIFT_BENCH_NODE=$(realpath "$dir")
  set -a
  # shellcheck disable=SC1091
  . "$SWIFT_BENCH_NODE/env"
  set +a
  export ZORVEX_SWIFT_NODE_DIR=$SWIFT_BENCH_NODE
}

# swift_bench_stop: stops the node swift_bench_start started.
swift_bench_stop() {
  [ -n "$SWIFT_BENCH_NODE" ] || return 0
  bash fs/fstest/peer/swift_node.sh stop "$SWIFT_BENCH_NODE"
  SWIFT_BENCH_NODE=""
}

# swift_token: the v1 token of the node's user (prints it).
swift_token() {
  curl -fsS -D - -o /dev/null -H "X-Auth-User: $SWIFT_USER" -H "X-Auth-Key: $SWIFT_KEY" "$SWIFT_AUTH_URL" |
    tr -d '\r' | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: *//p'
}

# swift_cli ARGS...: the swift command-line client against the full proxy as the node's user.
swift_cli() { swift -A "$SWIFT_AUTH_URL" -U "$SWIFT_USER" -K "$SWIFT_KEY" "$@"; }
