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
TEST_PACKAGES+=(fuse3 attr sqlite3 fio tar rsync coreutils findutils git)  # the mount tests work through a FUSE mount with them
TEST_PACKAGES+=(nginx lighttpd apache2)  # the http backend's tests read the listing pages these servers write
TEST_PACKAGES+=(restic nghttp2-client socat wget lftp util-linux)  # serve http/restic: clients, HTTP/2 over stdio, script
TEST_PACKAGES+=(libnginx-mod-http-dav-ext lighttpd-mod-webdav)  # the webdav backend's peers (apache2 brings mod_dav_fs)
# The ftp backend's tests: vsftpd and pyftpdlib as servers (Debian's FTP daemons conflict with each
# other, so the second server is the Python one), lftp as the second client.
TEST_PACKAGES+=(vsftpd python3-pyftpdlib lftp)
TEST_PACKAGES+=(nodejs npm)  # the s3 and azureblob backends' test peers (s3rver, the storage emulator: installed with npm below)
TEST_PACKAGES+=(litmus cadaver davfs2)  # serve webdav: the protocol test suite, a command-line client, a mount
TEST_PACKAGES+=(openssh-server openssh-client)  # the sftp backend's tests start sshd, ssh-agent, ssh-keygen, ssh-keyscan
TEST_PACKAGES+=(gupnp-tools libxml2-utils iproute2)  # serve dlna: SSDP discovery, XML checks, a network namespace
TEST_PACKAGES+=(openssh-client sshpass sshfs)  # serve sftp: sftp, ssh and ssh-keygen, password logins, a FUSE mount
# The swift backends' one-node object store (fs/fstest/peer/swift_node.sh): the four servers with
# their ring builder, memcached for tempauth's tokens, the command-line client that cross-checks
# what we write, curl and flock for the script.
TEST_PACKAGES+=(swift-proxy swift-account swift-container swift-object memcached python3-swiftclient curl util-linux)
# Peer tools the benchmarks in bench/ run side by side with zorvex (not needed by the tests).
BENCH_PACKAGES=(rsync coreutils findutils diffutils hyperfine)
BENCH_PACKAGES+=(swift-proxy swift-account swift-container swift-object memcached python3-swiftclient tar)  # bench/run_swift_lib.sh: the Swift client library against curl and `swift list` on the one-node store
BENCH_PACKAGES+=(nginx wrk)  # bench/run_rc.sh: the remote-control server against nginx under wrk
BENCH_PACKAGES+=(wget curl)  # bench/run_s3.sh: curl --aws-sigv4 against s3rver; bench/run_http_remote.sh, bench/run_http_tree.sh: the http remote against them
BENCH_PACKAGES+=(apache2)  # bench/run_serve_webdav.sh: serve webdav against Apache httpd with mod_dav
BENCH_PACKAGES+=(libnginx-mod-http-dav-ext)  # bench/run_webdav.sh: the webdav remote against curl on nginx's DAV
BENCH_PACKAGES+=(openssh-server openssh-client)  # bench/run_serve_sftp.sh: serve sftp against sshd with internal-sftp
BENCH_PACKAGES+=(tree)  # bench/run_tree.sh compares the tree command with it
BENCH_PACKAGES+=(vsftpd lftp curl)  # bench/run_serve_ftp.sh: serve ftp against vsftpd
BENCH_PACKAGES+=(vsftpd lftp)  # bench/run_ftp.sh: the ftp remote against curl and lftp
BENCH_PACKAGES+=(linux-perf valgrind time)  # profilers for finding hot spots; GNU time for peak memory
BENCH_PACKAGES+=(util-linux iproute2)  # bench/run_serve_dlna.sh: its network namespace (unshare, ip)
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
# Test peers from the npm registry, pinned and kept outside the clone (ZORVEX_NPM_DIR, default
# ~/.cache/zorvex-npm); each skipped when it is already there: s3rver 3.7.1 (the s3 backend's
# tests and benchmark), azurite 3.35.0 (the storage emulator; later versions need a newer Node.js
# than Debian's), @tus/server 1.10.2 with @tus/file-store 1.5.1 (the putio backend's upload host,
# a tus 1.0.0 server; the 2.x line needs Node.js 20.19 or later), megajs 1.3.10 (an independent
# client the mega backend's stand-in is checked against).
case "${1:-}" in
  --test|--bench)
    NPM_DIR="${ZORVEX_NPM_DIR:-$HOME/.cache/zorvex-npm}"
    mkdir -p "$NPM_DIR"
    if [ ! -x "$NPM_DIR/node_modules/.bin/s3rver" ]; then
      npm install --silent --no-audit --no-fund --prefix "$NPM_DIR" s3rver@3.7.1 >/dev/null
    fi
    if [ ! -x "$NPM_DIR/node_modules/.bin/azurite-blob" ]; then
      npm install --silent --no-audit --no-fund --prefix "$NPM_DIR" azurite@3.35.0 >/dev/null
    fi
    if [ ! -f "$NPM_DIR/node_modules/@tus/server/package.json" ] || [ ! -f "$NPM_DIR/node_modules/@tus/file-store/package.json" ]; then
      npm install --silent --no-audit --no-fund --prefix "$NPM_DIR" @tus/server@1.10.2 @tus/file-store@1.5.1 >/dev/null
    fi
    if [ ! -f "$NPM_DIR/node_modules/megajs/package.json" ]; then
      npm install --silent --no-audit --no-fund --prefix "$NPM_DIR" megajs@1.3.10 >/dev/null
    fi
    ;;
esac
