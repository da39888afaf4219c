#!/usr/bin/python3
"""Writes the seed corpus of olm_spare_rewrite_fuzz: block rewrite records
(whole and cut spares, a block cut in its rewrite or written since, two
pairs, a short record, one naming the boot partition, one outside its
window) with the pages of blocks 8-15 they refer to.

usage: make_spare_rewrite_corpus.py CORPUS_DIR
"""
import os
import struct
import sys
import zlib

PAGE = 2048
PAGES = 64
BLOCK = PAGE * PAGES
MAGIC = 0x53505232


def page(block, n, data):
    """A page of block 8-15 in store_chip's form: page (from block 8), kind, length, bytes."""
    return struct.pack('<HBH', (block - 8) * PAGES + n, 0, len(data)) + data


def block_crc(pages):
    """The CRC-32 of a block holding these {page number: bytes}, erased elsewhere."""
    b = bytearray(b'\xff' * BLOCK)
    for n, data in pages.items():
        b[n * PAGE:n * PAGE + len(data)] = data
    return zlib.crc32(bytes(b))


def record(pairs, length=None, window=(8, 16)):
    r = struct.pack('>IIII', MAGIC, len(pairs), window[0] * BLOCK, window[1] * BLOCK)
    for block, spare, old_crc, crc in pairs:
        r += struct.pack('>IIII', block * BLOCK, spare * BLOCK, old_crc, crc)
    r = r.ljust(48, b'\0')
    return r[:length] if length is not None else r


def seed(rec, pages):
    return bytes([len(rec)]) + rec + b''.join(pages)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    old, new = b'o' * 100, b'n' * 100 + b'trailer!'
    was, crc = block_crc({0: old}), block_crc({0: new})
    pair, pair9 = (8, 12, was, crc), (9, 13, was, crc)
    seeds = {
        'whole_spare': seed(record([pair]), [page(8, 0, old), page(12, 0, new)]),
        'cut_spare': seed(record([pair]), [page(8, 0, old), page(12, 0, new[:50])]),
        'block_done': seed(record([pair]), [page(8, 0, new), page(12, 0, new)]),
        'block_cut': seed(record([pair]), [page(12, 0, new)]),  # erased, not yet programmed
        'block_written_since': seed(record([pair]), [page(8, 0, b'x' * 9), page(12, 0, new)]),
        'two_pairs': seed(record([pair, pair9]),
                          [page(8, 0, old), page(9, 0, old), page(12, 0, new), page(13, 0, new)]),
        'short_record': seed(record([pair], 47), [page(12, 0, new)]),
        'boot_partition': seed(record([(0, 12, was, crc)], window=(0, 16)), [page(12, 0, new)]),
        'store_spare': seed(record([(8, 3, was, crc)], window=(0, 16)), [page(8, 0, old)]),
        'outside_window': seed(record([pair], window=(8, 12)), [page(8, 0, old), page(12, 0, new)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
