#!/usr/bin/python3
"""Writes the seed corpus of mtdlib_partition_table_fuzz from the carried boot
flash image: its MIBIB block as a NAND and a NOR partition, and variants of
its SYSPARTI (count 0, count 33, full 16-byte names, cut short).

usage: make_corpus.py BootFlashImage.bin CORPUS_DIR
"""
import os
import struct
import sys

MIBIB_OFFSET = 0x80000
PAGE = 0x800
NOR_UNIT = 256
TABLE = 912


def crc32(data, crc=0):
    # MSB first, polynomial 0x04C11DB7, no reflection, no final xor.
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def nand_block(header, sysparti, usrparti, crcblk_head, pages_per_block=4):
    pad = lambda rec: rec + b"\xff" * (PAGE - len(rec))
    recs = [pad(header), pad(sysparti), pad(usrparti)]
    crc = crc32(b"".join(recs))
    recs.append(pad(crcblk_head[:12] + struct.pack("<I", crc)))
    return b"".join(recs) + b"\xff" * (PAGE * (pages_per_block - 4))


def nor_block(header, sysparti, usrparti, crcblk_head, size=0x1000):
    pad = lambda rec, n: rec + b"\xff" * (n - len(rec))
    units = pad(header, NOR_UNIT) + pad(sysparti, 4 * NOR_UNIT) + pad(usrparti, 4 * NOR_UNIT)
    crc = crc32(units)
    block = units + pad(crcblk_head[:12] + struct.pack("<I", crc), NOR_UNIT)
    return pad(block, size)


def with_count(table, count):
    return table[:12] + struct.pack("<I", count) + table[16:]


def with_full_names(table):
    out = bytearray(table)
    count = min(struct.unpack_from("<I", table, 12)[0], 32)
    for i in range(count):
        at = 16 + 28 * i
        name = bytes(out[at:at + 16]).split(b"\0")[0]
        out[at:at + 16] = (name + b"_" * 16)[:16]
    # One that is a full-length neighbour of a copy name.
    out[16:32] = b"0:APPSBL_B_____X"
    return bytes(out)


def main():
    image, corpus = sys.argv[1], sys.argv[2]
    data = open(image, "rb").read()
    block = data[MIBIB_OFFSET:MIBIB_OFFSET + 4 * PAGE]
    header, sysparti, usrparti, crcblk = (block[i * PAGE:(i + 1) * PAGE] for i in range(4))
    header, sysparti, usrparti = header[:16], sysparti[:TABLE], usrparti[:TABLE]
    nand = b"\x02"  # NAND, writesize 0x800, 4 pages per block
    nor = b"\x15"   # NOR, writesize 0x100, 16 pages per block
    seeds = {
        "carried_nand": nand + block,
        "carried_nor": nor + nor_block(header, sysparti, usrparti, crcblk),
        "count_0": nand + nand_block(header, with_count(sysparti, 0), usrparti, crcblk),
        "count_33": nand + nand_block(header, with_count(sysparti, 33), usrparti, crcblk),
        "full_16_byte_names": nand + nand_block(header, with_full_names(sysparti), usrparti, crcblk),
        "cut_inside_sysparti": nand + block[:PAGE + 400],
        "wrong_crc_then_valid": nand + block[:3 * PAGE] + crcblk[:12] + b"\0\0\0\0" + crcblk[16:] + block,
    }
    os.makedirs(corpus, exist_ok=True)
    for name, seed in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(seed)


main()
