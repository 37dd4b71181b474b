#!/usr/bin/env bash
# The swift remote against the store's own command-line client (python3-swiftclient), both on a
# one-node store with four proxy workers (bench/lib_swift.sh) started in the same run:
#   - the 20,000-file tree of make_small_files: `zorvex copy --transfers 4` against
#     `swift upload --object-threads 4`;
#   - a file of SIZE_MB (1024) MiB: `zorvex copyto --swift-chunk-size 100M` against
#     `swift upload --segment-size 100M`;
#   - a re-sync of the tree with nothing changed: the HEAD requests counted (from --dump headers)
#     with --checksum (the listing's MD5 is enough: none expected) and with the default
#     modification-time comparison (the time lives in object metadata: one HEAD per object).
# The best of ROUNDS (1) rounds counts. Prints times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
. bench/lib_swift.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-1}
command -v swift >/dev/null || { echo "the swift client is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-swift-XXXXXX")
cleanup() { swift_bench_stop || true; rm -rf "$WORK"; }
trap cleanup EXIT
swift_bench_start "$WORK/node" 4

printf '[sw]\ntype = swift\nuser = %s\nkey = %s\nauth = %s\n' "$SWIFT_USER" "$SWIFT_KEY" "$SWIFT_AUTH_URL" \
  >"$WORK/zorvex.conf"
ZARGS=(--config "$WORK/zorvex.conf")

make_small_files "$WORK/tree" 100
files=$(find "$WORK/tree" -type f | wc -l)
best_zt="" best_ct=""
for r in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" --transfers 4 copy "$WORK/tree" "sw:ztree$r")
  faster "$t" "$best_zt" && best_zt=$t
  t=$(cd "$WORK/tree" && wall_time /dev/null swift_cli upload --object-threads 4 "ctree$r" .)
  faster "$t" "$best_ct" && best_ct=$t
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "tree of $files files: zorvex ${best_zt}s, swift upload --object-threads 4 ${best_ct}s; ratio $(ratio "$best_zt" "$best_ct") (goal <= 1)"

head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
best_zb="" best_cb=""
for r in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" --swift-chunk-size 100M copyto "$WORK/big.bin" "sw:zbig$r/big.bin")
  faster "$t" "$best_zb" && best_zb=$t
  t=$(cd "$WORK" && wall_time /dev/null swift_cli upload --segment-size 100M "cbig$r" big.bin)
  faster "$t" "$best_cb" && best_cb=$t
done
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }
echo "${SIZE_MB} MiB in 100M segments: zorvex ${best_zb}s ($(rate "$best_zb") MiB/s), swift upload --segment-size 100M ${best_cb}s ($(rate "$best_cb") MiB/s); ratio $(ratio "$best_zb" "$best_cb") (goal <= 1)"
"$Z" "${ZARGS[@]}" check "$WORK/big.bin" "sw:zbig1" --include big.bin >/dev/null 2>&1 || true

count_heads() { grep -cE '(^|: )HEAD /' "$1" || true; }
t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" --checksum -vv --dump headers --log-file "$WORK/resync-sum.log" sync "$WORK/tree" sw:ztree1)
echo "re-sync with --checksum, nothing changed: ${t}s, $(count_heads "$WORK/resync-sum.log") HEAD requests for $files objects (goal: 0)"
t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" -vv --dump headers --log-file "$WORK/resync-time.log" sync "$WORK/tree" sw:ztree1)
echo "re-sync by modification time, nothing changed: ${t}s, $(count_heads "$WORK/resync-time.log") HEAD requests (the time is object metadata)"
