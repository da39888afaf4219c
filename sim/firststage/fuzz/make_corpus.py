#!/usr/bin/env python3
"""Writes the corpus of firststage_check_fuzz: small signed images as
bootimage_gen makes them from a tiny loader ELF, and damaged ones.

  make_corpus.py BOOTIMAGE_GEN
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def tiny_elf(size):
    seg = bytearray(b"\x5a" * size)
    struct.pack_into("<III", seg, 0x40, 0x56454B00, 11581, 0)
    ehdr = bytearray(52)
    ehdr[:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HH", ehdr, 16, 2, 40)
    struct.pack_into("<I", ehdr, 28, 52)
    struct.pack_into("<H", ehdr, 44, 1)
    phdr = struct.pack("<8I", 1, 84, 0x88010000, 0x88010000, size, size, 7, 0)
    return bytes(ehdr) + phdr + bytes(seg)


def main():
    gen = sys.argv[1]
    out = os.path.join(HERE, "corpus")
    with tempfile.TemporaryDirectory() as d:
        open(d + "/tiny.elf", "wb").write(tiny_elf(0x80))
        subprocess.run([gen, "olm", d + "/signed.bin", "--olm", d + "/tiny.elf"], check=True)
        good = open(d + "/signed.bin", "rb").read()
    cases = {
        "signed": good,
        "segment_digest_broken": good[:0x3010] + bytes([good[0x3010] ^ 1]) + good[0x3011:],
        "header_digest_broken": good[:24] + b"\x00" + good[25:],
        "cut_in_segment": good[:0x3020],
        "cut_in_headers": good[:60],
        "count_huge": good[:44] + b"\xff\xff" + good[46:],
    }
    for name, data in cases.items():
        open(os.path.join(out, name), "wb").write(data)


if __name__ == "__main__":
    main()
