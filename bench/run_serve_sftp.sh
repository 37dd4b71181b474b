#!/usr/bin/env bash
# `zorvex serve sftp` over a local directory against OpenSSH's sshd (internal-sftp, its own config
# and host key in a temporary directory) in the same run, both on 127.0.0.1 and free ports, with
# the same cipher on both sides, both stopped by their pids:
#   1. sftp get of one BIG_MIB (4096) MiB file, MiB/s, per cipher in CIPHERS (goal: zorvex at least
#      70% of sshd); zorvex with --no-checksum, and from a second zorvex server whose reads are
#      checked (the default; goal 80% of sshd, min and median of the rounds shown);
#   2. sftp put of that file, MiB/s (reported against sshd);
#   3. sftp get -r of a tree of 20,000 files (200 directories of 100), files per second (goal: at
#      least 70% of sshd).
# Each measurement is taken ROUNDS (2) times alternating between the servers; the best counts.
# CASES ("get put tree") chooses the measurements.
# Prints the figures against the goals; exits 1 when a goal is missed and STRICT=1.
# ZORVEX=path uses a built program instead of building one. Needs openssh-server and
# openssh-client (`bash scripts/deps.sh --bench`).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-2}
BIG_MIB=${BIG_MIB:-4096}
CIPHERS=${CIPHERS:-chacha20-poly1305@openssh.com aes256-gcm@openssh.com}
SSHD=${SSHD:-/usr/sbin/sshd}
CASES=${CASES:-get put tree}
has_case() { [[ " $CASES " == *" $1 "* ]]; }

