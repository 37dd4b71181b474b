#!/usr/bin/env bash
# Builds the encrypted-format benchmark in an optimised tree, runs it (three repetitions, medians),
# and prints the throughput of encrypting and decrypting a 1 GiB stream over libsodium's raw
# secretbox on 64 KiB blocks, measured in the same run. Fails when a ratio is below 70%.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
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
}'
