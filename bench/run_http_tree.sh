#!/usr/bin/env bash
# Copying a tree of many small files from an http remote against wget and curl, from the same nginx:
#   - `zorvex copy web: DST` through the http backend (one listing page per directory, one HEAD
#     per file, then the GETs),
#   - `wget -r -np -nH -q` of the root (it follows the listing pages itself), and
#   - `curl -Z --parallel-max 8` fetching the same file URLs from a list made beforehand (no
#     listing at all: the floor for fetching these files),
# 200 directories of 100 files of 1-64 KiB (bench/lib.sh's make_small_files) served by nginx with
# autoindex on 127.0.0.1 and a free port (its settings in a temporary directory; stopped by its
# pid), each into an empty local directory, ROUNDS (3) rounds alternating between the three; the
# best round of each counts. Every copy is checked complete (file count and a diff of the tree).
# Prints the times and the ratios, and fails when zorvex takes more than MAX_RATIO (1.0) times as
# long as wget. `bash scripts/deps.sh --bench` installs nginx, wget and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-3}
MAX_RATIO=${MAX_RATIO:-1.0}
PER_DIR=${PER_DIR:-100}

for tool in nginx curl wget python3 diff; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-http-tree-XXXXXX")
NPID=""
cleanup() {
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  [ -n "$NPID" ] && wait "$NPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

mkdir -p "$WORK/www"
make_small_files "$WORK/www" "$PER_DIR"
chmod -R a+rX "$WORK"
NFILES=$(find "$WORK/www" -type f | wc -l)
NPORT=$(free_port)
# ACCESS_LOG=FILE logs each request with its client port and its number on the connection, which
# shows whether the connections are kept alive.
LOG="access_log off;"
[ -n "${ACCESS_LOG:-}" ] && LOG="log_format conn '\$remote_port \$connection_requests \$request \$status'; access_log ${ACCESS_LOG} conn;"
write_nginx_conf "$WORK" "$NPORT" "  autoindex on;"
sed -i "s|^  access_log off;\$|  ${LOG}|" "$WORK/nginx.conf"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

URL="http://127.0.0.1:$NPORT/"
printf '[web]\ntype = http\nurl = %s\n' "$URL" >"$WORK/zorvex.conf"
(cd "$WORK/www" && find . -type f | sed 's|^\./||' | sort) |
  awk -v u="$URL" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", u, $0, $0 }' >"$WORK/curl.list"

# check DIR NAME: DIR holds the served tree exactly (wget's saved listing pages left aside).
check() {
  find "$1" -name index.html -delete
  local n
  n=$(find "$1" -type f | wc -l)
  [ "$n" = "$NFILES" ] || { echo "$2: $n files of $NFILES" >&2; exit 1; }
  diff -r -q "$WORK/www" "$1" >/dev/null || { echo "$2: the copy differs from the served tree" >&2; exit 1; }
}

best_z="" best_w="" best_c=""
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK/dst"; mkdir "$WORK/dst"
  t=$(wall_time /dev/null "$Z" --config "$WORK/zorvex.conf" copy web: "$WORK/dst")
  check "$WORK/dst" zorvex
  faster "$t" "$best_z" && best_z=$t
  tz=$t
  rm -rf "$WORK/dst"; mkdir "$WORK/dst"
  t=$(cd "$WORK/dst" && wall_time /dev/null wget -r -np -nH -q "$URL")
  check "$WORK/dst" wget
  faster "$t" "$best_w" && best_w=$t
  tw=$t
  rm -rf "$WORK/dst"; mkdir "$WORK/dst"
  t=$(cd "$WORK/dst" && wall_time /dev/null curl -s -Z --parallel-max 8 --create-dirs -K "$WORK/curl.list" 2>/dev/null)
  check "$WORK/dst" curl
  faster "$t" "$best_c" && best_c=$t
  echo "round $round: zorvex $tz s, wget $tw s, curl $t s"
done
rm -rf "$WORK/dst"

awk -v n="$NFILES" -v z="$best_z" -v w="$best_w" -v c="$best_c" -v max="$MAX_RATIO" 'BEGIN {
  printf "%d files, best of each:\nzorvex copy (http):          %.3f s\nwget -r -np:                 %.3f s\ncurl -Z --parallel-max 8:    %.3f s\n", n, z, w, c
  printf "zorvex / wget: %.2f\nzorvex / curl: %.2f\n", z / w, z / c
  exit !(z / w <= max)
}'
