#!/usr/bin/env bash
# `zorvex serve ftp` over a local directory against vsftpd serving the same directory, in the same
# run, both on 127.0.0.1 and free ports, anonymous and passive (vsftpd in the foreground with a
# config file in a temporary directory; both stopped by their pids):
#   1. RETR of one BIG_MIB (4096) MiB file with `curl ftp://`, MiB/s (zorvex with --no-checksum);
#      goal: at least 90% of vsftpd's rate; and from the second server below, whose reads are
#      checked (the default): goal at least 90% of vsftpd's, min and median of the rounds shown;
#   2. STOR of that file with `curl -T`, MiB/s, against vsftpd (goal: at least 80% of its rate)
#      and reported against `md5sum` of the file (a second zorvex server, without --no-checksum,
#      verifies what it stored);
#   3. `lftp mirror` of the 20,000-file tree of bench/lib.sh's make_small_files, files per second.
# Each measurement is taken ROUNDS (3) times alternating between the servers; the best counts.
# CASES ("retr stor mirror") chooses the measurements.
# Exits 1 when a goal is missed and STRICT=1. ZORVEX=path uses a built program instead of
# building one. `bash scripts/deps.sh --bench` installs vsftpd, lftp and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-3}
BIG_MIB=${BIG_MIB:-4096}
CASES=${CASES:-retr stor mirror}
has_case() { [[ " $CASES " == *" $1 "* ]]; }

for tool in vsftpd curl lftp md5sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-ftp-XXXXXX")
VPID="" ZPID="" ZPID2=""
cleanup() {
  for p in $VPID $ZPID $ZPID2; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

# vsftpd refuses a writable anonymous root: uploads go to up/, which the ftp user owns.
mkdir -p "$WORK/www/tree" "$WORK/www/up" "$WORK/empty"
has_case mirror && make_small_files "$WORK/www/tree"
python3 - "$WORK/www/big.bin" "$BIG_MIB" <<'PY'
import random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
PY
chmod -R a+rX "$WORK"
chmod 755 "$WORK/www"
chown ftp "$WORK/www/up" 2>/dev/null || chmod 777 "$WORK/www/up"

VPORT=$(free_port)
cat >"$WORK/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VPORT
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$WORK/www
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
pasv_enable=YES
pasv_min_port=41000
pasv_max_port=41999
seccomp_sandbox=NO
secure_chroot_dir=$WORK/empty
xferlog_enable=NO
use_sendfile=YES
CONF
vsftpd "$WORK/vsftpd.conf" &
VPID=$!
ZPORT=$(free_port)
"$Z" serve ftp "$WORK/www" --addr "127.0.0.1:$ZPORT" --passive-port 42000-42999 --no-checksum -q &
ZPID=$!
# Uploads go to a second server that checks what it stored (no --no-checksum).
ZPORT2=$(free_port)
"$Z" serve ftp "$WORK/www" --addr "127.0.0.1:$ZPORT2" --passive-port 43000-43999 -q &
ZPID2=$!
for port in "$VPORT" "$ZPORT" "$ZPORT2"; do
  for _ in $(seq 100); do curl -s -o /dev/null "ftp://127.0.0.1:$port/" && break; sleep 0.1; done
done
NFILES=$(find "$WORK/www/tree" -type f | wc -l)

retr() {  # MiB/s of one RETR of the big file
  curl -s -o /dev/null -w '%{speed_download}' "ftp://127.0.0.1:$1/big.bin" | awk '{ printf "%.0f", $1 / 1048576 }'
}
stor() {  # MiB/s of one STOR of the big file; the stored copy is checked
  rm -f "$WORK/www/up/big-$1.bin"
  local v
  v=$(curl -s -T "$WORK/www/big.bin" -w '%{speed_upload}' "ftp://127.0.0.1:$1/up/big-$1.bin" |
    awk '{ printf "%.0f", $1 / 1048576 }')
  cmp -s "$WORK/www/big.bin" "$WORK/www/up/big-$1.bin" || { echo "upload to port $1 differs" >&2; exit 1; }
  rm -f "$WORK/www/up/big-$1.bin"
  echo "$v"
}
md5rate() {
  local t
  t=$(wall_time /dev/null md5sum "$WORK/www/big.bin")
  awk -v m="$BIG_MIB" -v t="$t" 'BEGIN { printf "%.0f", m / t }'
}
mirror() {  # files per second of lftp mirror of the tree; the copy is checked
  rm -rf "$WORK/dst-$1"
  local t
  t=$(wall_time /dev/null lftp -u anonymous, -p "$1" -e "set ftp:passive-mode true; mirror --parallel=1 tree $WORK/dst-$1; bye" 127.0.0.1)
  diff -r -q "$WORK/www/tree" "$WORK/dst-$1" >/dev/null || { echo "mirror from port $1 differs" >&2; exit 1; }
  rm -rf "$WORK/dst-$1"
  awk -v n="$NFILES" -v t="$t" 'BEGIN { printf "%.0f", n / t }'
}
more() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a > b) }'; }

