#!/usr/bin/env bash
# The google cloud storage backend against curl, both talking to the Cloud Storage stand-in
# (bench/gcs_standin_server.cpp) in the same run:
#   - a SIZE (1024M) upload: `zorvex copyto` of a local file (a resumable session of 16 MiB
#     chunks) against curl sending the file (streamed, -T) as one chunk of a session;
#   - a download: `zorvex cat` against curl GET of the same object's media;
#   - `zorvex lsf -R` of NAMES (100000) names: its time against curl fetching the same pages
#     (1000 names each) one after another.
# The best of ROUNDS (3) rounds counts. Prints rates, times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MB=${SIZE_MB:-1024}
NAMES=${NAMES:-100000}
ROUNDS=${ROUNDS:-3}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
bench_build zorvex zorvex_bench_gcs_standin
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-gcs-XXXXXX")
SPID=""
cleanup() { [ -n "$SPID" ] && kill "$SPID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

mkfifo "$WORK/out"
"$BUILD_DIR/bench/zorvex_bench_gcs_standin" "$WORK/key.json" "$NAMES" >"$WORK/out" &
SPID=$!
read -r URL CA PROJECT TOKEN KEYFILE <"$WORK/out"
cat >"$WORK/zorvex.conf" <<CONF
[store]
type = google cloud storage
project_number = $PROJECT
service_account_file = $KEYFILE
CONF
export ZORVEX_TEST_GCS_HOST="$URL"
ZARGS=(--config "$WORK/zorvex.conf" --ca-cert "$CA")
head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
SIZE=$(stat -c %s "$WORK/big.bin")
AUTH=(-H "Authorization: Bearer $TOKEN")

curl_put() {
  local loc
  loc=$(curl -s -D - -o /dev/null --cacert "$CA" "${AUTH[@]}" -H "Content-Type: application/json" \
    -d '{"name":"c.bin"}' "$URL/upload/storage/v1/b/bench/o?uploadType=resumable&name=c.bin" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "location" { print $2 }')
  # -T streams the file (as zorvex does); --data-binary would load it into memory, which curl
  # refuses above 256 MiB ("out of memory").
  curl -s -o /dev/null --cacert "$CA" "${AUTH[@]}" -H "Content-Range: bytes 0-$((SIZE - 1))/$SIZE" \
    -T "$WORK/big.bin" "$loc"
}

best_z_put="" best_c_put="" best_z_get="" best_c_get=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" copyto "$WORK/big.bin" store:bench/z.bin)
  faster "$t" "$best_z_put" && best_z_put=$t
  t=$(wall_time /dev/null curl_put)
  faster "$t" "$best_c_put" && best_c_put=$t
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" cat store:bench/z.bin)
  faster "$t" "$best_z_get" && best_z_get=$t
  t=$(wall_time /dev/null curl -s --cacert "$CA" "${AUTH[@]}" "$URL/download/storage/v1/b/bench/o/z.bin?alt=media")
  faster "$t" "$best_c_get" && best_c_get=$t
  "$Z" "${ZARGS[@]}" deletefile store:bench/z.bin  # each round uploads a new object
done
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "upload ${SIZE_MB} MiB: zorvex copyto $(rate "$best_z_put") MiB/s, curl $(rate "$best_c_put") MiB/s; ratio $(ratio "$best_c_put" "$best_z_put") (goal >= 0.8)"
echo "download ${SIZE_MB} MiB: zorvex cat $(rate "$best_z_get") MiB/s, curl $(rate "$best_c_get") MiB/s; ratio $(ratio "$best_c_get" "$best_z_get") (goal >= 0.8)"

# Listing: zorvex against curl fetching the same pages (the page tokens computed beforehand).
pages=$(( (NAMES + 999) / 1000 ))
python3 - "$pages" >"$WORK/tokens" <<'PY'
import base64, sys
print("")
for p in range(1, int(sys.argv[1])):
    print(base64.urlsafe_b64encode(("k:flat/n%06d" % (p * 1000 - 1)).encode()).decode().rstrip("="))
PY
curl_pages() {
  while read -r tok; do
    curl -s --cacert "$CA" "${AUTH[@]}" \
      "$URL/storage/v1/b/bench/o?prefix=flat/&maxResults=1000${tok:+&pageToken=$tok}" >/dev/null
  done <"$WORK/tokens"
}
best_z_ls="" best_c_ls=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time "$WORK/ls.txt" "$Z" "${ZARGS[@]}" lsf -R store:bench/flat)
  faster "$t" "$best_z_ls" && best_z_ls=$t
  t=$(wall_time /dev/null curl_pages)
  faster "$t" "$best_c_ls" && best_c_ls=$t
done
echo "lsf -R of $(wc -l <"$WORK/ls.txt") names: zorvex ${best_z_ls}s, curl ${pages} pages ${best_c_ls}s; ratio $(ratio "$best_z_ls" "$best_c_ls") (goal <= 1.5)"
