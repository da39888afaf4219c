#!/usr/bin/python3
"""Echoes SIZE random bytes (seeded) through the loader's TCP echo port with
Linux's own TCP, writing and reading at once; prints "echoed N intact" or
"echoed N of SIZE damaged".

    tcp_echo_peer.py SIZE SEED
"""
import random
import socket
import sys
import threading

size, seed = int(sys.argv[1]), int(sys.argv[2])
data = random.Random(seed).randbytes(size)
s = socket.create_connection(("192.168.77.1", 7007), timeout=60)
writer = threading.Thread(target=s.sendall, args=(data,))
writer.start()
got = bytearray()
while len(got) < size:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
writer.join()
s.close()
if bytes(got) == data:
    print("echoed %d intact" % len(got))
else:
    print("echoed %d of %d damaged" % (len(got), size))
