#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-test/, and runs every test there. Then builds the tests of the concurrency-heavy packages
# with ThreadSanitizer in build-tsan/ and runs them. Fails when any test fails or TSan reports.
# ZORVEX_SKIP_TSAN=1 leaves the ThreadSanitizer step out; ZORVEX_ONLY_TSAN=1 runs only it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/deps.sh --test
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
)
start=$(date +%s)
ZORVEX_BUILD_DIR=build-tsan ZORVEX_BUILD_TYPE=RelWithDebInfo ZORVEX_TSAN=ON ZORVEX_TESTS=ON \
  ZORVEX_TARGETS="${tsan_tests[*]}" bash scripts/build.sh
built=$(date +%s)
# halt_on_error: the first report fails the binary; second_deadlock_stack: both stacks of a
# lock-order report. scripts/tsan.supp holds the reports that belong to work still under way,
# each with its reason.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$root/scripts/tsan.supp"
logs="$root/build-tsan/logs"
rm -rf "$logs" && mkdir -p "$logs"
# Each binary runs alone (its tests in sequence); several binaries at once.
printf '%s\n' "${tsan_tests[@]}" |
  xargs -P "${ZORVEX_TSAN_JOBS:-4}" -I{} sh -c \
    'find build-tsan -name {} -type f -perm -u+x | head -1 | xargs -I@ sh -c "@ >$0/{}.log 2>&1 && echo ok {} || { echo FAILED {}; exit 1; }"' "$logs" ||
  failed=1
end=$(date +%s)
echo "ThreadSanitizer step: build $((built - start))s, run $((end - built))s"
if [ "${failed:-0}" = 1 ]; then
  for f in "$logs"/*.log; do
    if grep -q "WARNING: ThreadSanitizer\|FAILED\|ThreadSanitizer: " "$f"; then
      echo "==== $f"
      tail -n 200 "$f"
    fi
  done
  exit 1
fi
