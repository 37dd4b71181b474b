#!/usr/bin/env bash
# The ftp remote against curl and lftp, all talking to the same vsftpd (on 127.0.0.1 and a free
# port, its settings in a temporary directory, stopped by its pid):
#   - reading SIZE (1G): `zorvex cat --discard ftp:pub/big.bin` against `curl ftp://…` (and
#     lftp's `get`, shown for reference);
#   - uploading it: `zorvex copyto` against `curl -T`;
#   - copying the tree of 20,000 small files (bench/lib.sh make_small_files) from the remote:
#     `zorvex copy --transfers N` against `lftp mirror --parallel=N` (N = TRANSFERS, 4), each copy
#     checked complete.
# ROUNDS (3) rounds, alternating; the best round of each counts. Prints the rates and the ratios and
# fails unless zorvex reaches MIN_RATIO (0.8) of curl for reading and uploading, and copies the tree
# in no more than lftp's time divided by MIN_TREE_RATIO (1.0).
# `bash scripts/deps.sh --bench` installs vsftpd, lftp and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
ROUNDS=${ROUNDS:-3}
TRANSFERS=${TRANSFERS:-4}
MIN_RATIO=${MIN_RATIO:-0.8}
MIN_TREE_RATIO=${MIN_TREE_RATIO:-1.0}

for tool in curl lftp python3 /usr/sbin/vsftpd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-ftp-XXXXXX")
VPID=""
cleanup() {
  [ -n "$VPID" ] && kill -- -"$VPID" 2>/dev/null || true
  [ -n "$VPID" ] && wait "$VPID" 2>/dev/null || true
  chmod -R u+w "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# vsftpd serves no writable top directory: the anonymous root is read-only, "pub" below it is not.
mkdir -p "$WORK/root/pub" "$WORK/empty" "$WORK/local"
make_small_files "$WORK/root/pub/tree"
truncate -s "$SIZE" "$WORK/root/pub/big.bin"
truncate -s "$SIZE" "$WORK/local/big.bin"
chmod -R a+rwX "$WORK/root/pub"
chmod 555 "$WORK/root" "$WORK/empty"
BYTES=$(stat -c %s "$WORK/root/pub/big.bin")
FILES=$(find "$WORK/root/pub/tree" -type f | wc -l)
PORT=$(free_port)
cat >"$WORK/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
ftp_username=ftp
anon_root=$WORK/root
secure_chroot_dir=$WORK/empty
pasv_enable=YES
pasv_address=127.0.0.1
max_clients=0
max_per_ip=0
xferlog_enable=NO
CONF
setsid /usr/sbin/vsftpd "$WORK/vsftpd.conf" >"$WORK/vsftpd.out" 2>&1 &
VPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "ftp://127.0.0.1:$PORT/" && break; sleep 0.1; done

URL="ftp://127.0.0.1:$PORT"
printf '[srv]\ntype = ftp\nhost = 127.0.0.1\nport = %s\nuser = anonymous\npass = %s\n' \
  "$PORT" "$("$Z" obscure x)" >"$WORK/zorvex.conf"
ZC=("$Z" --config "$WORK/zorvex.conf")

best_zr="" best_cr="" best_lr="" best_zu="" best_cu="" best_zt="" best_lt=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "${ZC[@]}" cat --discard srv:pub/big.bin)
  faster "$t" "$best_zr" && best_zr=$t
  t=$(wall_time /dev/null curl -s -o /dev/null "$URL/pub/big.bin")
  faster "$t" "$best_cr" && best_cr=$t
  t=$(wall_time /dev/null lftp -u anonymous,x -e "set ftp:ssl-allow no; set xfer:clobber on; get pub/big.bin -o /dev/null; bye" "$URL")
  faster "$t" "$best_lr" && best_lr=$t

  t=$(wall_time /dev/null "${ZC[@]}" copyto "$WORK/local/big.bin" srv:pub/up-z.bin)
  faster "$t" "$best_zu" && best_zu=$t
  [ "$(stat -c %s "$WORK/root/pub/up-z.bin")" = "$BYTES" ] || { echo "zorvex upload incomplete" >&2; exit 1; }
  t=$(wall_time /dev/null curl -s -T "$WORK/local/big.bin" "$URL/pub/up-c.bin")
  faster "$t" "$best_cu" && best_cu=$t
  rm -f "$WORK/root/pub/up-z.bin" "$WORK/root/pub/up-c.bin"

  rm -rf "$WORK/dst-z" "$WORK/dst-l"
  t=$(wall_time /dev/null "${ZC[@]}" copy --transfers "$TRANSFERS" srv:pub/tree "$WORK/dst-z")
  faster "$t" "$best_zt" && best_zt=$t
  t=$(wall_time /dev/null lftp -u anonymous,x -e "set ftp:ssl-allow no; mirror --parallel=$TRANSFERS pub/tree $WORK/dst-l; bye" "$URL")
  faster "$t" "$best_lt" && best_lt=$t
  for d in dst-z dst-l; do
    [ "$(find "$WORK/$d" -type f | wc -l)" = "$FILES" ] || { echo "$d: incomplete copy" >&2; exit 1; }
    diff -r "$WORK/root/pub/tree" "$WORK/$d" >/dev/null || { echo "$d: copy differs" >&2; exit 1; }
  done
done

awk -v b="$BYTES" -v zr="$best_zr" -v cr="$best_cr" -v lr="$best_lr" -v zu="$best_zu" -v cu="$best_cu" \
  -v zt="$best_zt" -v lt="$best_lt" -v n="$FILES" -v par="$TRANSFERS" -v min="$MIN_RATIO" -v mint="$MIN_TREE_RATIO" 'BEGIN {
  m = 1048576
  printf "read   zorvex cat: %.0f MiB/s  curl: %.0f MiB/s  lftp: %.0f MiB/s  ratio to curl: %.2f\n", b/zr/m, b/cr/m, b/lr/m, cr/zr
  printf "upload zorvex copyto: %.0f MiB/s  curl -T: %.0f MiB/s  ratio: %.2f\n", b/zu/m, b/cu/m, cu/zu
  printf "tree (%d files, %d at once) zorvex copy: %.2f s  lftp mirror: %.2f s  ratio: %.2f\n", n, par, zt, lt, lt/zt
  exit !(cr/zr >= min && cu/zu >= min && lt/zt >= mint)
}'
