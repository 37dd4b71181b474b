#!/usr/bin/env python3
"""Checks every project include against the layers of docs/ARCHITECTURE.md ("Layers").

    lib/*  <-  fs/*  <-  backend/*  <-  vfs/  <-  cmd/*

A file may include headers of its own layer and of the layers below it, with these rules and
exceptions, each named in the document:
  - a backend includes no other backend (backend/all, the list of backends, includes them all),
    except the pairs of BACKEND_BUILDS_ON (a backend made of another one);
  - fs/fstest and lib/testutil are for tests only;
  - a test file (*_test.cpp, a helper of TEST_HELPERS, or a backend's stand-in service in
    backend/NAME/standin/) may also include backend/local (the real disk as a test peer), and a
    backend's tests may include other backends (a wrapping backend's tests wrap real ones);
  - a backend's stand-in service (backend/NAME/standin/) includes no backend's api/ folder: it
    keeps wire records of its own, so that a key the client spells wrongly fails against it;
  - test/, bench/ and main.cpp stand on top of everything.
Packages (one folder each) must not depend on each other in a cycle: the includes of the files
that are not tests make a graph of folders, and every cycle in it is reported once.
Prints one line per problem ("file:line: includes X: reason") and exits 1 when there is any;
exits 0 otherwise. Checks the checkout this script is in, or the one given as argument.
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LAYERS = {"lib": 0, "fs": 1, "backend": 2, "vfs": 3, "cmd": 4}
TESTS_ONLY = "fs/fstest"
# The test helpers of lib/ (lib tests cannot use fs/fstest): for tests only as well.
LIB_TESTS_ONLY = "lib/testutil"
# (backend, the backend it is made of): hubic is a swift remote over a connection of its own.
BACKEND_BUILDS_ON = {("hubic", "swift")}
TOP = ("test", "bench")  # and main.cpp
# The helpers of tests that are not themselves *_test.cpp files: built only into test binaries.
# A file is a test helper only when it is named here (or lies in a backend's standin/ folder);
# a name with "test" in it is not enough (cmd/memtest is a command).
TEST_HELPERS = (
    "backend/cache/cache_fs_test_util.h",
    "backend/cache/cache_test_util.h",
    "backend/ftp/test_servers.h",
    "backend/http/test_servers.h",
    "backend/local/test_util.h",
    "backend/s3/s3rver_test.h",
    "backend/sftp/test_sshd.h",
    "backend/swift/swift_test_util.h",
    "backend/webdav/test_servers.h",
    "fs/accounting/test_helpers.h",
    "fs/config/config_test_util.h",
    "fs/config/editor_test_util.h",
    "fs/fstest/synctest/synctest.cpp",
    "fs/operations/listings_testing.h",
    "fs/operations/test_helpers.h",
    "fs/test_fakes.h",
    "lib/httpserver/test_util.h",
    "vfs/cache_test_helpers.h",
    "vfs/test_helpers.h",
)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    return LAYERS.get(path.split("/", 1)[0])


def backend_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "backend" else None


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def is_standin(src):
    """A file of a backend's stand-in service: backend/NAME/standin/..."""
    parts = src.split("/")
    return len(parts) > 3 and parts[0] == "backend" and parts[2] == "standin"


def is_test(src):
    """Test files: *_test.cpp, the declared helpers and the backends' stand-in services."""
    return src.endswith("_test.cpp") or src in TEST_HELPERS or is_standin(src)


def check(src, target):
    """The reason src may not include target, or None."""
    top = src.split("/", 1)[0]
    if top in TOP or src == "main.cpp":
        return None
    test = is_test(src)
    src_layer, dst_layer = layer_of(src), layer_of(target)
    if src_layer is None or dst_layer is None:
        return None  # not a project header (or a file outside the layers)
    if is_standin(src) and backend_of(target) and target.split("/")[2:3] == ["api"]:
        return "a stand-in keeps wire records of its own, not a backend's api/"
    if under(target, TESTS_ONLY) and not (test or under(src, TESTS_ONLY)):
        return "fs/fstest is for tests only"
    if test and under(target, "backend/local"):
        return None
    if under(target, LIB_TESTS_ONLY) and not (test or under(src, TESTS_ONLY) or under(src, LIB_TESTS_ONLY)):
        return "lib/testutil is for tests only"
    if dst_layer > src_layer:
        names = {}
        for k, v in LAYERS.items():
            names.setdefault(v, k)  # the first folder of a layer names it
        return "the %s layer may not include the %s layer" % (names[src_layer], names[dst_layer])
    a, b = backend_of(src), backend_of(target)
    if a and b and a != b and a != "all" and not test and (a, b) not in BACKEND_BUILDS_ON:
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


def cycles(graph):
    """The strongly connected sets of more than one package (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    m = stack.pop()
                    on_stack.discard(m)
                    members.append(m)
                    if m == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def main():
    problems = []
    for helper in TEST_HELPERS:
        if not os.path.exists(os.path.join(ROOT, helper)):
            problems.append("scripts/check_layers.py: the test helper %s does not exist" % helper)
    graph, first_edge = {}, {}
    for src in sources():
        with open(os.path.join(ROOT, src), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                reason = check(src, target)
                if reason:
                    problems.append("%s:%d: includes %s: %s" % (src, number, target, reason))
                if is_test(src) or src.split("/", 1)[0] in TOP or src == "main.cpp":
                    continue
                a, b = os.path.dirname(src), os.path.dirname(target)
                if layer_of(target) is None or a == b or not os.path.exists(os.path.join(ROOT, target)):
                    continue
                graph.setdefault(a, set()).add(b)
                first_edge.setdefault((a, b), "%s:%d" % (src, number))
    for members in cycles(graph):
        edges = ["%s -> %s (%s)" % (a, b, first_edge[(a, b)])
                 for a in members for b in sorted(graph.get(a, ())) if b in members]
        problems.append("packages depend on each other in a cycle: %s" % "; ".join(edges))
    for p in problems:
        print(p)
    if problems:
        print("check_layers: %d problem(s) with the layers of docs/ARCHITECTURE.md" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
