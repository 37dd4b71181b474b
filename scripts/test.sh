#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-test/, and runs every test there. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
python3 scripts/check_layers.py  # every include follows the layers of docs/ARCHITECTURE.md
ZORVEX_BUILD_DIR=build-test ZORVEX_BUILD_TYPE=RelWithDebInfo ZORVEX_SANITIZE=ON ZORVEX_TESTS=ON \
  bash scripts/build.sh
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 600
