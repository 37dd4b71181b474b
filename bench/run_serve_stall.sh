#!/usr/bin/env bash
# What downloads that nobody reads cost `zorvex serve ftp` and `zorvex serve http` over a local
# directory with one FILE_MIB (50) MiB file, on 127.0.0.1 and free ports (stopped by their pids):
#   1. STALLED (200) clients that each ask for the file and never read (FTP: login, EPSV, the data
#      connection opened, RETR; HTTP: a GET), each with a 4 KiB receive buffer: the server's
#      resident memory and threads (/proc/PID/status) once every download has begun, the most seen
#      over the next SETTLE (30) seconds, and at their end (goal: under 400 MiB and 100 threads);
#   2. FLOOD (1000) stalled GETs on serve http, then, after a second, TRIES (5) fresh clients each
#      fetching a small file on a new connection: the status and milliseconds of each (goal: 200
#      in under 0.5 s).
# ZORVEX=path uses a built program instead of building one (an optimised build in $BUILD_DIR,
# build-bench by default). Needs python3.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
FILE_MIB=${FILE_MIB:-50}
STALLED=${STALLED:-200}
FLOOD=${FLOOD:-1000}
SETTLE=${SETTLE:-30}
TRIES=${TRIES:-5}
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 2; }
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-stall-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
mkdir -p "$WORK/www"
head -c $((FILE_MIB << 20)) /dev/urandom >"$WORK/www/big.bin"
echo small >"$WORK/www/small.txt"

python3 - "$Z" "$WORK/www" "$STALLED" "$FLOOD" "$SETTLE" "$TRIES" <<'PY'
import os, re, resource, socket, subprocess, sys, time
z, root, stalled, flood, settle, tries = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))
env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVEX_")}

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(proto):
    port = free_port()
    args = [z, "serve", proto, root, "--addr", "127.0.0.1:%d" % port, "-q"]
    if proto == "ftp": args += ["--passive-port", "36000-37999"]
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        try: socket.create_connection(("127.0.0.1", port)).close(); return p, port
        except OSError: time.sleep(0.05)
    raise SystemExit("%s did not start" % proto)

def usage(pid):
    d = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "Threads"): d[k] = int(v.split()[0])
    return d["VmRSS"] // 1024, d["Threads"]

def dial(port):
    c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); c.connect(("127.0.0.1", port)); return c

def reply(c, buf=[b""]):
    data = b""
    while True:
        data += c.recv(1024)
        for l in data.split(b"\r\n")[:-1]:
            if len(l) >= 4 and l[3:4] == b" ": return l.decode()

def begun(socks):
    import select
    p = select.poll()
    for s in socks: p.register(s, select.POLLIN)
    return len(p.poll(0)) == len(socks)

def stall(proto):
    p, port = start(proto)
    keep, data = [], []
    for i in range(stalled):
        c = dial(port); keep.append(c)
        if proto == "http":
            c.send(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"); data.append(c); continue
        reply(c); c.send(b"USER anonymous\r\n")
        if reply(c).startswith("331"): c.send(b"PASS x\r\n"); reply(c)
        c.send(b"TYPE I\r\n"); reply(c); c.send(b"EPSV\r\n")
        d = dial(int(re.search(r"\|\|\|(\d+)\|", reply(c)).group(1))); keep.append(d); data.append(d)
        c.send(b"RETR big.bin\r\n"); reply(c)
    while not begun(data): time.sleep(0.05)
    first = usage(p.pid); most = first; t0 = time.time()
    while time.time() - t0 < settle:
        u = usage(p.pid); most = (max(most[0], u[0]), max(most[1], u[1])); time.sleep(0.1)
    last = usage(p.pid)
    print("serve %-4s %d unread downloads: begun %4d MiB %4d threads; most %4d MiB %4d threads; after %ds %4d MiB %4d threads"
          % (proto, stalled, first[0], first[1], most[0], most[1], settle, last[0], last[1]), flush=True)
    for s in keep: s.close()
    p.terminate(); p.wait()

def fresh():
    p, port = start("http")
    keep = []
    for i in range(flood):
        c = dial(port); c.send(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"); keep.append(c)
    time.sleep(1)
    out = []
    for i in range(tries):
        t = time.time()
        c = socket.create_connection(("127.0.0.1", port)); c.send(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            b = c.recv(4096)
            if not b: break
            got += b
        c.close()
        out.append("%s %.0f ms" % (got.split(b" ")[1].decode() if got else "none", (time.time() - t) * 1000))
    print("serve http, a fresh small GET beside %d stalled: %s" % (flood, ", ".join(out)), flush=True)
    for s in keep: s.close()
    p.terminate(); p.wait()

stall("ftp"); stall("http"); fresh()
PY
