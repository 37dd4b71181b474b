#!/usr/bin/env bash
# The azureblob remote against curl, both talking to the storage emulator (azurite, installed by
# `bash scripts/deps.sh --bench`) on 127.0.0.1 and a free port, in the same run:
#   - an upload of SIZE_MB (256) MiB: `zorvex copyto` below upload_cutoff (one Put Blob) and with
#     the cutoff lowered (parallel Put Block under --transfers 4, with its peak memory), against
#     `curl -T` of a Put Blob to a container SAS URL signed here;
#   - a download: `zorvex cat` against curl GET of the same blob;
#   - `zorvex lsf -R` of BLOBS (10000) blobs against curl fetching the same List Blobs pages.
# The best of ROUNDS (3) rounds counts. Prints rates, times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MB=${SIZE_MB:-256}
BLOBS=${BLOBS:-10000}
ROUNDS=${ROUNDS:-3}
NPM_DIR="${ZORVEX_NPM_DIR:-$HOME/.cache/zorvex-npm}"
AZ="$NPM_DIR/node_modules/.bin/azurite-blob"
[ -x "$AZ" ] || { echo "the storage emulator is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-azure-XXXXXX")
APID=""
cleanup() { [ -n "$APID" ] && kill "$APID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

PORT=$(free_port)
mkdir -p "$WORK/emulator"
"$AZ" --blobHost 127.0.0.1 --blobPort "$PORT" --location "$WORK/emulator" --disableTelemetry --silent >/dev/null 2>&1 &
APID=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
export ZORVEX_AZURE_EMULATOR_URL="http://127.0.0.1:$PORT/devstoreaccount1"
KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
printf '[az]\ntype = azureblob\nuse_emulator = true\n' >"$WORK/zorvex.conf"
ZARGS=(--config "$WORK/zorvex.conf")
"$Z" "${ZARGS[@]}" mkdir az:bench

# A container SAS for curl (the service's string to sign for version 2019-12-12).
EXP=2099-01-01T00:00:00Z
SIG=$(python3 - "$KEY" "$EXP" <<'PY'
import base64, hashlib, hmac, sys, urllib.parse
key, exp = base64.b64decode(sys.argv[1]), sys.argv[2]
sts = "racwdl\n\n" + exp + "\n/blob/devstoreaccount1/bench\n\n\n\n2019-12-12\nc\n\n\n\n\n\n"
print(urllib.parse.quote(base64.b64encode(hmac.new(key, sts.encode(), hashlib.sha256).digest()).decode(), safe=""))
PY
)
SAS="sv=2019-12-12&sr=c&sp=racwdl&se=$EXP&sig=$SIG"
BASE="http://127.0.0.1:$PORT/devstoreaccount1/bench"

head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
best_z="" best_zb="" best_c="" best_zg="" best_cg="" peak=""
for _ in $(seq "$ROUNDS"); do
  "$Z" "${ZARGS[@]}" deletefile az:bench/z.bin 2>/dev/null || true
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" copyto "$WORK/big.bin" az:bench/z.bin)
  faster "$t" "$best_z" && best_z=$t
  "$Z" "${ZARGS[@]}" deletefile az:bench/zb.bin 2>/dev/null || true
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$Z" "${ZARGS[@]}" --transfers 4 --azureblob-upload-cutoff 8M copyto "$WORK/big.bin" az:bench/zb.bin
  t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  faster "$t" "$best_zb" && { best_zb=$t; peak=$(cat "$WORK/rss"); }
  t=$(wall_time /dev/null curl -s -f -X PUT -H "x-ms-blob-type: BlockBlob" -H "x-ms-version: 2019-12-12" -T "$WORK/big.bin" "$BASE/c.bin?$SAS")
  faster "$t" "$best_c" && best_c=$t
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" cat az:bench/z.bin)
  faster "$t" "$best_zg" && best_zg=$t
  t=$(wall_time /dev/null curl -s -f -H "x-ms-version: 2019-12-12" "$BASE/z.bin?$SAS")
  faster "$t" "$best_cg" && best_cg=$t
done
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "upload ${SIZE_MB} MiB: zorvex $(rate "$best_z") MiB/s, curl Put Blob $(rate "$best_c") MiB/s, ratio $(ratio "$best_c" "$best_z") (goal >= 0.8); block upload --transfers 4: $(rate "$best_zb") MiB/s, peak memory $((peak / 1024)) MiB"
echo "download ${SIZE_MB} MiB: zorvex $(rate "$best_zg") MiB/s, curl $(rate "$best_cg") MiB/s, ratio $(ratio "$best_cg" "$best_zg") (goal >= 0.8)"

# Listing: BLOBS small blobs, then lsf -R against curl fetching the same pages (5000 a page).
mkdir -p "$WORK/many"
python3 - "$WORK/many" "$BLOBS" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    open(os.path.join(sys.argv[1], "f%06d" % i), "w").write("x")
PY
"$Z" "${ZARGS[@]}" --transfers 16 copy "$WORK/many" az:bench/many
curl_pages() {
  local marker="" out
  while :; do
    out=$(curl -s -f -H "x-ms-version: 2019-12-12" "$BASE?$SAS&restype=container&comp=list&include=metadata&prefix=many%2F&maxresults=5000${marker:+&marker=$marker}")
    marker=$(printf '%s' "$out" | sed -n 's:.*<NextMarker>\([^<]*\)</NextMarker>.*:\1:p')
    [ -z "$marker" ] && break
  done
}
best_zl="" best_cl=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time "$WORK/ls.txt" "$Z" "${ZARGS[@]}" lsf -R az:bench/many)
  faster "$t" "$best_zl" && best_zl=$t
  t=$(wall_time /dev/null curl_pages)
  faster "$t" "$best_cl" && best_cl=$t
done
echo "lsf -R of $(wc -l <"$WORK/ls.txt") blobs: zorvex ${best_zl}s, curl ${best_cl}s; ratio $(ratio "$best_zl" "$best_cl") (goal <= 1.5)"
