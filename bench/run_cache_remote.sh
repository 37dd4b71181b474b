#!/usr/bin/env bash
# The cache remote over a local directory (bench/cache_remote_bench.cpp): warm and cold listings of
# a 10,000-file directory against the local backend's listing (at most 2x and 3x), and a 1 GiB Put
# through the cache against one straight to the directory (at least 90%; with `writes` the ratio
# is reported). Settings (environment): BUILD_DIR (build-bench), JOBS, PUT_MIB (1024), WORK (a
# fresh directory under TMPDIR, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-cacheremote-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT
bench_build zorvex_bench_cache_remote
"${BUILD_DIR:-build-bench}/bench/zorvex_bench_cache_remote" "$WORK" "${PUT_MIB:-1024}"
