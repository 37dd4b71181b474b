#!/usr/bin/env bash
# The qingstor backend against curl, both talking to the QingStor stand-in
# (bench/qingstor_standin_server.cpp, reached as the HTTP proxy of an "http" endpoint) in the same
# run:
#   - a SIZE (1024M) multipart upload: `zorvex copyto` with --qingstor-chunk-size 16M and
#     --qingstor-upload-concurrency 4, against curl PUTting the same parts four at a time
#     (signed by the python3 helper below), with the initiation and completion;
#   - `zorvex lsf -R` of NAMES (100000) keys: its time against curl fetching the same pages
#     (1000 keys each) one after another.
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
bench_build zorvex zorvex_bench_qingstor_standin
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-qingstor-XXXXXX")
SPID=""
cleanup() { [ -n "$SPID" ] && kill "$SPID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

mkfifo "$WORK/out"
"$BUILD_DIR/bench/zorvex_bench_qingstor_standin" "$NAMES" >"$WORK/out" &
SPID=$!
read -r PROXY AK SK <"$WORK/out"
export HTTP_PROXY="$PROXY" NO_PROXY=""
cat >"$WORK/zorvex.conf" <<CONF
[store]
type = qingstor
access_key_id = $AK
secret_access_key = $SK
endpoint = http://qingstor.bench
CONF
ZARGS=(--config "$WORK/zorvex.conf")
head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
split -b 16M -d -a 4 "$WORK/big.bin" "$WORK/part."

# sign METHOD PATH QUERY [CONTENT_TYPE]: the headers of a signed request, one per line.
sign() {
  python3 - "$AK" "$SK" "$@" <<'PY'
import base64, hmac, hashlib, sys, email.utils
ak, sk, method, path, query = sys.argv[1:6]
ctype = sys.argv[6] if len(sys.argv) > 6 else ""
date = email.utils.formatdate(usegmt=True)
sub = sorted(p for p in query.split("&") if p and p.split("=")[0] in ("uploads", "upload_id", "part_number"))
res = path + ("?" + "&".join(sub) if sub else "")
text = "\n".join([method, "", ctype, "", "x-qs-date:" + date, res])
sig = base64.b64encode(hmac.new(sk.encode(), text.encode(), hashlib.sha256).digest()).decode()
print("X-QS-Date: " + date)
print("Authorization: QS %s:%s" % (ak, sig))
if ctype:
    print("Content-Type: " + ctype)
PY
}
H="http://pek3a.qingstor.bench:80"
curl_put() {
  local id parts n body
  mapfile -t hs < <(sign POST /bench/c.bin uploads application/octet-stream)
  id=$(curl -s -x "$PROXY" -X POST "${hs[@]/#/-H}" "$H/bench/c.bin?uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["upload_id"])')
  parts=("$WORK"/part.*)
  n=0
  for p in "${parts[@]}"; do
    mapfile -t hs < <(sign PUT /bench/c.bin "part_number=$n&upload_id=$id")
    curl -s -x "$PROXY" -o /dev/null -X PUT "${hs[@]/#/-H}" --data-binary @"$p" "$H/bench/c.bin?part_number=$n&upload_id=$id" &
    n=$((n + 1))
    if (( n % 4 == 0 )); then wait; fi
  done
  wait
  body=$(python3 -c "import json; print(json.dumps({'object_parts': [{'part_number': i} for i in range($n)]}))")
  mapfile -t hs < <(sign POST /bench/c.bin "upload_id=$id" application/json)
  curl -s -x "$PROXY" -o /dev/null -X POST "${hs[@]/#/-H}" -H "ETag: \"$(md5sum "$WORK/big.bin" | cut -d' ' -f1)\"" \
    --data-binary "$body" "$H/bench/c.bin?upload_id=$id"
}

best_z_put="" best_c_put=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$Z" "${ZARGS[@]}" copyto --qingstor-chunk-size 16M --qingstor-upload-concurrency 4 \
    "$WORK/big.bin" store:bench/z.bin)
  faster "$t" "$best_z_put" && best_z_put=$t
  t=$(wall_time /dev/null curl_put)
  faster "$t" "$best_c_put" && best_c_put=$t
  "$Z" "${ZARGS[@]}" deletefile store:bench/z.bin  # each round uploads a new object
done
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f", s / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "upload ${SIZE_MB} MiB in 16M parts, 4 at a time: zorvex $(rate "$best_z_put") MiB/s, curl $(rate "$best_c_put") MiB/s; ratio $(ratio "$best_c_put" "$best_z_put") (goal >= 0.8)"

pages=$(( (NAMES + 999) / 1000 ))
# The page requests are signed beforehand, so that curl's time is the requests' alone.
sign_pages() {
  local marker="" q
  : >"$WORK/pages"
  for p in $(seq 0 $((pages - 1))); do
    q="limit=1000&prefix=flat/${marker:+&marker=$marker}"
    mapfile -t hs < <(sign GET /bench "$q")
    printf '%s\t%s\t%s\n' "$q" "${hs[0]}" "${hs[1]}" >>"$WORK/pages"
    marker=$(printf 'flat/n%06d' $(((p + 1) * 1000 - 1)))
  done
}
curl_pages() {
  while IFS=$'\t' read -r q h1 h2; do
    curl -s -x "$PROXY" -o /dev/null -H "$h1" -H "$h2" "$H/bench?$q"
  done <"$WORK/pages"
}
best_z_ls="" best_c_ls=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time "$WORK/ls.txt" "$Z" "${ZARGS[@]}" lsf -R store:bench/flat)
  faster "$t" "$best_z_ls" && best_z_ls=$t
  sign_pages
  t=$(wall_time /dev/null curl_pages)
  faster "$t" "$best_c_ls" && best_c_ls=$t
done
echo "lsf -R of $(wc -l <"$WORK/ls.txt") keys: zorvex ${best_z_ls}s, curl ${pages} pages ${best_c_ls}s; ratio $(ratio "$best_z_ls" "$best_c_ls") (goal <= 1.5)"
