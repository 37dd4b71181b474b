#!/usr/bin/env bash
# Installs every Debian package zorvex needs to build and test. Idempotent: does nothing when all
# are present. Test peers (servers and clients the end-to-end tests start) are in TEST_PACKAGES.
set -euo pipefail
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache mold
  libcurl4-openssl-dev libpsl-dev libssl-dev libsodium-dev zlib1g-dev libcrypt-dev
  nlohmann-json3-dev libpugixml-dev libfmt-dev libre2-dev libutf8proc-dev
  libfuse3-dev fuse3 libssh-dev libboost-dev libnghttp2-dev liblmdb-dev
  libncurses-dev libzip-dev libgumbo-dev libgoogle-perftools-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PACKAGES=(curl python3 openssl rsync tmux)  # rsync: the copy benchmark compares with it
TEST_PACKAGES+=(bash bash-completion zsh)  # the completion tests source the scripts in real shells
TEST_PACKAGES+=(nginx lighttpd apache2)  # the http backend's tests read the listing pages these servers write
TEST_PACKAGES+=(nodejs npm)  # the s3 backend's test peer (s3rver, installed with npm below)
# Peer tools the benchmarks in bench/ run side by side with zorvex (not needed by the tests).
BENCH_PACKAGES=(rsync coreutils findutils diffutils hyperfine)
BENCH_PACKAGES+=(nginx wrk)  # bench/run_rc.sh: the remote-control server against nginx under wrk
BENCH_PACKAGES+=(wget curl)  # bench/run_s3.sh: curl --aws-sigv4 against s3rver; bench/run_http_remote.sh, bench/run_http_tree.sh: the http remote against them
BENCH_PACKAGES+=(tree)  # bench/run_tree.sh compares the tree command with it
BENCH_PACKAGES+=(linux-perf valgrind time)  # profilers for finding hot spots; GNU time for peak memory
want=("${BUILD_PACKAGES[@]}")
case "${1:-}" in
  --test) want+=("${TEST_PACKAGES[@]}") ;;
  --bench) want+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
esac
missing=()
for p in "${want[@]}"; do
  # A nodejs build that bundles npm (no Debian npm package) already has what the tests need.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The s3 backend's tests and benchmark run s3rver, a pinned npm package kept outside the clone
# (ZORVEX_NPM_DIR, default ~/.cache/zorvex-npm); skipped when it is already there.
case "${1:-}" in
  --test|--bench)
    NPM_DIR="${ZORVEX_NPM_DIR:-$HOME/.cache/zorvex-npm}"
    if [ ! -x "$NPM_DIR/node_modules/.bin/s3rver" ]; then
      mkdir -p "$NPM_DIR"
      npm install --silent --no-audit --no-fund --prefix "$NPM_DIR" s3rver@3.7.1 >/dev/null
    fi
    ;;
esac
