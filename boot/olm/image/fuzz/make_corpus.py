#!/usr/bin/python3
# Writes the seed corpus of olm_fdt_unflatten_fuzz: blobs of the device-tree
# compiler from the library's test fixtures, and the same blobs damaged the
# ways the reader must refuse.
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")


def compile_dts(text):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"],
                          input=text.encode(), capture_output=True, check=True).stdout


def field(b, off):
    return struct.unpack_from(">I", b, off)[0]


def put(b, off, v):
    struct.pack_into(">I", b, off, v)


def insert_struct_word(blob, at, word):
    b = bytearray(blob)
    pos = field(b, 8) + at
    b[pos:pos] = struct.pack(">I", word)
    put(b, 4, field(b, 4) + 4)
    put(b, 36, field(b, 36) + 4)
    put(b, 12, field(b, 12) + 4)
    return bytes(b)


def deep(depth):
    opens = "".join("n%d {\n" % i for i in range(2, depth + 1))
    return "/dts-v1/;\n/ {\n" + opens + "};\n" * (depth - 1) + "};\n"


def main():
    os.makedirs(CORPUS, exist_ok=True)
    seeds = {}
    for name in ("board", "chosen_variables", "empty_root"):
        with open(os.path.join(FIXTURES, name + ".dts")) as f:
            seeds[name] = compile_dts(f.read())
    board = seeds["board"]
    v18 = bytearray(board)
    put(v18, 20, 18)
    seeds["version_18"] = bytes(v18)
    seeds["nop_in_root"] = insert_struct_word(board, 8, 4)
    seeds["truncated"] = board[:len(board) // 2]
    past = bytearray(board)
    put(past, 8, field(board, 4) + 4)
    seeds["struct_past_totalsize"] = bytes(past)
    long_prop = bytearray(board)
    put(long_prop, field(board, 8) + 12, 0xFFFFFFF0)
    seeds["prop_len_huge"] = bytes(long_prop)
    seeds["deep_33"] = compile_dts(deep(33))
    for name, blob in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
