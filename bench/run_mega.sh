#!/usr/bin/env bash
# The mega backend over the program's own service client on the wire stand-in of the service, in
# one process (zorvex_bench_mega_wire): 1 GiB (SIZE_MB) up and down against curl moving the same
# bytes in the same chunks from and to the stand-in, and the sign-in's fetch and decryption of a
# tree of NODES (100000) nodes against the stand-in's time to build that answer; best of ROUNDS
# (3), with the pacer's spacing at 0. Then the transfers once more, one round, at the remote's own
# 10 ms spacing (reported only: it caps one stream near 100 chunks a second). Fails when a
# transfer is below MIN_RATIO (0.8) of curl's rate or the tree takes the client more than
# MAX_TREE (2) times the stand-in's time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
MIN_RATIO=${MIN_RATIO:-0.8}
MAX_TREE=${MAX_TREE:-2}
bench_build zorvex_bench_mega_wire
B="$(pwd)/$BUILD_DIR/bench/zorvex_bench_mega_wire"

OUT=$(mktemp "${TMPDIR:-/tmp}/zorvex-bench-mega-XXXXXX")
trap 'rm -f "$OUT"' EXIT
MIN_SLEEP_MS=0 "$B" | tee "$OUT"
echo "at the pacer's default spacing:"
MIN_SLEEP_MS=10 PARTS=transfer ROUNDS=1 "$B"

awk -v min="$MIN_RATIO" -v max="$MAX_TREE" '
  /^(upload|download) / { for (i = 1; i < NF; i++) if ($i == "ratio") { r = $(i + 1) + 0 }
                          if (r < min) { print $1 " below " min " of curl"; bad = 1 } }
  /^tree / { for (i = 1; i < NF; i++) if ($i == "client/stand-in") { r = $(i + 1) + 0 }
             if (r > max) { print "tree above " max " times the stand-in"; bad = 1 } }
  END { exit bad }' "$OUT"
