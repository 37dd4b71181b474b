#!/usr/bin/env bash
# The cache store's chunk writes (bench/cache_store_bench.cpp): AddChunk with 10 and with 10,000
# timestamp records (at most 2x), and a 5 MiB AddChunk, commit included, against a plain write(2)
# of the same bytes (at least 80%). Settings (environment): BUILD_DIR (build-bench), JOBS, WORK (a
# fresh directory under TMPDIR, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-cache-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT
bench_build zorvex_bench_cache_store
"${BUILD_DIR:-build-bench}/bench/zorvex_bench_cache_store" "$WORK"
