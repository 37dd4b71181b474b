# Shared by the benchmark scripts: source it from a script run at the top of the checkout.

# The optimised build of the given targets in $BUILD_DIR (default build-bench): no tests, no
# sanitizers, the micro-benchmarks included. JOBS limits the parallel compiles.
bench_build() {
  cmake -S . -B "${BUILD_DIR:-build-bench}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_BENCH=ON \
    -DZORVEX_TESTS=OFF -DZORVEX_SANITIZE=OFF >/dev/null
  ninja -C "${BUILD_DIR:-build-bench}" ${JOBS:+-j"$JOBS"} "$@" >/dev/null
}

# wall_time OUT COMMAND...: runs COMMAND with its output to OUT (a file, or /dev/null) and prints
# its wall time in seconds; returns COMMAND's status.
wall_time() {
  local out=$1 t0 t1 rc=0
  shift
  t0=$(date +%s.%N)
  "$@" >"$out" || rc=$?
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
  return "$rc"
}

# faster T BEST: whether the time T beats BEST (any time beats an empty BEST).
faster() { [[ -z $2 ]] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_small_files DIR [PER_DIR]: 200 directories of PER_DIR (100) files of 1-64 KiB, the same
# content on every run.
make_small_files() {
  python3 - "$1" "${2:-100}" <<'PY'
import os, random, sys
root, per_dir = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20000)
block = rnd.randbytes(64 * 1024)
for d in range(200):
    dir = os.path.join(root, "dir%03d" % d)
    os.makedirs(dir)
    for f in range(per_dir):
        size = rnd.randint(1024, 64 * 1024)
        off = rnd.randint(0, 64 * 1024 - size)
        with open(os.path.join(dir, "file%03d.bin" % f), "wb") as out:
            out.write(block[off:off + size])
PY
}

# write_nginx_conf DIR PORT [DIRECTIVES]: DIR/nginx.conf for nginx in the foreground on
# 127.0.0.1:PORT serving DIR/www, with every file it writes under DIR and DIRECTIVES added to its
# http block. Start it with: nginx -p DIR -c DIR/nginx.conf &
write_nginx_conf() {
  cat >"$1/nginx.conf" <<CONF
daemon off;
worker_processes auto;
error_log $1/nginx-error.log;
pid $1/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
${3:-}
  client_body_temp_path $1/tmp-body;
  proxy_temp_path $1/tmp-proxy;
  fastcgi_temp_path $1/tmp-fcgi;
  uwsgi_temp_path $1/tmp-uwsgi;
  scgi_temp_path $1/tmp-scgi;
  server {
    listen 127.0.0.1:$2;
    root $1/www;
  }
}
CONF
}
