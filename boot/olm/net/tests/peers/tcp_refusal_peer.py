#!/usr/bin/python3
"""Segments to a TCP port of the loader at 192.168.77.1 that nobody listens
on, from a host the loader learns from the segments themselves; each case
prints "<case> ok" or "<case> FAIL <why>".

    tcp_refusal_peer.py LOADER_MAC
"""
import random
import sys
import threading

from scapy.all import IP, TCP, Ether, Raw, conf, sendp, sniff

conf.verb = 0
IFACE = "olm0"
LOADER = "192.168.77.1"
loader_mac = sys.argv[1].lower()
PEER_MAC = "02:00:00:00:00:44"
PEER = "192.168.77.44"
CLOSED = 9


def frame(tcp, payload=b""):
    f = Ether(src=PEER_MAC, dst=loader_mac) / IP(src=PEER, dst=LOADER) / tcp
    return f / Raw(payload) if payload else f


def replies(frames, timeout=3.0):
    """The loader's TCP frames while the frames go out, by destination port.
    Frames go out 10 ms apart, from a thread of their own so that the sniffer
    reads meanwhile: the board's receive ring holds 16, and a burst that outruns
    a poll pass the host has descheduled is dropped, as on the wire."""
    ports = {f[TCP].sport for f in frames}
    got = sniff(iface=IFACE, timeout=timeout, count=len(frames),
                started_callback=lambda: threading.Thread(
                    target=sendp, args=(frames,), kwargs={"iface": IFACE, "inter": 0.01}).start(),
                lfilter=lambda r: r.src.lower() == loader_mac and TCP in r and
                r[TCP].dport in ports)
    return {r[TCP].dport: r for r in got}


def report(name, ok, why=""):
    print(name, "ok" if ok else "FAIL " + why, flush=True)


def to_sender(r):
    return r.dst.lower() == PEER_MAC and r[IP].dst == PEER


def main():
    cases = [
        ("FIN", TCP(sport=4001, dport=CLOSED, seq=7000, flags="F"), b"", 7001),
        ("data without flags", TCP(sport=4002, dport=CLOSED, seq=9000, flags=0), b"0123456789",
         9010),
        ("no flags", TCP(sport=4003, dport=CLOSED, seq=0xFFFFFFFF, flags=0), b"",
         0xFFFFFFFF),
        ("PSH with data", TCP(sport=4004, dport=CLOSED, seq=100, flags="P"), b"abc", 103),
    ]
    for name, tcp, payload, ack in cases:
        r = replies([frame(tcp, payload)]).get(tcp.sport)
        report(name, r is not None and to_sender(r) and r[TCP].sport == CLOSED and
               r[TCP].flags == "RA" and r[TCP].seq == 0 and r[TCP].ack == ack,
               "reply " + (r.summary() + f" ack {r[TCP].ack}" if r is not None else "none"))

    rng = random.Random(7)
    strays = [frame(TCP(sport=5000 + i, dport=CLOSED, seq=rng.getrandbits(32),
                        ack=rng.getrandbits(32), flags="A")) for i in range(100)]
    got = replies(strays, timeout=8.0)
    wrong = [f[TCP].sport for f in strays
             if f[TCP].sport not in got or not to_sender(got[f[TCP].sport]) or
             got[f[TCP].sport][TCP].flags != "R" or got[f[TCP].sport][TCP].seq != f[TCP].ack]
    report("stray ACKs reset at their acknowledgement", not wrong,
           f"{len(wrong)} of {len(strays)} not, first port {wrong[:1]}")


if __name__ == "__main__":
    main()
