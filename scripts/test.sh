#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-test/, and runs every test there. Then builds the tests of the concurrency-heavy packages
# with ThreadSanitizer in build-tsan/ and runs them. Fails when any test fails or TSan reports.
# ZORVEX_SKIP_TSAN=1 leaves the ThreadSanitizer step out; ZORVEX_ONLY_TSAN=1 runs only it.
# The builds show a progress line now and then; the tests run with a temporary folder of their
# own, and a test that leaves anything in it fails the run. At the end one summary line per step.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/deps.sh --test
python3 scripts/check_layers_test.py  # the layer check itself, on small trees of its own
python3 scripts/check_layers.py  # every include follows the layers of docs/ARCHITECTURE.md
# Not ZORVEX_…: the program reads every ZORVEX_<FLAG> variable as a flag (ZORVEX_PROGRESS is
# --progress), and the tests run it.
export ZXTEST_PROGRESS=1
summary="$(mktemp)"
export ZXTEST_SUMMARY="$summary"
status=0

# Runs ctest in build dir $1 with a TMPDIR of its own (the rest of the arguments go to ctest), then
# fails when anything is left in that folder.
run_tests() {
  local dir="$1" label="$2"
  shift 2
  local tmp
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/zorvex-tests-XXXXXX")"
  chmod 1777 "$tmp"  # as /tmp: peers that drop root's privileges make and use directories in it
  local rc=0
  (cd "$dir" && TMPDIR="$tmp" ctest --output-on-failure "$@") 2>&1 |
    python3 "$root/scripts/progress.py" tests "$label" "$root/$dir/ctest.log" || rc=$?
  # The swift node the tests share (fs/fstest/peer) outlives them by design: stopped here.
  for shared in "$tmp"/zorvex-swift-*; do
    [ -d "$shared" ] || continue
    [ -d "$shared/node" ] && bash "$root/fs/fstest/peer/swift_node.sh" stop "$shared/node" >/dev/null 2>&1 || true
    rm -rf "$shared"
  done
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "$label: the tests left these in their temporary folder:" >&2
    (cd "$tmp" && ls -A | head -n 20) >&2
    echo "$label: left in the temporary folder: $(ls -A "$tmp" | wc -l) entries" >>"$summary"
    [ "$rc" = 0 ] && rc=1
  fi
  rm -rf "$tmp"
  return "$rc"
}

finish() {
  echo "Summary:"
  cat "$summary"
  rm -f "$summary"
}
trap finish EXIT

if [ "${ZORVEX_ONLY_TSAN:-0}" != 1 ]; then
  start=$(date +%s)
  ZORVEX_BUILD_DIR=build-test ZORVEX_BUILD_TYPE=RelWithDebInfo ZORVEX_SANITIZE=ON ZORVEX_TESTS=ON \
    bash scripts/build.sh
  built=$(date +%s)
  run_tests build-test "main tests" -j"$(nproc)" --timeout 600 || status=$?
  end=$(date +%s)
  echo "main step: build $((built - start))s, run $((end - built))s" >>"$summary"
fi
[ "${ZORVEX_SKIP_TSAN:-0}" = 1 ] && exit $status

# The packages whose tests run under ThreadSanitizer: the ones that share state between threads.
tsan_tests=(
  zorvex_lib_concurrency_test
  zorvex_lib_httpserver_test
  zorvex_fs_asyncreader_test
  zorvex_fs_accounting_test
  zorvex_fs_operations_test
  zorvex_fs_sync_test
  zorvex_fs_march_test
  zorvex_fs_walk_test
  zorvex_fs_rc_test
  zorvex_fs_rc_jobs_test
  zorvex_backend_union_test
  zorvex_backend_cache_test
  zorvex_lib_ttlmap_test
  zorvex_backend_ftp_test
  zorvex_backend_swift_api_test
  zorvex_cmd_serve_sftp_test
  zorvex_lib_connlimit_test
  zorvex_backend_qingstor_test
  zorvex_vfs_test
  zorvex_backend_box_test
  zorvex_backend_mega_test
  zorvex_fs_rest_test
)
start=$(date +%s)
ZORVEX_BUILD_DIR=build-tsan ZORVEX_BUILD_TYPE=RelWithDebInfo ZORVEX_TSAN=ON ZORVEX_TESTS=ON \
  ZORVEX_TARGETS="${tsan_tests[*]}" bash scripts/build.sh
built=$(date +%s)
# second_deadlock_stack: both stacks of a lock-order report. A binary with a report exits with
# 66 and its test fails. scripts/tsan.supp holds the reports that belong to work still under way,
# each with its reason.
export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
# Each test in a process of its own, as in the main run; only the binaries built here (the
# others are listed as NOT_BUILT) and no end-to-end tests (they need build/zorvex).
run_tests build-tsan "ThreadSanitizer tests" -L unit -E '_NOT_BUILT$' -j"${ZORVEX_TSAN_JOBS:-$(nproc)}" \
  --timeout 900 || status=$?
end=$(date +%s)
echo "ThreadSanitizer step: build $((built - start))s, run $((end - built))s" >>"$summary"
exit $status
