#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
