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
TEST_PACKAGES+=(restic nghttp2-client socat wget lftp util-linux)  # serve http/restic: clients, HTTP/2 over stdio, script
TEST_PACKAGES+=(litmus cadaver davfs2)  # serve webdav: the protocol test suite, a command-line client, a mount
TEST_PACKAGES+=(openssh-client sshpass sshfs)  # serve sftp: sftp, ssh and ssh-keygen, password logins, a FUSE mount
# Peer tools the benchmarks in bench/ run side by side with zorvex (not needed by the tests).
BENCH_PACKAGES=(rsync coreutils findutils diffutils hyperfine)
BENCH_PACKAGES+=(nginx wrk)  # bench/run_rc.sh: the remote-control server against nginx under wrk
BENCH_PACKAGES+=(wget curl)  # bench/run_http_remote.sh, bench/run_http_tree.sh: the http remote against them
BENCH_PACKAGES+=(apache2)  # bench/run_serve_webdav.sh: serve webdav against Apache httpd with mod_dav
BENCH_PACKAGES+=(openssh-server openssh-client)  # bench/run_serve_sftp.sh: serve sftp against sshd with internal-sftp
BENCH_PACKAGES+=(tree)  # bench/run_tree.sh compares the tree command with it
BENCH_PACKAGES+=(linux-perf valgrind time)  # profilers for finding hot spots; GNU time for peak memory
want=("${BUILD_PACKAGES[@]}")
case "${1:-}" in
  --test) want+=("${TEST_PACKAGES[@]}") ;;
  --bench) want+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
