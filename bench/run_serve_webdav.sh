#!/usr/bin/env bash
# `zorvex serve webdav` over a local directory against Apache httpd with mod_dav serving a copy of
# the same directory, in the same run, both on 127.0.0.1 and free ports (Apache's settings in a
# temporary directory; both stopped by their pids):
#   1. GET of one BIG_MIB (1024) MiB file with curl, MiB/s (goal: zorvex at least 90% of Apache);
#      zorvex with --no-checksum as in bench/run_serve_http.sh, and a server whose reads are checked
#      (the default): goal at least 90% of Apache, min and median of the rounds shown
#      (GET_CHECKSUM=0 leaves it out);
#   2. PUT of that file with curl -T, seconds (goal: zorvex's rate at least 80% of Apache's; the
#      time of an md5sum of the file is shown beside them);
#   3. PROPFIND Depth 1 of a directory of NFILES (10,000) files, listing warm, seconds (goal: no
#      slower than Apache).
# Each measurement is taken ROUNDS (3) times alternating between the servers; the best counts.
# CASES ("get put propfind") chooses the measurements.
# Prints the figures against the goals; exits 1 when a goal is missed and STRICT=1.
# ZORVEX=path uses a built program instead of building one. `bash scripts/deps.sh --bench`
# installs apache2 and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-3}
BIG_MIB=${BIG_MIB:-1024}
NFILES=${NFILES:-10000}
MODS=${MODS:-/usr/lib/apache2/modules}
CASES=${CASES:-get put propfind}
has_case() { [[ " $CASES " == *" $1 "* ]]; }

for tool in apache2 curl md5sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-webdav-XXXXXX")
APID="" ZPID="" ZGPID=""
cleanup() {
  for p in $APID $ZPID $ZGPID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

mkdir -p "$WORK/src/many" "$WORK/apache" "$WORK/z"
python3 - "$WORK/src/big.bin" "$BIG_MIB" "$WORK/src/many" "$NFILES" <<'PY'
import os, random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
for i in range(int(sys.argv[4])):
    with open(os.path.join(sys.argv[3], "file-%05d.txt" % i), "wb") as f:
        f.write(block[i:i + 100])
PY
cp -r "$WORK/src/." "$WORK/apache/www"
cp -r "$WORK/src/." "$WORK/z/www"
chmod -R a+rwX "$WORK"

APORT=$(free_port)
USER_LINES=""
if [ "$(id -u)" = 0 ]; then USER_LINES=$'User nobody\nGroup nogroup'; fi
cat >"$WORK/apache/httpd.conf" <<CONF
ServerRoot "$WORK/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$APORT
PidFile "$WORK/apache/httpd.pid"
ErrorLog "$WORK/apache/error.log"
LoadModule mpm_event_module $MODS/mod_mpm_event.so
LoadModule authz_core_module $MODS/mod_authz_core.so
LoadModule dav_module $MODS/mod_dav.so
LoadModule dav_fs_module $MODS/mod_dav_fs.so
$USER_LINES
DAVLockDB "$WORK/apache/davlock"
DocumentRoot "$WORK/apache/www"
LimitRequestBody 0
<Directory "$WORK/apache/www">
  Dav On
  Require all granted
</Directory>
CONF
apache2 -f "$WORK/apache/httpd.conf" -DFOREGROUND &
APID=$!
ZPORT=$(free_port)
"$Z" serve webdav "$WORK/z/www" --addr "127.0.0.1:$ZPORT" -q &
ZPID=$!
ZGPORT=$(free_port)
"$Z" serve webdav "$WORK/z/www" --addr "127.0.0.1:$ZGPORT" -q --no-checksum &
ZGPID=$!
for port in "$APORT" "$ZPORT" "$ZGPORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$port/" && break; sleep 0.1; done
done

get() {  # MiB/s of one GET of the big file
  curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.bin" | awk '{ printf "%.0f", $1 / 1048576 }'
}
put() {  # seconds of one PUT of the big file (replacing the last one)
  wall_time /dev/null curl -s -f -T "$WORK/src/big.bin" "http://127.0.0.1:$1/up.bin"
}
propfind() {  # seconds of one PROPFIND Depth 1 of the directory of many files; the count is checked
  local t n
  t=$(wall_time "$WORK/pf-$1" curl -s -f -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$1/many/")
  n=$(grep -o '<\([A-Za-z0-9]*:\)\?response[ >]' "$WORK/pf-$1" | wc -l)
  [ "$n" = $((NFILES + 1)) ] || { echo "PROPFIND on port $1 listed $n responses" >&2; exit 1; }
  echo "$t"
}
md5=$(wall_time /dev/null md5sum "$WORK/src/big.bin")
more() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a > b) }'; }

