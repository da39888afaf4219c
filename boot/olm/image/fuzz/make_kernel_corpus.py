#!/usr/bin/python3
# Writes the seed corpus of olm_kernel_dtb_fuzz: kernels as loaded, with the
# blob list and blobs of the library's test fixtures, and with the pointers
# spoilt the ways the hand-over must refuse.
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "kernel_corpus")
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
LOAD = 0x80208000
VIRT = 0x40000000


def compile_dts(path):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", path],
                          capture_output=True, check=True).stdout


def kernel(blobs, size=0x2000, pointer=None, list_at=0x80):
    b = bytearray(size)
    struct.pack_into("<I", b, 4, LOAD + 0x40 + VIRT if pointer is None else pointer)
    struct.pack_into("<I", b, 0x40, LOAD + list_at + VIRT)
    at, pair = 0x1000, list_at
    for type_, blob in blobs:
        b[at:at + len(blob)] = blob
        struct.pack_into("<II", b, pair, type_, LOAD + at + VIRT)
        at, pair = at + len(blob) + 0x100, pair + 8
    return bytes(b)


def main():
    os.makedirs(CORPUS, exist_ok=True)
    board = compile_dts(os.path.join(FIXTURES, "board.dts"))
    empty = compile_dts(os.path.join(FIXTURES, "empty_root.dts"))
    seeds = {
        "three_blobs": kernel([(5, board), (7, empty), (10, board)]),
        "one_blob": kernel([(5, empty)]),
        "no_blob": kernel([]),
        "pointer_zero": kernel([(5, empty)], pointer=VIRT),
        "pointer_past_ram": kernel([(5, empty)], pointer=0xE0000000),
        "blob_past_the_range": kernel([(5, board)])[:0x1100],
    }
    for name, blob in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
