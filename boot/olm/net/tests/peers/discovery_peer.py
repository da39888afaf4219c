#!/usr/bin/python3
"""The recovery tool's side of discovery: one request from UDP port 5035 to
the LAN's broadcast address, and the reply it gets back.

    discovery_peer.py [--wait=SECONDS] KIND ADDRESS [TAG [LENGTH]]

KIND is the request's kind word, ADDRESS the address to give the loader
(0.0.0.0: keep), TAG the four tag bytes in hexadecimal (default 07001201),
LENGTH cuts the request to that many bytes. Prints the reply's bytes in
hexadecimal and the address it came from, or "none" when none came within
SECONDS (default 5: a loaded machine may answer late; a reply that comes
returns at once).
"""
import socket
import struct
import sys

BROADCAST = "192.168.77.255"
PORT = 5035


def main():
    wait = 5.0
    if len(sys.argv) > 1 and sys.argv[1].startswith("--wait="):
        wait = float(sys.argv.pop(1)[len("--wait="):])
    kind = int(sys.argv[1], 0)
    address = socket.inet_aton(sys.argv[2])
    tag = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else bytes([7, 0, 0x12, 1])
    request = tag + struct.pack("<I", kind) + address + bytes(4)
    if len(sys.argv) > 4:
        request = request[: int(sys.argv[4])]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", PORT))
    s.settimeout(wait)
    s.sendto(request, (BROADCAST, PORT))
    try:
        while True:
            data, peer = s.recvfrom(2048)
            # Our own broadcast comes back to us as well.
            if data != request:
                print(data.hex(), peer[0], peer[1])
                return
    except socket.timeout:
        print("none")


if __name__ == "__main__":
    main()
