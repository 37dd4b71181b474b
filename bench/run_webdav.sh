#!/usr/bin/env bash
# The webdav remote against curl, both talking to the same nginx (DAV module with the dav-ext
# PROPFIND) on 127.0.0.1 and a free port, its settings in a temporary directory, stopped by its pid:
#   - read: `zorvex cat --discard dav:big.bin` against `curl -s -o /dev/null` of the file (SIZE, 1G);
#   - write: `zorvex copyto big.bin dav:up.bin` (a local file uploaded with one PUT) against
#     `curl -T big.bin`;
#   - listing: `zorvex lsjson dav:many` of a directory of FILES (10,000) files (one Depth 1
#     PROPFIND, no request per file) against curl fetching the same PROPFIND answer;
#   - small files: `zorvex copy --transfers 4` of SMALL (1,680) files of 1-4 KiB in SMALL_DIRS (12)
#     directories into a new directory, against one curl making the same directories (MKCOL) and
#     uploading the files one after another on one connection (`curl -K` of every upload).
# ROUNDS (3) alternating rounds, best of each (min and median too for the small files). CASES
# ("read write list small") chooses the measurements. Prints the rates or times and the ratios,
# and fails unless zorvex reaches MIN_RATIO (0.8) of curl's read and write rates, takes at most
# MAX_LIST (2.0) times curl's time for the listing and MAX_SMALL (3.0) times it for the small
# files. `bash scripts/deps.sh --bench` installs the peers.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
FILES=${FILES:-10000}
ROUNDS=${ROUNDS:-3}
MIN_RATIO=${MIN_RATIO:-0.8}
MAX_LIST=${MAX_LIST:-2.0}
MAX_SMALL=${MAX_SMALL:-3.0}
SMALL=${SMALL:-1680}
SMALL_DIRS=${SMALL_DIRS:-12}
CASES=${CASES:-read write list small}
has_case() { [[ " $CASES " == *" $1 "* ]]; }
MODULE=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
[ -f "$MODULE" ] || { echo "nginx's dav-ext module is missing: bash scripts/deps.sh --bench" >&2; exit 2; }

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-webdav-XXXXXX")
NPID=""
cleanup() {
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  [ -n "$NPID" ] && wait "$NPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/many" "$WORK/tmp-body" "$WORK/small"
has_case read || has_case write || SIZE=1M
truncate -s "$SIZE" "$WORK/www/big.bin"
BYTES=$(stat -c %s "$WORK/www/big.bin")
cp "$WORK/www/big.bin" "$WORK/local.bin"
python3 - "$WORK/www/many" "$FILES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "file%05d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 97))
PY
python3 - "$WORK/small" "$SMALL" "$SMALL_DIRS" <<'PY'
import os, random, sys
d, n, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1680)
for i in range(n):
    sub = os.path.join(d, "dir%02d" % (i % dirs))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "file%04d.txt" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 4096)))
PY
NPORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
load_module $MODULE;
daemon off;
user root;
worker_processes auto;
error_log $WORK/nginx-error.log;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp-body;
  proxy_temp_path $WORK/tmp-proxy;
  fastcgi_temp_path $WORK/tmp-fcgi;
  uwsgi_temp_path $WORK/tmp-uwsgi;
  scgi_temp_path $WORK/tmp-scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/www;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

URL="http://127.0.0.1:$NPORT/"
printf '[dav]\ntype = webdav\nurl = %s\nvendor = other\n' "$URL" >"$WORK/zorvex.conf"
ZC=("$Z" --config "$WORK/zorvex.conf")

n=$("${ZC[@]}" lsjson dav:many | grep -c '"Path"')
[ "$n" -eq "$FILES" ] || { echo "lsjson listed $n of $FILES files" >&2; exit 1; }

