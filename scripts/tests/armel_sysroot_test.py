#!/usr/bin/env python3
"""scripts/armel-sysroot leaves alone what it did not lay out, and a failed
fetch leaves the sysroot before it whole. apt-get is a stand-in that fails, so
nothing is fetched."""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SYSROOT = os.path.join(os.path.dirname(HERE), "armel-sysroot")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


class ArmelSysroot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.top = self.tmp.name
        self.dest = os.path.join(self.top, "sysroot")
        bin_dir = os.path.join(self.top, "bin")
        os.mkdir(bin_dir)
        self.apt_log = os.path.join(self.top, "apt.log")
        write(os.path.join(bin_dir, "apt-get"), '#!/bin/sh\necho "$@" >>%s\nexit 100\n' % self.apt_log)
        os.chmod(os.path.join(bin_dir, "apt-get"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self):
        return subprocess.run([SYSROOT, self.dest], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)

    def tree(self):
        out = {}
        for base, dirs, files in os.walk(self.top):
            for name in files:
                path = os.path.join(base, name)
                out[os.path.relpath(path, self.top)] = read(path)
            for name in dirs:
                out[os.path.relpath(os.path.join(base, name), self.top) + "/"] = ""
        return out

    def test_what_it_did_not_lay_out_is_refused_before_anything_is_made(self):
        cases = [
            ("a file", {"notes.txt": "mine"}, "did not lay out"),
            ("a hidden file", {".keep": ""}, "did not lay out"),
            ("a folder", {"sub/x": "y"}, "did not lay out"),
            ("a file in its place", {"": "mine"}, "not a folder"),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                for rel, text in files.items():
                    path = os.path.join(self.dest, rel) if rel else self.dest
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    write(path, text)
                before = self.tree()
                r = self.run_script()
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.tree(), before)

    def test_a_failed_fetch_keeps_the_older_sysroot_and_leaves_no_half_folder(self):
        os.makedirs(os.path.join(self.dest, "usr/lib"))
        write(os.path.join(self.dest, ".packages"), "libc6 older list\nlibc6 1\n")
        write(os.path.join(self.dest, "usr/lib/libc.so.6"), "old")
        before = self.tree()
        r = self.run_script()
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(os.path.exists(self.apt_log), r.stderr)
        after = self.tree()
        after.pop("sysroot.lock", None)
        self.assertEqual(after, dict(before, **{"apt.log": after["apt.log"]}))


if __name__ == "__main__":
    unittest.main()
