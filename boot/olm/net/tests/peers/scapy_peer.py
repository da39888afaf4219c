#!/usr/bin/python3
"""Frames that the kernel's own stack would never send, toward the loader at
192.168.77.1 on the TAP device olm0, each case printing one line
"<case> ok" or "<case> FAIL <why>".

    scapy_peer.py LOADER_MAC
"""
import sys

from scapy.all import ICMP, IP, TCP, Dot1Q, Ether, Raw, conf, sendp, sniff

conf.verb = 0
IFACE = "olm0"
LOADER = "192.168.77.1"
loader_mac = sys.argv[1].lower()
PEER_MAC = "02:00:00:00:00:33"
PEER = "192.168.77.33"


def ping(seq, ip_fields=None, vlan=None, src=PEER, src_mac=PEER_MAC, dst=LOADER, dst_mac=None,
         payload=b"olm-peer-payload", icmp_fields=None):
    eth = Ether(src=src_mac, dst=dst_mac or loader_mac)
    ip = IP(src=src, dst=dst, **(ip_fields or {}))
    icmp = ICMP(type=8, id=0x4242, seq=seq, **(icmp_fields or {}))
    if vlan is not None:
        return eth / Dot1Q(vlan=vlan) / ip / icmp / payload
    return eth / ip / icmp / payload


def echo_reply(frame, timeout=5.0):
    """The loader's reply to frame, or None; the wait ends with the reply."""
    seq = frame[ICMP].seq
    got = sniff(iface=IFACE, timeout=timeout, count=1,
                started_callback=lambda: sendp(frame, iface=IFACE),
                lfilter=lambda r: r.src.lower() == loader_mac and ICMP in r and
                r[ICMP].type == 0 and r[ICMP].seq == seq)
    return got[0] if got else None


def silent(frame, timeout=0.4):
    """True when the loader sends nothing at all while the frame arrives."""
    def started():
        sendp(frame, iface=IFACE)

    got = sniff(iface=IFACE, timeout=timeout, started_callback=started,
                lfilter=lambda r: r.src.lower() == loader_mac)
    return len(got) == 0


def report(name, ok, why=""):
    print(name, "ok" if ok else "FAIL " + why, flush=True)


def main():
    r = echo_reply(ping(1))
    report("plain ping", r is not None and r.dst.lower() == PEER_MAC, "no reply")

    r = echo_reply(ping(2, vlan=5))
    report("802.1Q tagged ping", r is not None and r[ICMP].id == 0x4242 and
           Raw in r and r[Raw].load == b"olm-peer-payload", "no reply to the tagged frame")

    report("bad header checksum", silent(ping(3, ip_fields={"chksum": 0x1234})), "answered")
    report("bad ICMP checksum", silent(ping(4, icmp_fields={"chksum": 0x1234})), "answered")

    short = Ether(src=PEER_MAC, dst=loader_mac) / IP(src=PEER, dst=LOADER, ihl=4) / ICMP(seq=5)
    report("header length 16", silent(short), "answered")
    long_hdr = bytes(Ether(src=PEER_MAC, dst=loader_mac) /
                     IP(src=PEER, dst=LOADER, ihl=15, options=[]) / ICMP(seq=6))
    report("header length 60 beyond the frame", silent(Raw(long_hdr[:40])), "answered")
    oversize = Ether(src=PEER_MAC, dst=loader_mac) / IP(src=PEER, dst=LOADER, len=1500) / \
        ICMP(seq=7) / b"x"
    report("total length beyond the frame", silent(oversize), "answered")
    cut = bytes(ping(8))[:14 + 19]
    report("IPv4 header cut", silent(Raw(cut)), "answered")

    tcp = Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / \
        IP(src=PEER, dst="192.168.77.255") / TCP(sport=1234, dport=21, flags="S")
    report("TCP to the directed broadcast", silent(tcp), "answered")

    r = echo_reply(ping(9))
    report("still answering", r is not None, "no reply after the bad frames")

    # Five hosts fill the ARP cache, a sixth takes one entry's place; every
    # host is answered at its own MAC address.
    hosts = [("192.168.77.%d" % (40 + i), "02:00:00:00:01:%02x" % i) for i in range(6)]
    ok = True
    for rnd in range(2):
        for n, (ip, mac) in enumerate(hosts):
            r = echo_reply(ping(100 + 10 * rnd + n, src=ip, src_mac=mac))
            if r is None or r.dst.lower() != mac or r[IP].dst != ip:
                ok = False
    report("six hosts", ok, "a host was answered wrongly")


if __name__ == "__main__":
    main()
