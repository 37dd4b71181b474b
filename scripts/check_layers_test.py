#!/usr/bin/env python3
"""Tests of check_layers.py on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_layers  # noqa: E402
DOC = "# a\n## Layers\n## Layout\n"


def run(files):
    """Runs the check on a tree of the given {path: text}; returns (exit status, output)."""
    with tempfile.TemporaryDirectory() as root:
        files = dict(files)
        files.setdefault("docs/ARCHITECTURE.md", DOC)
        for helper in check_layers.TEST_HELPERS:
            files.setdefault(helper, "")
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout


def inc(*targets):
    return "".join('#include "%s"\n' % t for t in targets)


class CheckLayers(unittest.TestCase):
    def test_refused_includes(self):
        cases = [
            ("backend/x/x.cpp", "vfs/vfs.h", "the backend layer may not include the vfs layer"),
            ("vfs/vfs.cpp", "cmd/cmd.h", "the vfs layer may not include the cmd layer"),
            ("lib/a/a.cpp", "fs/types.h", "the lib layer may not include the fs layer"),
            # a command whose name holds "test" is production code
            ("cmd/memtest/memtest.cpp", "fs/fstest/memfs/memfs.h", "fs/fstest is for tests only"),
            ("lib/a/latest.h", "backend/local/local.h", "the lib layer may not include the backend layer"),
            ("lib/process/process.cpp", "lib/testutil/tempdir.h", "lib/testutil is for tests only"),
            ("backend/x/x.cpp", "backend/y/y.h", "a backend includes no other backend"),
            # a stand-in that decoded with the client's records would pass a key spelt wrongly
            ("backend/x/standin/standin.cpp", "backend/x/api/api.h",
             "a stand-in keeps wire records of its own, not a backend's api/"),
            ("backend/x/standin/standin.h", "backend/y/api/api.h",
             "a stand-in keeps wire records of its own, not a backend's api/"),
        ]
        for src, target, reason in cases:
            with self.subTest(src=src, target=target):
                rc, out = run({src: inc(target), target: ""})
                self.assertEqual(rc, 1, out)
                self.assertIn("%s:1: includes %s: %s" % (src, target, reason), out)

    def test_allowed_includes(self):
        cases = [
            ("cmd/mount/mount.cpp", "vfs/vfs.h"),
            ("vfs/vfs.cpp", "fs/types.h"),
            ("vfs/vfs_test.cpp", "backend/local/local.h"),
            ("vfs/test_helpers.h", "fs/fstest/memfs/memfs.h"),
            ("backend/x/standin/fake.cpp", "fs/fstest/standin/standin.h"),
            ("lib/a/a_test.cpp", "lib/testutil/peer.h"),
            ("fs/fstest/peer/peer.h", "lib/testutil/peer.h"),
            ("backend/x/x_test.cpp", "backend/y/y.h"),
            ("backend/hubic/hubic.cpp", "backend/swift/swift.h"),
            ("fs/rest/rest.cpp", "fs/fshttp/fshttp.h"),
            ("backend/x/x.cpp", "fs/rest/rest.h"),
        ]
        for src, target in cases:
            with self.subTest(src=src, target=target):
                rc, out = run({src: inc(target), target: ""})
                self.assertEqual((rc, out), (0, ""))

    def test_cycle_between_packages(self):
        rc, out = run({
            "lib/a/a.cpp": inc("lib/b/b.h"),
            "lib/b/b.h": inc("lib/c/c.h"),
            "lib/c/c.h": inc("lib/a/a.h"),
            "lib/a/a.h": "",
            # a test closing the loop is no cycle: tests are binaries of their own
            "lib/d/d.h": inc("lib/a/a.h"),
            "lib/a/a_test.cpp": inc("lib/d/d.h"),
        })
        self.assertEqual(rc, 1, out)
        self.assertEqual(out.count("in a cycle"), 1, out)
        self.assertIn("lib/a -> lib/b (lib/a/a.cpp:1)", out)
        self.assertIn("lib/c -> lib/a (lib/c/c.h:1)", out)
        self.assertNotIn("lib/d", out)

    def test_declared_helper_must_exist(self):
        missing = check_layers.TEST_HELPERS[0]
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "docs/ARCHITECTURE.md"), "w") as f:
                f.write(DOC)
            p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("the test helper %s does not exist" % missing, p.stdout)


if __name__ == "__main__":
    unittest.main()
