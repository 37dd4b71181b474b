#!/usr/bin/env bash
# The sftp remote against OpenSSH's own sftp client, both talking to one sshd started here
# (127.0.0.1, a free port, its settings and host key in a temporary directory, stopped by its
# pid; the cipher CIPHER, chacha20-poly1305@openssh.com by default, is the only one it offers, so
# both clients use it):
#   - reading one SIZE_MIB (1024) MiB file: `zorvex --ignore-checksum copyto` from the remote into
#     a local file against `sftp -b` get (and, for information, the copy verified by the server's
#     md5sum, which reads the file once more on the server),
#   - writing it: `zorvex copyto` of the local file to the remote (MD5-verified by the server's
#     md5sum, and again with --ignore-checksum) against `sftp -b` put,
#   - copying a tree of 20,000 files of 1-64 KiB in 200 directories (bench/lib.sh's
#     make_small_files) to local with `zorvex copy` (each file's MD5 from the server's md5sum
#     compared) against `sftp -b` get -r,
# best of ROUNDS (2) alternating rounds; every copy is checked (cmp, diff -r). Prints the times,
# rates and ratios; fails when the read is below 80% of sftp's rate or the tree copy takes longer
# than sftp's (the upload figures are printed only).
# The login: as root an account made for the run (plain /bin/sh, removed at the end), else the
# current user; its key sits in an authorized-keys file of the temporary directory.
# `bash scripts/deps.sh --test` installs openssh-server and openssh-client.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-2}
SIZE_MIB=${SIZE_MIB:-1024}
CIPHER=${CIPHER:-chacha20-poly1305@openssh.com}
PER_DIR=${PER_DIR:-100}

