#!/usr/bin/env bash
# Configures and builds the optimised program, build/zorvex (no tests, no sanitizers).
# ZORVEX_BUILD_DIR, ZORVEX_SANITIZE/ZORVEX_TSAN/ZORVEX_TESTS override the defaults (scripts/test.sh uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
# One compiler cache outside the clone; paths under the checkout's parent are hashed relative to
# it, so several checkouts (and repeated CI runs) share their objects.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zorvex-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
export CCACHE_NOHASHDIR=1
# Three build kinds (optimised, sanitized, thread-checked) share it: room for all of them.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
dir="${ZORVEX_BUILD_DIR:-build}"
type="${ZORVEX_BUILD_TYPE:-Release}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
  -DZORVEX_SANITIZE="${ZORVEX_SANITIZE:-OFF}" -DZORVEX_TSAN="${ZORVEX_TSAN:-OFF}" -DZORVEX_TESTS="${ZORVEX_TESTS:-OFF}" >/dev/null
# Quiet unless something fails: ninja prints the failing command and its output. With
# ZXTEST_PROGRESS=1 also a line each tenth of the way (or each minute), the whole output in
# $dir/build.log.
if [ "${ZXTEST_PROGRESS:-0}" = 1 ]; then
  NINJA_STATUS="[%f/%t] " ninja -C "$dir" ${ZORVEX_JOBS:+-j"$ZORVEX_JOBS"} ${ZORVEX_TARGETS:-} |
    python3 scripts/progress.py build "building $dir" "$dir/build.log"
else
  ninja -C "$dir" --quiet ${ZORVEX_JOBS:+-j"$ZORVEX_JOBS"} ${ZORVEX_TARGETS:-}
fi
