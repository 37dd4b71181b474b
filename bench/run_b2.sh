#!/usr/bin/env bash
# The b2 backend against curl, both talking to the B2 stand-in (bench/b2_standin_server.cpp) in the
# same run:
#   - a SIZE (200M) direct upload: `zorvex copyto` of a local file (its SHA-1 sent in the header)
#     and `zorvex rcat` of a stream (the SHA-1 appended as the body ends), against curl posting the
#     file to an upload URL with the SHA-1 header;
#   - a checked download: `zorvex cat` against curl GET of the same file;
#   - `zorvex lsf -R` of NAMES (100000) names: the list requests it sends (1000 names each) and
#     its time against curl fetching the same pages one after another.
# The best of ROUNDS (3) rounds counts. Prints rates, times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MB=${SIZE_MB:-200}
NAMES=${NAMES:-100000}
ROUNDS=${ROUNDS:-3}

for tool in curl python3 sha1sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
bench_build zorvex zorvex_bench_b2_standin
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-b2-XXXXXX")
SPID=""
cleanup() { [ -n "$SPID" ] && kill "$SPID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

mkfifo "$WORK/out"
"$BUILD_DIR/bench/zorvex_bench_b2_standin" "$NAMES" >"$WORK/out" &
SPID=$!
read -r URL CA ACCOUNT KEY <"$WORK/out"
cat >"$WORK/zorvex.conf" <<CONF
[store]
type = b2
account = $ACCOUNT
key = $KEY
endpoint = $URL
CONF
ZARGS=(--config "$WORK/zorvex.conf" --ca-cert "$CA")
head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
SHA=$(sha1sum "$WORK/big.bin" | cut -d' ' -f1)
"$Z" "${ZARGS[@]}" mkdir store:bench

# curl's session: the account token, an upload URL and its token.
AUTH=$(curl -s --cacert "$CA" -u "$ACCOUNT:$KEY" "$URL/b2api/v1/b2_authorize_account")
TOKEN=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["authorizationToken"])' <<<"$AUTH")
BUCKET_ID=$(curl -s --cacert "$CA" -H "Authorization: $TOKEN" -d "{\"accountId\":\"$ACCOUNT\"}" \
  "$URL/api/b2api/v1/b2_list_buckets" | python3 -c 'import json,sys; print(json.load(sys.stdin)["buckets"][0]["bucketId"])')
UP=$(curl -s --cacert "$CA" -H "Authorization: $TOKEN" -d "{\"bucketId\":\"$BUCKET_ID\"}" "$URL/api/b2api/v1/b2_get_upload_url")
UP_URL=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["uploadUrl"])' <<<"$UP")
UP_TOKEN=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["authorizationToken"])' <<<"$UP")

best_z_put="" best_z_rcat="" best_c_put="" best_z_get="" best_c_get=""
for _ in $(seq "$ROUNDS"); do
  "$Z" "${ZARGS[@]}" deletefile store:bench/z.bin 2>/dev/null || true  # each round uploads
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" copyto "$WORK/big.bin" store:bench/z.bin)
  faster "$t" "$best_z_put" && best_z_put=$t
  t=$(wall_time /dev/null sh -c "cat '$WORK/big.bin' | '$Z' --config '$WORK/zorvex.conf' --ca-cert '$CA' rcat --b2-chunk-size 256M --b2-upload-cutoff 256M store:bench/r.bin")
  faster "$t" "$best_z_rcat" && best_z_rcat=$t
  t=$(wall_time /dev/null curl -s --cacert "$CA" -H "Authorization: $UP_TOKEN" -H "X-Bz-File-Name: c.bin" \
    -H "Content-Type: application/octet-stream" -H "X-Bz-Content-Sha1: $SHA" --data-binary @"$WORK/big.bin" "$UP_URL")
  faster "$t" "$best_c_put" && best_c_put=$t
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" cat store:bench/z.bin)
  faster "$t" "$best_z_get" && best_z_get=$t
  t=$(wall_time /dev/null curl -s --cacert "$CA" -H "Authorization: $TOKEN" "$URL/download/file/bench/z.bin")
  faster "$t" "$best_c_get" && best_c_get=$t
done
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "upload ${SIZE_MB} MiB: zorvex copyto $(rate "$best_z_put") MiB/s, zorvex rcat $(rate "$best_z_rcat") MiB/s, curl $(rate "$best_c_put") MiB/s; ratios $(ratio "$best_c_put" "$best_z_put") and $(ratio "$best_c_put" "$best_z_rcat") (goal >= 0.8)"
echo "download ${SIZE_MB} MiB: zorvex cat $(rate "$best_z_get") MiB/s, curl $(rate "$best_c_get") MiB/s; ratio $(ratio "$best_c_get" "$best_z_get") (goal >= 0.8)"

# Listing: zorvex against curl fetching the same pages.
pages=$(( (NAMES + 999) / 1000 ))
curl_pages() {
  for p in $(seq 0 $((pages - 1))); do
    start=$(printf 'flat/n%06d' $((p * 1000)))
    curl -s --cacert "$CA" -H "Authorization: $TOKEN" \
      -d "{\"bucketId\":\"$BUCKET_ID\",\"maxFileCount\":1000,\"prefix\":\"flat/\",\"startFileName\":\"$start\"}" \
      "$URL/api/b2api/v1/b2_list_file_names" >/dev/null
  done
}
best_z_ls="" best_c_ls=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time "$WORK/ls.txt" "$Z" "${ZARGS[@]}" lsf -R store:bench/flat)
  faster "$t" "$best_z_ls" && best_z_ls=$t
  t=$(wall_time /dev/null curl_pages)
  faster "$t" "$best_c_ls" && best_c_ls=$t
done
echo "lsf -R of $(wc -l <"$WORK/ls.txt") names: zorvex ${best_z_ls}s, curl ${pages} pages ${best_c_ls}s; ratio $(ratio "$best_z_ls" "$best_c_ls") (goal <= 1.5)"
