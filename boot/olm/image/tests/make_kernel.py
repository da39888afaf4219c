#!/usr/bin/env python3
"""Writes a kernel image as a kernel slot holds it: magic 0xFEED1281, one
LZMA-compressed load record and the entry record.

The record unpacks at LOAD into a kernel body of SIZE bytes: at its start the
entry (LOAD), at +4 the kernel address (physical + 0x40000000) of a word at
+0x40 that holds the kernel address of the blob list at +0x80: one
{type, kernel address} pair per --dtb, in the order given, ended by {0, 0};
the blobs from +0x1000 on, each 0x4000 after the one before. --entry-pointer
puts another word at +4. --blobs-at-end makes the body end where its last
blob ends (SIZE is not used).
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_images  # noqa: E402  (the record layout, beside this file)

KERNEL_VIRT_OFFSET = 0x40000000


def body(load, size, dtbs, entry_pointer, blobs_at_end=False):
    if blobs_at_end and dtbs:
        size = 0x1000 + 0x4000 * (len(dtbs) - 1) + len(open(dtbs[-1][1], "rb").read())
    b = bytearray(size)
    struct.pack_into("<I", b, 0, 0xE1A00000)  # a no-op where the kernel starts
    pointer = load + 0x40 + KERNEL_VIRT_OFFSET if entry_pointer is None else entry_pointer
    struct.pack_into("<I", b, 4, pointer)
    struct.pack_into("<I", b, 0x40, load + 0x80 + KERNEL_VIRT_OFFSET)
    at, pair = 0x1000, 0x80
    for type_, path in dtbs:
        blob = open(path, "rb").read()
        b[at:at + len(blob)] = blob
        struct.pack_into("<II", b, pair, type_, load + at + KERNEL_VIRT_OFFSET)
        at, pair = at + 0x4000, pair + 8
    struct.pack_into("<II", b, pair, 0, 0)
    return bytes(b)


def image(load, data):
    stream = kernel_images.Encoders(None).python(data)
    return kernel_images.image(kernel_images.LZMA_FDT,
                               [kernel_images.lzma_record(load, data, stream)], entry=load)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--load", type=lambda s: int(s, 0), default=0x80208000)
    p.add_argument("--size", type=lambda s: int(s, 0), default=0x40000)
    p.add_argument("--dtb", action="append", default=[], metavar="TYPE=FILE")
    p.add_argument("--entry-pointer", type=lambda s: int(s, 0))
    p.add_argument("--blobs-at-end", action="store_true")
    a = p.parse_args()
    dtbs = [(int(t, 0), f) for t, f in (d.split("=", 1) for d in a.dtb)]
    data = body(a.load, a.size, dtbs, a.entry_pointer, a.blobs_at_end)
    with open(a.out, "wb") as f:
        f.write(image(a.load, data))


if __name__ == "__main__":
    main()