for tool in "$SSHD" sftp ssh-keygen python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-sftp-XXXXXX")
SPID="" ZPID="" ZCPID=""
cleanup() {
  for p in $SPID $ZPID $ZCPID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

# up/ exists before the servers start: zorvex's VFS caches directory listings.
mkdir -p "$WORK/src/tree" "$WORK/src/up" "$WORK/dst" "$WORK/ssh"
python3 - "$WORK/src/big.bin" "$BIG_MIB" <<'PY'
import random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
PY
make_small_files "$WORK/src/tree"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host"
cp "$WORK/ssh/client.pub" "$WORK/ssh/authorized_keys"
chmod 700 "$WORK" "$WORK/ssh"
# sshd refuses to start without its privilege-separation directory.
[ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd

SPORT=$(free_port)
cat >"$WORK/ssh/sshd_config" <<CONF
Port $SPORT
ListenAddress 127.0.0.1
HostKey $WORK/ssh/host
PidFile $WORK/ssh/sshd.pid
AuthorizedKeysFile $WORK/ssh/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Subsystem sftp internal-sftp
CONF
"$SSHD" -D -e -f "$WORK/ssh/sshd_config" 2>"$WORK/sshd.log" &
SPID=$!

ZPORT=$(free_port)
"$Z" serve sftp "$WORK/src" --addr "127.0.0.1:$ZPORT" --authorized-keys "$WORK/ssh/authorized_keys" \
  --key "$WORK/ssh/host" --no-checksum 2>"$WORK/zorvex.log" &
ZPID=$!
ZCPORT=$(free_port)
"$Z" serve sftp "$WORK/src" --addr "127.0.0.1:$ZCPORT" --authorized-keys "$WORK/ssh/authorized_keys" \
  --key "$WORK/ssh/host" 2>"$WORK/zorvex-checked.log" &
ZCPID=$!
sleep 2

# client PORT CIPHER: the sftp command line for that server and cipher.
client() {
  echo sftp -q -P "$1" -c "$2" -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile="$WORK/ssh/client"
}
# run PORT CIPHER BATCH: wall time of one batch.
run() {
  local cmd
  cmd=$(client "$1" "$2")
  printf '%s\n' "$3" >"$WORK/batch"
  wall_time /dev/null $cmd -b "$WORK/batch" "$(id -un)@127.0.0.1" </dev/null
}
best() {  # best PORT CIPHER BATCH
  local b="" t
  for _ in $(seq "$ROUNDS"); do
    rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"
    t=$(run "$@")
    if faster "$t" "$b"; then b=$t; fi
  done
  echo "$b"
}
# The servers' paths: sshd sees the absolute path, zorvex its root.
fail=0
check() {  # check NAME ZVALUE SVALUE (higher is better)
  local pct
  pct=$(awk -v z="$2" -v s="$3" 'BEGIN { printf "%.0f", 100 * z / s }')
  printf '%-48s zorvex %10s  sshd %10s  (%s%%)\n' "$1" "$2" "$3" "$pct"
  if [ "${4:-}" = goal ] && [ "$pct" -lt 70 ]; then fail=1; fi
}
# minmed TIMES...: "min X median Y" of the times.
minmed() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "min %s median %s", v[1], v[int((NR + 1) / 2)] }'; }
for c in $CIPHERS; do
  if has_case get; then
    zt=$(best "$ZPORT" "$c" "get /big.bin $WORK/dst/big.bin")
    st=$(best "$SPORT" "$c" "get $WORK/src/big.bin $WORK/dst/big.bin")
    check "get ${BIG_MIB} MiB, $c, MiB/s" "$(awk -v t="$zt" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')" \
      "$(awk -v t="$st" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')" goal
    # The checked server against sshd, round by round.
    zs=() ss=()
    for _ in $(seq "$ROUNDS"); do
      rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"
      ss+=("$(run "$SPORT" "$c" "get $WORK/src/big.bin $WORK/dst/big.bin")")
      rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"
      zs+=("$(run "$ZCPORT" "$c" "get /big.bin $WORK/dst/big.bin")")
      cmp -s "$WORK/src/big.bin" "$WORK/dst/big.bin" || { echo "the checked get differs" >&2; exit 1; }
    done
    zm=$(minmed "${zs[@]}") sm=$(minmed "${ss[@]}")
    check "get ${BIG_MIB} MiB checked, $c, MiB/s" \
      "$(awk -v t="$(awk '{ print $2 }' <<<"$zm")" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')" \
      "$(awk -v t="$(awk '{ print $2 }' <<<"$sm")" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')"
    printf '%-48s seconds: zorvex %s; sshd %s; rate ratio of mins %s, of medians %s (goal 0.80)\n' "" "$zm" "$sm" \
      "$(paste <(echo "$sm") <(echo "$zm") | awk '{ printf "%.2f", $2 / $6 }')" \
      "$(paste <(echo "$sm") <(echo "$zm") | awk '{ printf "%.2f", $4 / $8 }')"
  fi
  has_case put || continue
  zt=$(best "$ZPORT" "$c" "put $WORK/src/big.bin /up/z.bin")
  st=$(best "$SPORT" "$c" "put $WORK/src/big.bin $WORK/src/up/s.bin")
  rm -f "$WORK/src/up/"*
  check "put ${BIG_MIB} MiB, $c, MiB/s" "$(awk -v t="$zt" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')" \
    "$(awk -v t="$st" -v m="$BIG_MIB" 'BEGIN{printf "%.0f", m/t}')"
done
c=${CIPHERS%% *}
has_case tree || { if [ "$fail" = 1 ] && [ "${STRICT:-0}" = 1 ]; then exit 1; fi; exit 0; }
zt=$(best "$ZPORT" "$c" "get -r /tree $WORK/dst/tree")
st=$(best "$SPORT" "$c" "get -r $WORK/src/tree $WORK/dst/tree")
check "get -r 20000 files, $c, files/s" "$(awk -v t="$zt" 'BEGIN{printf "%.0f", 20000/t}')" \
  "$(awk -v t="$st" 'BEGIN{printf "%.0f", 20000/t}')" goal
if [ "$fail" = 1 ] && [ "${STRICT:-0}" = 1 ]; then exit 1; fi
