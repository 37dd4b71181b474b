# Shared by the benchmark scripts: source it from a script run at the top of the checkout.

# The optimised build of the given targets in $BUILD_DIR (default build-bench): no tests, no
# sanitizers, the micro-benchmarks included. JOBS limits the parallel compiles.
bench_build() {
  cmake -S . -B "${BUILD_DIR:-build-bench}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_BENCH=ON \
    -DZORVEX_TESTS=OFF -DZORVEX_SANITIZE=OFF >/dev/null
  ninja -C "${BUILD_DIR:-build-bench}" ${JOBS:+-j"$JOBS"} "$@" >/dev/null
}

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