# The small files' uploads for curl: the directories first, then every file on one connection.
(cd "$WORK/small" && find . -type f | sed 's|^\./||' | sort) >"$WORK/small.list"
small_curl() {  # DEST (a directory name at the top of the server)
  {
    printf 'url = "%s%s/"\nrequest = "MKCOL"\noutput = "/dev/null"\n' "$URL" "$1"
    for d in $(cd "$WORK/small" && ls); do
      printf 'next\nurl = "%s%s/%s/"\nrequest = "MKCOL"\noutput = "/dev/null"\n' "$URL" "$1" "$d"
    done
    awk -v u="$URL$1/" -v s="$WORK/small/" '{ printf "next\nupload-file = \"%s%s\"\nurl = \"%s%s\"\noutput = \"/dev/null\"\n", s, $0, u, $0 }' "$WORK/small.list"
  } >"$WORK/small-curl.cfg"
  curl -s -K "$WORK/small-curl.cfg"
}
small_check() {  # DEST: every file there with its size
  local n
  n=$(find "$WORK/www/$1" -type f | wc -l)
  [ "$n" -eq "$SMALL" ] || { echo "$1 holds $n of $SMALL files" >&2; exit 1; }
  diff -r -q "$WORK/small" "$WORK/www/$1" >/dev/null || { echo "$1 differs from the source" >&2; exit 1; }
}

best_rz="" best_rc="" best_wz="" best_wc="" best_lz="" best_lc="" small_z="" small_c=""
for round in $(seq "$ROUNDS"); do
  if has_case read; then
    t=$(wall_time /dev/null "${ZC[@]}" cat --discard dav:big.bin); faster "$t" "$best_rz" && best_rz=$t
    t=$(wall_time /dev/null curl -s -o /dev/null "${URL}big.bin"); faster "$t" "$best_rc" && best_rc=$t
  fi
  if has_case write; then
    t=$(wall_time /dev/null "${ZC[@]}" copyto "$WORK/local.bin" dav:up-z.bin); faster "$t" "$best_wz" && best_wz=$t
    t=$(wall_time /dev/null curl -s -o /dev/null -T "$WORK/local.bin" "${URL}up-c.bin"); faster "$t" "$best_wc" && best_wc=$t
    curl -s -o /dev/null -X DELETE "${URL}up-z.bin"
    curl -s -o /dev/null -X DELETE "${URL}up-c.bin"
  fi
  if has_case list; then
    t=$(wall_time /dev/null "${ZC[@]}" lsjson dav:many); faster "$t" "$best_lz" && best_lz=$t
    t=$(wall_time /dev/null curl -s -X PROPFIND -H "Depth: 1" "${URL}many/"); faster "$t" "$best_lc" && best_lc=$t
  fi
  if has_case small; then
    t=$(wall_time /dev/null "${ZC[@]}" copy --transfers 4 "$WORK/small" "dav:small-z$round"); small_z="$small_z $t"
    small_check "small-z$round"
    t=$(wall_time /dev/null small_curl "small-c$round"); small_c="$small_c $t"
    small_check "small-c$round"
    curl -s -o /dev/null -X DELETE "${URL}small-z$round/"
    curl -s -o /dev/null -X DELETE "${URL}small-c$round/"
  fi
  echo "round $round done" >&2
done

ok=1
if has_case read; then awk -v b="$BYTES" -v z="$best_rz" -v c="$best_rc" -v min="$MIN_RATIO" 'BEGIN {
  printf "read:  zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", b / z / 1048576, b / c / 1048576, c / z
  exit !(c / z >= min) }' || ok=0; fi
if has_case write; then awk -v b="$BYTES" -v z="$best_wz" -v c="$best_wc" -v min="$MIN_RATIO" 'BEGIN {
  printf "write: zorvex %.0f MiB/s, curl -T %.0f MiB/s, ratio %.2f\n", b / z / 1048576, b / c / 1048576, c / z
  exit !(c / z >= min) }' || ok=0; fi
if has_case list; then awk -v z="$best_lz" -v c="$best_lc" -v maxl="$MAX_LIST" -v files="$FILES" 'BEGIN {
  printf "lsjson of %d files: zorvex %.3f s, curl PROPFIND %.3f s, ratio %.2f\n", files, z, c, z / c
  exit !(z / c <= maxl) }' || ok=0; fi
if has_case small; then
  stat3() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
  read -r zmin zmed <<<"$(stat3 "$small_z")"
  read -r cmin cmed <<<"$(stat3 "$small_c")"
  awk -v n="$SMALL" -v zmin="$zmin" -v zmed="$zmed" -v cmin="$cmin" -v cmed="$cmed" -v maxs="$MAX_SMALL" 'BEGIN {
    printf "%d small files (--transfers 4): zorvex min %.3f s median %.3f s, curl min %.3f s median %.3f s, ratio of mins %.2f, of medians %.2f\n", n, zmin, zmed, cmin, cmed, zmin / cmin, zmed / cmed
    exit !(zmin / cmin <= maxs) }' || ok=0
fi
[ "$ok" = 1 ]