rv="" rz="" rc="" sv="" sz="" mv="" mz="" md="" all_rv="" all_rc=""
for round in $(seq "$ROUNDS"); do
  if has_case retr; then
    v=$(retr "$VPORT"); more "$v" "$rv" && rv=$v; all_rv="$all_rv $v"
    v=$(retr "$ZPORT"); more "$v" "$rz" && rz=$v
    v=$(retr "$ZPORT2"); more "$v" "$rc" && rc=$v; all_rc="$all_rc $v"
  fi
  if has_case stor; then
    v=$(stor "$VPORT"); more "$v" "$sv" && sv=$v
    v=$(stor "$ZPORT2"); more "$v" "$sz" && sz=$v
    v=$(md5rate); more "$v" "$md" && md=$v
  fi
  if has_case mirror; then
    v=$(mirror "$VPORT"); more "$v" "$mv" && mv=$v
    v=$(mirror "$ZPORT"); more "$v" "$mz" && mz=$v
  fi
  echo "round $round done" >&2
done
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "min %s median %s", v[1], v[int((NR + 1) / 2)] }'; }

fail=0
report() {  # NAME UNIT THEIRS ZORVEX GOAL(or -) AGAINST
  local ratio ok=""
  ratio=$(awk -v a="$4" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
  if [ "$5" != - ]; then
    ok=$(awk -v r="$ratio" -v g="$5" 'BEGIN { print (r >= g) ? "ok" : "BELOW GOAL" }')
    [ "$ok" = ok ] || fail=1
    ok="(goal $5) $ok"
  fi
  printf '%-30s %-7s %8s %-8s zorvex %8s %-8s ratio %s %s\n' "$1" "$6" "$3" "$2" "$4" "$2" "$ratio" "$ok"
}
if has_case retr; then
  report "$BIG_MIB MiB RETR (curl)" "MiB/s" "$rv" "$rz" 0.90 vsftpd
  report "$BIG_MIB MiB RETR, checked" "MiB/s" "$rv" "$rc" 0.90 vsftpd
  printf '%-30s vsftpd %s; zorvex checked %s; ratio of mins %s, of medians %s\n' "" "$(stats "$all_rv")" \
    "$(stats "$all_rc")" "$(paste <(stats "$all_rv") <(stats "$all_rc") | awk '{ printf "%.2f", $6 / $2 }')" \
    "$(paste <(stats "$all_rv") <(stats "$all_rc") | awk '{ printf "%.2f", $8 / $4 }')"
fi
if has_case stor; then
  report "$BIG_MIB MiB STOR (curl -T)" "MiB/s" "$sv" "$sz" 0.80 vsftpd
  report "$BIG_MIB MiB STOR (curl -T)" "MiB/s" "$md" "$sz" - md5sum
fi
has_case mirror && report "$NFILES files (lftp mirror)" "files/s" "$mv" "$mz" - vsftpd
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
