#!/usr/bin/env python3
"""scripts/nandconv both ways: MTD image -> chip file -> MTD image keeps the
data and the bad blocks; a chip that olm_sim created with a bad block lists it;
a bad block the chip already carries stays bad when a partition is written."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NANDCONV = os.path.join(os.path.dirname(HERE), "nandconv")
OLM_SIM = os.environ.get("OLM_SIM")
RAW_PAGE, PAGE, BLOCK, RAW_BLOCK = 2112, 2048, 0x20000, 64 * 2112


def conv(*args):
    r = subprocess.run([sys.executable, NANDCONV] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


class NandConv(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.p = lambda name: os.path.join(self.dir.name, name)

    def tearDown(self):
        self.dir.cleanup()

    def image(self, blocks):
        data = bytearray(os.urandom(blocks * BLOCK))
        data[BLOCK + 5 * PAGE:BLOCK + 6 * PAGE] = b"\xff" * PAGE  # an erased page
        open(self.p("in.bin"), "wb").write(data)
        return bytes(data)

    def test_round_trip_keeps_data_and_bad_blocks_at_an_offset(self):
        data = self.image(4)
        self.assertEqual(conv("to-chip", self.p("in.bin"), self.p("chip.bin"), "--blocks", "16",
                              "--offset", "0x40000", "--bad", "2")[0], 0)
        chip = open(self.p("chip.bin"), "rb").read()
        self.assertEqual(len(chip), 16 * RAW_BLOCK)
        bad_block = chip[4 * RAW_BLOCK:5 * RAW_BLOCK]
        self.assertEqual(bad_block[PAGE:PAGE + 2], b"\0\0", "marker in the first page's spare")
        self.assertEqual(bad_block.count(0xFF), RAW_BLOCK - 2, "otherwise erased")
        self.assertEqual(chip[2 * RAW_BLOCK:2 * RAW_BLOCK + PAGE], data[:PAGE])
        self.assertEqual(chip[2 * RAW_BLOCK + PAGE:2 * RAW_BLOCK + RAW_PAGE], b"\xff" * 64)
        self.assertEqual(chip[:2 * RAW_BLOCK], b"\xff" * 2 * RAW_BLOCK, "before the offset")
        status, out, err = conv("to-mtd", self.p("chip.bin"), self.p("out.bin"),
                                "--offset", "0x40000", "--size", "0x80000")
        self.assertEqual((status, out), (0, "bad 2"), err)
        back = open(self.p("out.bin"), "rb").read()
        self.assertEqual(len(back), len(data))
        for b in (0, 1, 3):
            self.assertEqual(back[b * BLOCK:(b + 1) * BLOCK], data[b * BLOCK:(b + 1) * BLOCK])
        self.assertEqual(back[2 * BLOCK:3 * BLOCK], b"\xff" * BLOCK, "a bad block reads erased")

    @unittest.skipUnless(OLM_SIM, "OLM_SIM not set")
    def test_the_chip_model_bad_block_is_listed_and_stays_bad(self):
        r = subprocess.run([OLM_SIM, "--clock=virtual", "--nand=" + self.p("chip.bin"), "--nand-create",
                            "--nand-blocks=96", "--nand-bad-block=3"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(conv("to-mtd", self.p("chip.bin"), self.p("out.bin"),
                              "--size", "0x100000")[1], "bad 3")
        self.image(8)
        self.assertEqual(conv("to-chip", self.p("in.bin"), self.p("chip.bin"))[0], 0)
        self.assertEqual(conv("to-mtd", self.p("chip.bin"), self.p("out.bin"),
                              "--size", "0x100000")[1], "bad 3")

    def test_refuses_what_does_not_fit(self):
        self.image(2)
        for args in (("to-chip", self.p("in.bin"), self.p("chip.bin"), "--blocks", "1"),
                     ("to-chip", self.p("in.bin"), self.p("chip.bin"), "--offset", "0x800"),
                     ("to-mtd", self.p("chip.bin"), self.p("out.bin"), "--size", "0x400000")):
            status, _, err = conv(*args)
            self.assertNotEqual(status, 0, args)
            self.assertTrue(err.startswith("nandconv: "), err)


if __name__ == "__main__":
    unittest.main()
