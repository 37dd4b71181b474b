#!/usr/bin/env bash
# Two parts (PARTS="cipher copy" by default; name one to run only that):
#
# cipher: builds the encrypted-format benchmark in an optimised tree, runs it (three repetitions,
# medians), and prints the throughput of encrypting and decrypting a 1 GiB stream over libsodium's
# raw secretbox on 64 KiB blocks, measured in the same run. Fails when a ratio is below 70%.
#
# copy: `zorvex copy FILE crypt:` of one file (256 MiB of random bytes; SIZE_MIB sets another
# size) into a crypt remote over a local directory (its first hash kind MD5, so the upload is
# verified) against the plain verified `zorvex copy FILE DIR` of the same file, in alternating
# rounds (RUNS, 3) from the page cache; prints the best wall time of each and fails unless the
# encrypted copy takes at most 1.1 times the plain copy's time. The stored file is then read back
# through the remote and compared with the source (outside the timing).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
PARTS=${PARTS:-cipher copy}
status=0

if [[ " $PARTS " == *" copy "* ]]; then
  SIZE_MIB=${SIZE_MIB:-256}
  RUNS=${RUNS:-3}
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-crypt-copy-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
  mkdir -p "$WORK/config/zorvex" "$WORK/src" "$WORK/plain" "$WORK/stored"
  printf '[secret]\ntype = crypt\nremote = %s\npassword = %s\n' "$WORK/stored" "$("$Z" obscure bench-password)" \
    >"$WORK/config/zorvex/zorvex.conf"
  SRC="$WORK/src/big"
  head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$SRC"

  declare -A best
  # One copy into an emptied destination, from a page cache warmed just before (a copy advises the
  # kernel to drop what it read) with earlier runs' dirty pages written back.
  timed() {
    local name=$1 clean=$2
    shift 2
    rm -rf "${clean:?}"/*
    cat "$SRC" >/dev/null
    sync
    local t
    t=$(wall_time /dev/null "$@")
    printf '  %-28s %8.3f s\n' "$name" "$t"
    if faster "$t" "${best[$name]:-}"; then best[$name]=$t; fi
  }
  for round in $(seq 1 "$RUNS"); do
    echo "== copy of $SIZE_MIB MiB, round $round of $RUNS"
    timed "copy FILE DIR" "$WORK/plain" "$Z" copy "$SRC" "$WORK/plain"
    timed "copy FILE crypt:" "$WORK/stored" "$Z" copy "$SRC" secret:
  done
  "$Z" cat secret:big | cmp - "$SRC" || { echo "the encrypted copy does not read back as the source" >&2; exit 1; }
  [[ $(find "$WORK/stored" -type f | wc -l) -eq 1 ]] || { echo "the crypt remote holds not one file" >&2; exit 1; }

  awk -v bytes=$((SIZE_MIB * 1024 * 1024)) -v p="${best[copy FILE DIR]}" -v c="${best[copy FILE crypt:]}" 'BEGIN {
    mib = 1024 * 1024
    printf "%-28s %10s %10s\n", "best of each", "seconds", "MiB/s"
    printf "%-28s %10.3f %10.1f\n", "copy FILE DIR (verified)", p, bytes / p / mib
    printf "%-28s %10.3f %10.1f\n", "copy FILE crypt: (verified)", c, bytes / c / mib
    r = c / p
    printf "crypt / plain wall time: %.2fx (goal <= 1.1) %s\n", r, (r <= 1.1 ? "ok" : "MISSED")
    exit !(r <= 1.1)
  }' || status=1
fi

if [[ " $PARTS " != *" cipher "* ]]; then exit "$status"; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_BENCH=ON -DZORVEX_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" zorvex_bench_crypt >/dev/null

echo "== 1 GiB through the cipher's readers and through secretbox alone (takes about a minute)"
csv=$("$BUILD_DIR/bench/zorvex_bench_crypt" --benchmark_format=csv --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null)
rate() {  # median bytes per second of one benchmark
  printf '%s\n' "$csv" | awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.0f", $6 }'
}
seal=$(rate BM_RawSeal)
open=$(rate BM_RawOpen)
enc32=$(rate BM_Encrypt/32768)
enc1m=$(rate BM_Encrypt/1048576)
dec32=$(rate BM_Decrypt/32768)
dec1m=$(rate BM_Decrypt/1048576)

awk -v seal="$seal" -v open="$open" -v e32="$enc32" -v e1m="$enc1m" -v d32="$dec32" -v d1m="$dec1m" 'BEGIN {
  mb = 1e6
  printf "%-24s %12s %14s %8s\n", "stream", "ours MB/s", "secretbox MB/s", "ratio"
  printf "%-24s %12.1f %14.1f %7.1f%%\n", "encrypt, 32 KiB reads", e32 / mb, seal / mb, 100 * e32 / seal
  printf "%-24s %12.1f %14.1f %7.1f%%\n", "encrypt, 1 MiB reads", e1m / mb, seal / mb, 100 * e1m / seal
  printf "%-24s %12.1f %14.1f %7.1f%%\n", "decrypt, 32 KiB reads", d32 / mb, open / mb, 100 * d32 / open
  printf "%-24s %12.1f %14.1f %7.1f%%\n", "decrypt, 1 MiB reads", d1m / mb, open / mb, 100 * d1m / open
  ok = (e32 >= 0.7 * seal && e1m >= 0.7 * seal && d32 >= 0.7 * open && d1m >= 0.7 * open)
  print (ok ? "encrypting and decrypting reach 70% of secretbox" : "BELOW 70% of secretbox")
  exit !ok
}' || status=1
exit "$status"
