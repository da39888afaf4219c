#!/usr/bin/python3
"""Reference containers and CRC values for the libradiocal tests, made with
struct and crcmod alone (no code of the library).

  reference.py OUTDIR

writes OUTDIR/example.bin (the 49-byte container of h1..h5 = 1..5 with the
blocks 11 22 33 and 44 55) and OUTDIR/crc_cases.bin (records of a
little-endian u32 length, a little-endian u16 CRC-16/ARC and the bytes)."""
import os
import random
import struct
import sys

import crcmod.predefined

crc16 = crcmod.predefined.mkCrcFun("crc-16")  # CRC-16/ARC
assert crc16(b"123456789") == 0xBB3D

BLOCK1 = bytes([0x11, 0x22, 0x33])
BLOCK2 = bytes([0x44, 0x55])


def container(h, block1, block2):
    body = struct.pack(">IIIIIIIII", h[0], h[1], h[2], h[3], 0, len(block1), h[4],
                       len(block1), len(block2)) + block1 + block2
    return b"ZCAL" + struct.pack(">HH", 1, crc16(body)) + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    example = container((1, 2, 3, 4, 5), BLOCK1, BLOCK2)
    assert len(example) == 49
    with open(os.path.join(out, "example.bin"), "wb") as f:
        f.write(example)

    rng = random.Random(32)
    lengths = list(range(0, 257)) + list(range(257, 4096, 61)) + [4095, 4096]
    with open(os.path.join(out, "crc_cases.bin"), "wb") as f:
        for n in lengths:
            data = rng.randbytes(n)
            f.write(struct.pack("<IH", n, crc16(data)) + data)


if __name__ == "__main__":
    main()