if has_case propfind; then propfind "$APORT" >/dev/null; propfind "$ZPORT" >/dev/null; fi  # warm listings
ga="" gz="" gc="" pa="" pz="" fa="" fz="" all_ga="" all_gc=""
for round in $(seq "$ROUNDS"); do
  if has_case get; then
    v=$(get "$APORT"); more "$v" "$ga" && ga=$v; all_ga="$all_ga $v"
    v=$(get "$ZGPORT"); more "$v" "$gz" && gz=$v
    if [ "${GET_CHECKSUM:-1}" = 1 ]; then v=$(get "$ZPORT"); more "$v" "$gc" && gc=$v; all_gc="$all_gc $v"; fi
  fi
  if has_case put; then
    v=$(put "$APORT"); faster "$v" "$pa" && pa=$v
    v=$(put "$ZPORT"); faster "$v" "$pz" && pz=$v
    cmp -s "$WORK/src/big.bin" "$WORK/z/www/up.bin" || { echo "zorvex stored a different file" >&2; exit 1; }
  fi
  if has_case propfind; then
    v=$(propfind "$APORT"); faster "$v" "$fa" && fa=$v
    v=$(propfind "$ZPORT"); faster "$v" "$fz" && fz=$v
  fi
  echo "round $round done" >&2
done
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "min %s median %s", v[1], v[int((NR + 1) / 2)] }'; }

fail=0
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else fail=1; echo "BELOW GOAL"; fi; }
if has_case get; then
  printf '%-34s apache %7s MiB/s  zorvex %7s MiB/s  ratio %.2f (goal 0.90) %s\n' "GET ${BIG_MIB} MiB (curl)" "$ga" "$gz" \
    "$(awk -v a="$gz" -v b="$ga" 'BEGIN { print a / b }')" "$(verdict "$gz >= 0.90 * $ga")"
  if [ -n "$gc" ]; then
    printf '%-34s apache %7s MiB/s  zorvex %7s MiB/s  ratio %.2f (goal 0.90) %s\n' "GET ${BIG_MIB} MiB, checked" "$ga" "$gc" \
      "$(awk -v a="$gc" -v b="$ga" 'BEGIN { print a / b }')" "$(verdict "$gc >= 0.90 * $ga")"
    printf '%-34s apache %s; zorvex checked %s; ratio of mins %s, of medians %s\n' "" "$(stats "$all_ga")" "$(stats "$all_gc")" \
      "$(paste <(stats "$all_ga") <(stats "$all_gc") | awk '{ printf "%.2f", $6 / $2 }')" \
      "$(paste <(stats "$all_ga") <(stats "$all_gc") | awk '{ printf "%.2f", $8 / $4 }')"
  fi
fi
has_case put && printf '%-34s apache %7ss  md5sum %6ss  zorvex %7ss  rate ratio %.2f (goal 0.80) %s\n' "PUT ${BIG_MIB} MiB (curl -T)" \
  "$pa" "$md5" "$pz" "$(awk -v a="$pa" -v z="$pz" 'BEGIN { print a / z }')" "$(verdict "$pa >= 0.80 * $pz")"
has_case propfind && printf '%-34s apache %7ss  zorvex %7ss (goal <= apache) %s\n' "PROPFIND Depth 1, $NFILES files" "$fa" "$fz" \
  "$(verdict "$fz <= $fa")"
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
