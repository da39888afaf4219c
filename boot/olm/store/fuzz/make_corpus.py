#!/usr/bin/python3
"""Writes the seed corpus of olm_config_area_fuzz: configuration areas of 8
pages of 2048 bytes (a block with its list and pairs, records, wild pointers),
each after the byte that picks the copy and the upload size.

usage: make_corpus.py CORPUS_DIR
"""
import os
import struct
import sys

PAGE = 2048
SIZE = 8 * PAGE
BASE0 = 0x280000 + 0x40000 - SIZE  # pointers are relative to the area in copy 0


def area():
    return bytearray(b"\xff" * SIZE)


def block(a, page, list_ptr=0, pairs_ptr=0, ram=0x10000000):
    at = page * PAGE
    a[at:at + 0x9C] = bytes(0x9C)
    rows = [(0x0, 0x2C00000), (0xB00000, 0x400000), (0x0, 0x2C0000),
            (0x2C0000, 0x840000), (0xF00000, 0x400000), (0x1300000, 0x6D00000)]
    struct.pack_into("<III", a, at, 3, ram, 0)
    for i, (start, size) in enumerate(rows):
        struct.pack_into("<II", a, at + 0x0C + 8 * i, start, size)
    struct.pack_into("<IIII", a, at + 0x8C, 0x1234, 0xABCD, list_ptr, pairs_ptr)


def text(a, at, s):
    b = s.encode() + b"\0"
    a[at:at + len(b)] = b
    return BASE0 + at


def record(a, page, kind, typ, data, length=None):
    n = len(data) if length is None else length
    at = page * PAGE
    a[at:at + 4] = bytes([kind, typ, n >> 8, n & 0xFF])
    a[at + 4:at + 4 + len(data)] = data


def seeds():
    yield "erased", 0x00, area()

    a = area()
    names = [("annex", "A"), ("HWRevision", "244.1"), ("SerialNumber", "S1")]
    at = 0x300
    for n, v in names:
        text(a, at, n)
        at += len(n) + 1
        text(a, at, v)
        at += len(v) + 1
    a[at] = 0xFF
    v = text(a, 0x140, "Seed_Hub")
    n = text(a, 0x150, "ProductID")
    struct.pack_into("<IIII", a, 0x100, v, n, 0, 0)
    block(a, 0, BASE0 + 0x300, BASE0 + 0x100)
    record(a, 1, 1, 4, b"four" * 300)
    record(a, 3, 2, 9, b"nine")
    yield "block_list_pairs_records", 0x04, a

    b = bytearray(a)
    struct.pack_into("<II", b, 0x94, 0x7FFFFFFF, BASE0 + SIZE - 4)
    b[SIZE - 8:] = b"x" * 8
    yield "wild_pointers", 0x01, b

    c = area()
    block(c, 2, BASE0 + SIZE - 9, BASE0 - 16)
    text(c, SIZE - 9, "annex")
    record(c, 6, 2, 5, b"b" * 100, 0x1800)
    yield "record_past_the_end", 0x09, c

    d = area()
    record(d, 0, 1, 2, b"two")
    record(d, 1, 2, 12, b"the block's type")
    record(d, 2, 3, 1, b"no block")
    up = bytes([1, 7, 0, 20]) + b"u" * 60
    yield "unknown_type_and_upload", 0x02, d[:SIZE - 64] + up


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, lead, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([lead]) + bytes(data))


if __name__ == "__main__":
    main()
