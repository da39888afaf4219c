#!/usr/bin/python3
# Writes the seed corpus of olm_tcp_fuzz: runs of segments from 192.168.77.2
# toward the loader's port 7007, as records {mode, length, IPv4 packet}
# (mode 3: both checksums mended by the harness, 0: left as written).
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus_tcp")
LOADER = bytes([192, 168, 77, 1])
PEER = bytes([192, 168, 77, 2])
SYN, ACK, FIN, RST, PSH = 0x02, 0x10, 0x01, 0x04, 0x08


def segment(seq, ack, flags, data=b"", options=b"", sport=40001, dport=7007):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      (20 + len(options)) // 4 << 4, flags, 5760, 0, 0) + options + data
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0, PEER, LOADER)
    return ip + tcp


def record(packet, mode=3):
    return bytes([mode]) + struct.pack("!H", len(packet)) + packet


def run(*records):
    return b"".join(records)


# The loader's first number is not known ahead: acknowledgements of 0 are
# refused, the fuzzer finds the rest from these.
hs = [record(segment(1000, 0, SYN, options=b"\x02\x04\x02\x18")),
      record(segment(1001, 0, ACK))]
cases = {
    "syn": run(hs[0]),
    "handshake_data_fin": run(*hs, record(segment(1001, 0, PSH | ACK, b"hello")),
                              record(segment(1006, 0, FIN | ACK))),
    "gap_then_fill": run(hs[0], record(segment(1101, 0, ACK, b"B" * 100)),
                         record(segment(1001, 0, ACK, b"A" * 100))),
    "one_byte_run": run(hs[0], *[record(segment(1010 + 2 * i, 0, ACK, b"x")) for i in range(8)]),
    "wrap": run(record(segment(0xFFFFFFF0, 0, SYN)),
                record(segment(0xFFFFFFF1, 0, ACK, b"W" * 64))),
    "rst": run(hs[0], record(segment(1001, 0, RST))),
    "closed_port": run(record(segment(5, 0, SYN, dport=9))),
    "bad_checksum": run(record(segment(1000, 0, SYN), mode=1)),
    "options": run(record(segment(1000, 0, SYN, options=b"\x01\x01\x08\x0a" + b"\0" * 8))),
    "timeout": run(hs[0], record(segment(1001, 0, ACK, b"t"), mode=7)),
}
os.makedirs(HERE, exist_ok=True)
for name, data in cases.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
