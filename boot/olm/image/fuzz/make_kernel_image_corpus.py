#!/usr/bin/env python3
"""Writes the committed corpus of kernel_image_fuzz: small cases of the image
generator (boot/olm/image/tests/kernel_images.py), each behind two bytes that
pick the split point.  make_kernel_image_corpus.py --sdk-encoder PATH CORPUS_DIR"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import kernel_images  # noqa: E402

PICKED = ["plain_one_record", "plain_alt_three_records", "zero_length_first_record",
          "plain_over_loader", "cut_before_entry", "lzma_fdt_python", "lzma_lc_lp_5",
          "lzma_lc8_lp4", "lzma_properties_225", "lzma_packed_past_record",
          "lzma_stream_damaged", "lzma_short_unpacked"]

ap = argparse.ArgumentParser()
ap.add_argument("--sdk-encoder", required=True)
ap.add_argument("corpus")
a = ap.parse_args()
cases = kernel_images.cases(kernel_images.Encoders(a.sdk_encoder))
os.makedirs(a.corpus, exist_ok=True)
for i, name in enumerate(PICKED):
    img = cases[name][0]
    with open(os.path.join(a.corpus, name), "wb") as f:
        f.write(struct.pack("<H", (i * 997 + 13) % max(1, len(img))) + img)
