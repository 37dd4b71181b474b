#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-test/, and runs every test there. Then builds the tests of the concurrency-heavy packages
# with ThreadSanitizer in build-tsan/ and runs them. Fails when any test fails or TSan reports.
# ZORVEX_SKIP_TSAN=1 leaves the ThreadSanitizer step out; ZORVEX_ONLY_TSAN=1 runs only it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/deps.sh --test
python3 scripts/check_layers_test.py  # the layer check itself, on small trees of its own
python3 scripts/check_layers.py  # every include follows the layers of docs/ARCHITECTURE.md
if [ "${ZORVEX_ONLY_TSAN:-0}" != 1 ]; then
  ZORVEX_BUILD_DIR=build-test ZORVEX_BUILD_TYPE=RelWithDebInfo ZORVEX_SANITIZE=ON ZORVEX_TESTS=ON \
    bash scripts/build.sh
  (cd build-test && ctest --output-on-failure -j"$(nproc)" --timeout 600)
fi
[ "${ZORVEX_SKIP_TSAN:-0}" = 1 ] && exit 0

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
status=0
(cd build-tsan && ctest -L unit -E '_NOT_BUILT$' --output-on-failure -j"${ZORVEX_TSAN_JOBS:-$(nproc)}" \
  --timeout 900) || status=$?
end=$(date +%s)
echo "ThreadSanitizer step: build $((built - start))s, run $((end - built))s"
exit $status
