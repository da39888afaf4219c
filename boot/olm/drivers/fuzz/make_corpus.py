#!/usr/bin/python3
# Writes the seed corpus of olm_onfi_param_fuzz: parameter pages as chips
# answer them, sound and unsound.
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def crc(data):
    c = 0x4F4E
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) if c & 0x8000 else c << 1
            c &= 0xFFFF
    return c


def page(page_size, spare, pages, blocks, vendor=0xC2, ecc=4, wide=0):
    p = bytearray(256)
    p[0:4] = b"ONFI"
    struct.pack_into("<HH", p, 4, 2, wide)
    p[32:44] = b"MACRONIX    "
    p[64] = vendor
    struct.pack_into("<I", p, 80, page_size)
    struct.pack_into("<H", p, 84, spare)
    struct.pack_into("<II", p, 92, pages, blocks)
    p[100] = 1
    p[112] = ecc
    struct.pack_into("<H", p, 254, crc(p[:254]))
    return bytes(p) * 2


os.makedirs(HERE, exist_ok=True)
seeds = {
    "onfi_2k": page(2048, 64, 64, 1024),
    "onfi_2k_wide": page(2048, 64, 64, 1024, wide=1),
    "onfi_4k_8bit": page(4096, 256, 64, 512, ecc=8),
    "sixteen_codewords": page(8192, 448, 64, 64),
    "buffer_too_small": page(4096, 512, 64, 64),
    "no_blocks": page(2048, 64, 64, 0),
    "huge_block": page(4096, 128, 0x100000, 16),
    "odd_page": page(3000, 64, 64, 1024),
    "zeros": bytes(512),
    "short": b"ONFI\x02\x00",
}
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
