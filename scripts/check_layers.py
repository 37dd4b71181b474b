#!/usr/bin/env python3
"""Checks every project include against the layers of docs/ARCHITECTURE.md ("Layers").

    lib/*  <-  fs/*  <-  backend/*  <-  cmd/*

A file may include headers of its own layer and of the layers below it, with these rules and
exceptions, each named in the document:
  - the packages of LIB_ON_FS live in lib/ but stand on fs/: they count as the fs layer;
  - a backend includes no other backend (backend/all, the list of backends, includes them all),
    except the pairs of BACKEND_BUILDS_ON (a backend made of another one);
  - fs/fstest is for tests only;
  - a test file (*_test.cpp, a test helper with "test" in its name, or a backend's stand-in service in
    backend/NAME/standin/) may also include backend/local (the real disk as a test peer), and a
    backend's tests may include other backends (a wrapping backend's tests wrap real ones);
  - test/, bench/ and main.cpp stand on top of everything;
  - swift/ (the Swift client library) counts as the fs layer: it uses lib/ and the MIME table of
    fs/, and backends use it.
Prints one line per broken include ("file:line: includes X: reason") and exits 1 when there is
any; exits 0 otherwise. Checks the checkout this script is in, or the one given as argument.
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "ARCHITECTURE.md")

LAYERS = {"lib": 0, "fs": 1, "swift": 1, "backend": 2, "cmd": 3}
# Packages kept in lib/ although they use fs/ (see the document).
LIB_ON_FS = ("lib/atexit", "lib/dircache", "lib/oauthutil", "lib/rest")
TESTS_ONLY = "fs/fstest"
# (backend, the backend it is made of): hubic is a swift remote over a connection of its own.
BACKEND_BUILDS_ON = {("hubic", "swift")}
TOP = ("test", "bench")  # and main.cpp

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    for pkg in LIB_ON_FS:
        if path == pkg or path.startswith(pkg + "/"):
            return LAYERS["fs"]
    return LAYERS.get(path.split("/", 1)[0])


def backend_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "backend" else None


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def check(src, target):
    """The reason src may not include target, or None."""
    top = src.split("/", 1)[0]
    if top in TOP or src == "main.cpp":
        return None
    # foo_test.cpp and the helpers beside them; a backend's stand-in (backend/NAME/standin/).
    is_test = "test" in os.path.basename(src) or (src.startswith("backend/") and "/standin/" in src)
    src_layer, dst_layer = layer_of(src), layer_of(target)
    if src_layer is None or dst_layer is None:
        return None  # not a project header (or a file outside the layers)
    if under(target, TESTS_ONLY) and not (is_test or under(src, TESTS_ONLY)):
        return "fs/fstest is for tests only"
    if is_test and under(target, "backend/local"):
        return None
    if dst_layer > src_layer:
        names = {v: k for k, v in LAYERS.items()}
        return "the %s layer may not include the %s layer" % (names[src_layer], names[dst_layer])
    a, b = backend_of(src), backend_of(target)
    if a and b and a != b and a != "all" and not is_test and (a, b) not in BACKEND_BUILDS_ON:
        return "a backend includes no other backend"
    return None


def sources():
    for top in list(LAYERS) + list(TOP):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(dirpath, name), ROOT)
    if os.path.exists(os.path.join(ROOT, "main.cpp")):
        yield "main.cpp"


def main():
    problems = []
    doc = open(DOC, encoding="utf-8").read() if os.path.exists(DOC) else ""
    for pkg in LIB_ON_FS:
        if "`%s`" % pkg not in doc.split("## Layers", 1)[-1].split("\n## ", 1)[0]:
            problems.append("docs/ARCHITECTURE.md: the Layers section does not name the exception %s" % pkg)
    for src in sources():
        with open(os.path.join(ROOT, src), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                reason = check(src, m.group(1))
                if reason:
                    problems.append("%s:%d: includes %s: %s" % (src, number, m.group(1), reason))
    for p in problems:
        print(p)
    if problems:
        print("check_layers: %d include(s) break the layers of docs/ARCHITECTURE.md" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
