#!/usr/bin/env python3
"""Kernel images for the loader's tests, built from the record layout alone
(struct, zlib's CRC-32) with streams from three LZMA encoders: Python's lzma
(raw LZMA1), xz --format=lzma with its 13-byte header cut, and the LZMA SDK's
encoder (lzma_sdk_encode, for lc + lp above 4).

  kernel_images.py --sdk-encoder PATH OUTDIR
writes OUTDIR/NAME.img for every case, and OUTDIR/NAME.load-0xADDR.bin with
the bytes each record must leave at its load address.
"""
import argparse
import lzma
import os
import struct
import subprocess
import zlib

PLAIN, PLAIN_ALT, RAM_IMAGE = 0xFEED4950, 0xFEEDFA42, 0xFEED9112
LZMA_FDT, LZMA_ONLY, LZMA_BOOT = 0xFEED1281, 0xFEED1ED0, 0xFEEDB007
LZMA_MAGIC = 0x075A0201
ENTRY = 0x80208000
# The loader's load buffer, where the tests put the *_in_buffer images.
LOAD_BUFFER = 0x882540E8


def payload(n, seed):
    """Kernel-like bytes: code-ish words, tables and text, compressible."""
    out = bytearray()
    words = [b"ldr r0, [pc]", b"\x00\x00\xa0\xe3", b"kernel text ", bytes(range(seed % 7, 64))]
    i = seed
    while len(out) < n:
        i = (i * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[i % len(words)]
        out += struct.pack("<I", i % 4096)
    return bytes(out[:n])


def plain_record(addr, data, bad_sum=False):
    s = (len(data) + addr + sum(data)) & 0xFFFFFFFF
    c = (-s) & 0xFFFFFFFF
    if bad_sum:
        c ^= 1
    return struct.pack("<II", len(data), addr) + data + struct.pack("<I", c)


class Encoders:
    def __init__(self, sdk):
        self.sdk = sdk

    def python(self, data, lc=3, lp=0, pb=2):
        f = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": 1 << 20}]
        return lzma.compress(data, format=lzma.FORMAT_RAW, filters=f)

    def xz(self, data, lc=3, lp=0, pb=2):
        out = subprocess.run(["xz", "--format=lzma", f"--lzma1=preset=6,lc={lc},lp={lp},pb={pb}",
                              "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
        return out[13:]

    def sdk_stream(self, data, lc=3, lp=0, pb=2, end_mark=0):
        return subprocess.run([self.sdk, str(lc), str(lp), str(pb), str(end_mark)], input=data,
                              stdout=subprocess.PIPE, check=True).stdout


def lzma_record(addr, data, stream, lc=3, lp=0, pb=2, props=None, magic=LZMA_MAGIC,
                crc=None, packed=None, unpacked=None):
    if props is None:
        props = lc + 9 * lp + 45 * pb
    header = struct.pack("<IIII", magic, len(stream) if packed is None else packed,
                         len(data) if unpacked is None else unpacked,
                         zlib.crc32(stream) if crc is None else crc)
    header += bytes([props]) + b"\0" * 7
    body = header + stream
    # The checksum word after a compressed record is never read.
    return struct.pack("<II", len(body), addr) + body + b"\xef\xbe\xad\xde"


def image(magic, records, entry=ENTRY):
    return struct.pack("<I", magic) + b"".join(records) + struct.pack("<II", 0, entry)


def cases(enc):
    """name -> (image bytes, {address: bytes left there})."""
    k = payload(3000, 1)
    k2 = payload(777, 2)
    big = payload(200 * 1024, 3)
    c = {}
    c["plain_one_record"] = (image(PLAIN, [plain_record(0x80208000, k)]), {0x80208000: k})
    c["plain_alt_three_records"] = (image(PLAIN_ALT, [plain_record(0x80208000, k),
                                                      plain_record(0x80400000, k2),
                                                      plain_record(0x80500003, b"xyz")]),
                                    {0x80208000: k, 0x80400000: k2, 0x80500003: b"xyz"})
    c["ram_image_plain"] = (image(RAM_IMAGE, [plain_record(0x81000000, k2)], 0x81000000),
                            {0x81000000: k2})
    c["plain_big_dots"] = (image(PLAIN, [plain_record(0x80208000, big)]), {0x80208000: big})
    c["plain_changed_byte"] = (image(PLAIN, [plain_record(0x80208000, k)])[:100] + b"\x55" +
                               image(PLAIN, [plain_record(0x80208000, k)])[101:], {})
    c["plain_bad_checksum"] = (image(PLAIN, [plain_record(0x80208000, k, bad_sum=True)]), {})
    c["bad_magic"] = (image(0xFEED4951, [plain_record(0x80208000, k)]), {})
    c["zero_length_first_record"] = (image(PLAIN, [], 0x80123456), {})
    c["cut_before_entry"] = (image(PLAIN, [plain_record(0x80208000, k)])[:-8], {0x80208000: k})
    c["plain_outside_ram"] = (image(PLAIN, [plain_record(0x70000000, k)]), {})
    c["plain_over_loader"] = (image(PLAIN, [plain_record(0x88100000, k)]), {})
    c["plain_end_over_loader"] = (image(PLAIN, [plain_record(0x88000000 - 100, k)]), {})
    c["plain_past_ram"] = (image(PLAIN, [plain_record(0x90000000 - 100, k)]), {})
    c["plain_after_loader"] = (image(PLAIN, [plain_record(0x882540E8, k2)]), {0x882540E8: k2})
    c["entry_address_zero"] = (image(PLAIN, [plain_record(0x80208000, k)], 0), {})
    c["entry_address_one"] = (image(PLAIN, [plain_record(0x80208000, k)], 1), {})
    c["zero_length_entry_one"] = (image(PLAIN, [], 1), {})
    # Lying in the load buffer: a record whose destination starts inside its
    # own bytes, one over the record behind it, and one below its bytes
    # (written only where the copy has read already).
    own = LOAD_BUFFER + 12
    c["plain_over_own_bytes_in_buffer"] = (image(PLAIN, [plain_record(own + 0x100, k)]), {})
    c["plain_over_next_record_in_buffer"] = (
        image(PLAIN, [plain_record(own + len(k) + 4 + 0x40, k), plain_record(0x80400000, k2)]), {})
    c["plain_below_own_bytes_in_buffer"] = (image(PLAIN, [plain_record(LOAD_BUFFER, k)]),
                                            {LOAD_BUFFER: k})

    s = enc.python(k)
    c["lzma_fdt_python"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s)]), {0x80208000: k})
    c["lzma_python_two_records"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s),
                                                     lzma_record(0x80600000, k2,
                                                                 enc.python(k2))]),
                                    {0x80208000: k, 0x80600000: k2})
    c["lzma_only_xz"] = (image(LZMA_ONLY, [lzma_record(0x80208000, k, enc.xz(k))]),
                         {0x80208000: k})
    c["lzma_boot_sdk"] = (image(LZMA_BOOT, [lzma_record(0x80208000, k, enc.sdk_stream(k))]),
                          {0x80208000: k})
    c["lzma_sdk_end_mark"] = (image(LZMA_FDT,
                                    [lzma_record(0x80208000, k, enc.sdk_stream(k, end_mark=1))]),
                              {0x80208000: k})
    s5 = enc.sdk_stream(k, lc=4, lp=1, pb=0)
    c["lzma_lc_lp_5"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s5, lc=4, lp=1, pb=0)]),
                         {0x80208000: k})
    s84 = enc.sdk_stream(k2, lc=8, lp=4, pb=2)
    c["lzma_lc8_lp4"] = (image(LZMA_FDT, [lzma_record(0x80208000, k2, s84, lc=8, lp=4, pb=2)]),
                         {})
    c["lzma_properties_225"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s, props=225)]), {})
    bad = bytearray(s)
    bad[len(bad) // 2] ^= 0x40
    c["lzma_crc_mismatch"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, bytes(bad),
                                                           crc=zlib.crc32(s))]), {})
    c["lzma_stream_damaged"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, bytes(bad))]), {})
    c["lzma_bad_header_magic"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s,
                                                               magic=0x075A0202)]), {})
    c["lzma_packed_past_record"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s,
                                                                 packed=len(s) + 1)]), {})
    c["lzma_short_unpacked"] = (image(LZMA_FDT, [lzma_record(0x80208000, k, s,
                                                             unpacked=len(k) - 1)]), {})
    c["lzma_over_loader"] = (image(LZMA_FDT, [lzma_record(0x88000000 - 1000, k, s)]), {})
    c["lzma_outside_ram"] = (image(LZMA_FDT, [lzma_record(0x20000000, k, s)]), {})
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sdk-encoder", required=True)
    ap.add_argument("outdir")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    for name, (img, loads) in cases(Encoders(a.sdk_encoder)).items():
        with open(os.path.join(a.outdir, name + ".img"), "wb") as f:
            f.write(img)
        for addr, data in loads.items():
            with open(os.path.join(a.outdir, f"{name}.load-0x{addr:08x}.bin"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
