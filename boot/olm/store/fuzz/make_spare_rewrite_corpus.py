#!/usr/bin/python3
"""Writes the seed corpus of olm_spare_rewrite_fuzz: block rewrite records
(whole and cut spares, two pairs, a short record, one naming the boot
partition) with the pages of blocks 8-15 they refer to.

usage: make_spare_rewrite_corpus.py CORPUS_DIR
"""
import os
import struct
import sys
import zlib

PAGE = 2048
PAGES = 64
BLOCK = PAGE * PAGES
MAGIC = 0x53505257


def page(block, n, data):
    """A page of block 8-15 in store_chip's form: page (from block 8), kind, length, bytes."""
    return struct.pack('<HBH', (block - 8) * PAGES + n, 0, len(data)) + data


def block_crc(pages):
    """The CRC-32 of a block holding these {page number: bytes}, erased elsewhere."""
    b = bytearray(b'\xff' * BLOCK)
    for n, data in pages.items():
        b[n * PAGE:n * PAGE + len(data)] = data
    return zlib.crc32(bytes(b))


def record(pairs, length=None):
    r = struct.pack('>II', MAGIC, len(pairs))
    for block, spare, crc in pairs:
        r += struct.pack('>III', block * BLOCK, spare * BLOCK, crc)
    r = r.ljust(32, b'\0')
    return r[:length] if length is not None else r


def seed(rec, pages):
    return bytes([len(rec)]) + rec + b''.join(pages)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    old, new = b'o' * 100, b'n' * 100 + b'trailer!'
    crc = block_crc({0: new})
    seeds = {
        'whole_spare': seed(record([(8, 12, crc)]), [page(8, 0, old), page(12, 0, new)]),
        'cut_spare': seed(record([(8, 12, crc)]), [page(8, 0, old), page(12, 0, new[:50])]),
        'block_done': seed(record([(8, 12, crc)]), [page(8, 0, new), page(12, 0, new)]),
        'two_pairs': seed(record([(8, 12, crc), (9, 13, crc)]),
                          [page(8, 0, old), page(9, 0, old), page(12, 0, new), page(13, 0, new)]),
        'short_record': seed(record([(8, 12, crc)], 31), [page(12, 0, new)]),
        'boot_partition': seed(record([(0, 12, crc)]), [page(12, 0, new)]),
        'store_spare': seed(record([(8, 3, crc)]), [page(8, 0, old)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
