#!/usr/bin/python3
"""Outside peer: a stored password value made with python3-cryptography.

    peer_record.py HEX_VALUE... -- TEXT

The key is the MD5 digest of the values (hex-encoded; each ends with one line
feed unless it already does), zero-filled to 32 bytes. Prints "$$$$" and the
base-32 text of IV + AES-256-CBC(record), the record being the check word (MD5
of the rest, first 4 bytes), the big-endian length with NUL, the text, NUL, 0
and random filler up to a whole number of blocks of at least 32 bytes.
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

args = sys.argv[1:]
sep = args.index("--")
values = [bytes.fromhex(v) for v in args[:sep]]
text = args[sep + 1].encode()

material = b"".join(v if v.endswith(b"\n") else v + b"\n" for v in values)
key = hashlib.md5(material).digest() + bytes(16)

length = len(text) + 1
size = max(length + 9, 32)
size = (size + 15) // 16 * 16
rest = length.to_bytes(4, "big") + text + b"\0" + b"\0"
rest += os.urandom(size - 4 - len(rest))
record = hashlib.md5(rest).digest()[:4] + rest

iv = os.urandom(16)
enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
data = iv + enc.update(record) + enc.finalize()
data += bytes(-len(data) % 5)
print("$$$$" + base64.b32encode(data).decode())
