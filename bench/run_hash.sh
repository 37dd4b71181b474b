#!/usr/bin/env bash
# Builds the hash benchmark in an optimised tree, runs it, runs `openssl speed` for MD5 and SHA-1,
# and prints our throughput over OpenSSL's 16 KiB figure for each.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_BENCH=ON -DZORVEX_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" zorvex_bench_hash >/dev/null

echo "== multi-hasher, 64 MiB in 16 KiB writes"
csv=$("$BUILD_DIR/bench/zorvex_bench_hash" --benchmark_format=csv 2>/dev/null)
ours() {  # bytes per second of one benchmark
  printf '%s\n' "$csv" | awk -F, -v name="\"BM_MultiHasher/$1\"" '$1 == name { printf "%.0f", $6 }'
}
md5=$(ours MD5)
sha1=$(ours SHA1)
both=$(ours MD5_SHA1)

# openssl speed prints rates in 1000s of bytes per second; the last column is 16384-byte blocks.
openssl_16k() {
  openssl speed -evp "$1" 2>/dev/null | awk -v alg="$1" '$1 == alg { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 }'
}
echo "== openssl speed -evp md5 / sha1 (takes about 40 s)"
ossl_md5=$(openssl_16k md5)
ossl_sha1=$(openssl_16k sha1)

awk -v m="$md5" -v s="$sha1" -v b="$both" -v om="$ossl_md5" -v os="$ossl_sha1" 'BEGIN {
  mb = 1e6
  printf "%-10s %14s %16s %8s\n", "hash", "ours MB/s", "openssl MB/s", "ratio"
  printf "%-10s %14.1f %16.1f %7.1f%%\n", "MD5", m / mb, om / mb, 100 * m / om
  printf "%-10s %14.1f %16.1f %7.1f%%\n", "SHA-1", s / mb, os / mb, 100 * s / os
  # Both in one pass: compared with hashing the data once with each, back to back.
  ob = 1 / (1 / om + 1 / os)
  printf "%-10s %14.1f %16.1f %7.1f%%\n", "MD5+SHA-1", b / mb, ob / mb, 100 * b / ob
  ok = (m >= 0.9 * om && s >= 0.9 * os)
  print (ok ? "MD5 and SHA-1 reach 90% of openssl speed" : "BELOW 90% of openssl speed")
  exit !ok
}'