for tool in /usr/sbin/sshd sftp ssh-keygen ssh-keyscan python3 cmp diff; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --test" >&2; exit 2; }
done

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-sftp-XXXXXX")
SPID=""
MADE_USER=""
cleanup() {
  [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true
  [ -n "$SPID" ] && wait "$SPID" 2>/dev/null || true
  [ -n "$MADE_USER" ] && userdel -f "$MADE_USER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" HOME="$WORK/home"
mkdir -p "$HOME/.ssh" "$WORK/src" "$WORK/dst" "$WORK/up"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$HOME/.ssh/id_rsa"
cp "$HOME/.ssh/id_rsa.pub" "$WORK/authorized_keys"
PORT=$(free_port)
USER_NAME=$(id -un)
if [ "$(id -u)" = 0 ]; then
  # As root the login is an account made for the run with a plain /bin/sh, so that no start-up
  # file of root's shell runs before each hash command.
  mkdir -p /run/sshd
  USER_NAME="zvxbench$$"
  useradd -M -N -s /bin/sh -d "$WORK/login" -p "*" "$USER_NAME"  # "*": no password, not locked
  MADE_USER=$USER_NAME
  mkdir -p "$WORK/login"
  chown "$USER_NAME" "$WORK/login" "$WORK/up"
fi
cat >"$WORK/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $WORK/host_key
PidFile none
AuthorizedKeysFile $WORK/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin yes
Subsystem sftp internal-sftp
Ciphers $CIPHER
MaxStartups 100
MaxSessions 100
LogLevel ERROR
CONF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" &
SPID=$!
for _ in $(seq 100); do ssh-keyscan -p "$PORT" 127.0.0.1 >"$HOME/.ssh/known_hosts" 2>/dev/null && [ -s "$HOME/.ssh/known_hosts" ] && break; sleep 0.1; done
printf '[sb]\ntype = sftp\nhost = 127.0.0.1\nport = %s\nuser = %s\nkey_file = %s\n' \
  "$PORT" "$USER_NAME" "$HOME/.ssh/id_rsa" >"$WORK/zorvex.conf"
SFTP=(sftp -q -b - -P "$PORT" -i "$HOME/.ssh/id_rsa" -o "Ciphers=$CIPHER" -o "UserKnownHostsFile=$HOME/.ssh/known_hosts"
  -o BatchMode=yes "$USER_NAME@127.0.0.1")
ZC=("$Z" --config "$WORK/zorvex.conf")

head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$WORK/src/big.bin"
mkdir -p "$WORK/src/tree"
make_small_files "$WORK/src/tree" "$PER_DIR"
NFILES=$(find "$WORK/src/tree" -type f | wc -l)
chmod -R a+rX "$WORK/src"

rate() { awk -v s="$SIZE_MIB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }

best_zr="" best_zrv="" best_sr="" best_zw="" best_zwi="" best_sw="" best_zt="" best_st=""
for round in $(seq "$ROUNDS"); do
  rm -f "$WORK/dst/big.bin"
  t=$(wall_time /dev/null "${ZC[@]}" --ignore-checksum copyto "sb:$WORK/src/big.bin" "$WORK/dst/big.bin")
  cmp -s "$WORK/src/big.bin" "$WORK/dst/big.bin" || { echo "zorvex read: the copy differs" >&2; exit 1; }
  faster "$t" "$best_zr" && best_zr=$t; zr=$t
  rm -f "$WORK/dst/big.bin"
  t=$(wall_time /dev/null "${ZC[@]}" copyto "sb:$WORK/src/big.bin" "$WORK/dst/big.bin")
  cmp -s "$WORK/src/big.bin" "$WORK/dst/big.bin" || { echo "zorvex read: the copy differs" >&2; exit 1; }
  faster "$t" "$best_zrv" && best_zrv=$t; zrv=$t
  rm -f "$WORK/dst/big.bin"
  t=$(echo "get $WORK/src/big.bin $WORK/dst/big.bin" | wall_time /dev/null "${SFTP[@]}")
  cmp -s "$WORK/src/big.bin" "$WORK/dst/big.bin" || { echo "sftp get: the copy differs" >&2; exit 1; }
  faster "$t" "$best_sr" && best_sr=$t; sr=$t
  rm -f "$WORK/dst/big.bin"

  rm -f "$WORK/up/big.bin"
  t=$(wall_time /dev/null "${ZC[@]}" copyto "$WORK/src/big.bin" "sb:$WORK/up/big.bin")
  cmp -s "$WORK/src/big.bin" "$WORK/up/big.bin" || { echo "zorvex write: the copy differs" >&2; exit 1; }
  faster "$t" "$best_zw" && best_zw=$t; zw=$t
  rm -f "$WORK/up/big.bin"
  t=$(wall_time /dev/null "${ZC[@]}" --ignore-checksum copyto "$WORK/src/big.bin" "sb:$WORK/up/big.bin")
  cmp -s "$WORK/src/big.bin" "$WORK/up/big.bin" || { echo "zorvex write: the copy differs" >&2; exit 1; }
  faster "$t" "$best_zwi" && best_zwi=$t; zwi=$t
  rm -f "$WORK/up/big.bin"
  t=$(echo "put $WORK/src/big.bin $WORK/up/big.bin" | wall_time /dev/null "${SFTP[@]}")
  cmp -s "$WORK/src/big.bin" "$WORK/up/big.bin" || { echo "sftp put: the copy differs" >&2; exit 1; }
  faster "$t" "$best_sw" && best_sw=$t; sw=$t
  rm -f "$WORK/up/big.bin"

  rm -rf "$WORK/dst/tree"; mkdir -p "$WORK/dst/tree"
  t=$(wall_time /dev/null "${ZC[@]}" copy "sb:$WORK/src/tree" "$WORK/dst/tree")
  diff -r -q "$WORK/src/tree" "$WORK/dst/tree" >/dev/null || { echo "zorvex tree: the copy differs" >&2; exit 1; }
  faster "$t" "$best_zt" && best_zt=$t; zt=$t
  rm -rf "$WORK/dst/tree"
  t=$(echo "get -r $WORK/src/tree $WORK/dst/tree" | wall_time /dev/null "${SFTP[@]}")
  diff -r -q "$WORK/src/tree" "$WORK/dst/tree" >/dev/null || { echo "sftp get -r: the copy differs" >&2; exit 1; }
  faster "$t" "$best_st" && best_st=$t; st=$t
  rm -rf "$WORK/dst/tree"
  echo "round $round: read zorvex $zr s (verified $zrv s) sftp $sr s; write zorvex $zw s (--ignore-checksum $zwi s) sftp $sw s; tree zorvex $zt s sftp $st s"
done

awk -v s="$SIZE_MIB" -v n="$NFILES" -v c="$CIPHER" -v zr="$best_zr" -v zrv="$best_zrv" -v sr="$best_sr" -v zw="$best_zw" -v zwi="$best_zwi" \
  -v sw="$best_sw" -v zt="$best_zt" -v st="$best_st" 'BEGIN {
  printf "cipher %s, best of each:\n", c
  printf "read %d MiB:   zorvex %.0f MiB/s (--ignore-checksum), %.0f MiB/s (verified by the server'"'"'s md5sum), sftp get %.0f MiB/s, ratio %.2f\n", s, s / zr, s / zrv, s / sr, sr / zr
  printf "write %d MiB:  zorvex %.0f MiB/s (verified), %.0f MiB/s (--ignore-checksum), sftp put %.0f MiB/s, ratios %.2f %.2f\n", s, s / zw, s / zwi, s / sw, sw / zw, sw / zwi
  printf "tree %d files: zorvex %.2f s (MD5 checked), sftp get -r %.2f s, ratio %.2f\n", n, zt, st, zt / st
  exit !(sr / zr >= 0.8 && zt <= st)
}'
