#!/usr/bin/python3
# Writes the seed corpus of olm_net_receive_fuzz: frames toward the loader
# at 192.168.77.1, sound and unsound.
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
LOADER_MAC = bytes([2, 0x4B, 0x56, 0, 0, 1])
PEER_MAC = bytes([2, 0, 0, 0, 0, 2])
BCAST = b"\xff" * 6
LOADER = bytes([192, 168, 77, 1])
PEER = bytes([192, 168, 77, 2])


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ether(dest, src, typ, payload):
    return dest + src + struct.pack("!H", typ) + payload


def ipv4(src, dst, proto, payload, ihl=5, total=None):
    total = 4 * ihl + len(payload) if total is None else total
    h = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 1, 0, 64, proto, 0, src, dst))
    h += bytes(4 * ihl - 20)
    struct.pack_into("!H", h, 10, csum(bytes(h)))
    return bytes(h) + payload


def udp(src, dst, sport, dport, payload):
    u = bytearray(struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)
    ph = src + dst + struct.pack("!BBH", 0, 17, len(u))
    struct.pack_into("!H", u, 6, csum(ph + bytes(u)))
    return bytes(u)


def echo(ident, seq, data):
    m = bytearray(struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data)
    struct.pack_into("!H", m, 2, csum(bytes(m)))
    return bytes(m)


def arp(op, smac, sip, tmac, tip):
    return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, smac, sip, tmac, tip)


def discovery(kind, addr, tag=b"\x07\x00\x12\x01"):
    return tag + struct.pack("<I", kind) + addr + bytes(4)


frames = {
    "arp_request": ether(BCAST, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER, bytes(6), LOADER)),
    "ping": ether(LOADER_MAC, PEER_MAC, 0x0800, ipv4(PEER, LOADER, 1, echo(1, 1, bytes(range(56))))),
    "vlan_ping": ether(LOADER_MAC, PEER_MAC, 0x8100,
                       b"\x00\x05\x08\x00" + ipv4(PEER, LOADER, 1, echo(2, 3, b"x" * 8))),
    "discovery": ether(BCAST, PEER_MAC, 0x0800,
                       ipv4(PEER, b"\xff" * 4, 17,
                            udp(PEER, b"\xff" * 4, 5035, 5035, discovery(1, bytes(4))))),
    "discovery_new_address": ether(BCAST, PEER_MAC, 0x0800,
                                   ipv4(PEER, b"\xff" * 4, 17,
                                        udp(PEER, b"\xff" * 4, 40000, 5035,
                                            discovery(1, bytes([10, 0, 0, 7]))))),
    "header_length_15": ether(LOADER_MAC, PEER_MAC, 0x0800,
                              ipv4(PEER, LOADER, 1, echo(1, 1, b""), ihl=15))[:40],
    "total_beyond_frame": ether(LOADER_MAC, PEER_MAC, 0x0800,
                                ipv4(PEER, LOADER, 1, echo(1, 1, b"abc"), total=1500)),
    "tcp_to_broadcast": ether(BCAST, PEER_MAC, 0x0800,
                              ipv4(PEER, bytes([192, 168, 77, 255]), 6, bytes(20))),
    "short": b"\x00" * 13,
}

os.makedirs(HERE, exist_ok=True)
for name, frame in frames.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(frame)
