#!/usr/bin/env bash
# Configures and builds zorvex into build/ (the test build, with sanitizers, unless ZORVEX_SANITIZE=OFF).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zorvex-ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_SANITIZE="${ZORVEX_SANITIZE:-ON}" >/dev/null
ninja -C build
