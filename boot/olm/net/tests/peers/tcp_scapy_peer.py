#!/usr/bin/python3
"""A TCP peer made of single segments toward the loader's echo port 7007, from
192.168.77.50, an address the kernel does not own (so it sends no resets into
the session), starting at a chosen sequence number; each case prints
"<case> ok" or "<case> FAIL <why>".

    tcp_scapy_peer.py LOADER_MAC ISN
"""
import sys
import time

from scapy.all import IP, TCP, Ether, Raw, AsyncSniffer, conf, sendp

conf.verb = 0
IFACE = "olm0"
LOADER = "192.168.77.1"
loader_mac = sys.argv[1].lower()
isn = int(sys.argv[2], 0)
PEER_MAC = "02:00:00:00:00:50"
PEER = "192.168.77.50"
SPORT = 41050
MASK = 0xFFFFFFFF


def data_of(t):
    """A segment's payload without the padding of a minimum frame."""
    return bytes(t[Raw].load) if Raw in t else b""


class Peer:
    def __init__(self):
        self.seq = isn
        self.ack = 0
        self.echoed = bytearray()
        self.seen = {}

    def segment(self, flags, seq=None, data=b"", chksum=None, ack=None):
        tcp = TCP(sport=SPORT, dport=7007, flags=flags, window=5760,
                  seq=(self.seq if seq is None else seq) & MASK,
                  ack=self.ack if ack is None else ack)
        if chksum is not None:
            tcp.chksum = chksum
        frame = Ether(src=PEER_MAC, dst=loader_mac) / IP(src=PEER, dst=LOADER) / tcp
        return frame / Raw(data) if data else frame

    def send(self, frame, wait=0.4):
        """Sends frame; gives the loader's segments of the next `wait` s,
        acknowledging the data they echo."""
        sniffer = AsyncSniffer(iface=IFACE, lfilter=lambda r: r.src.lower() == loader_mac and
                               TCP in r and r[TCP].dport == SPORT)
        sniffer.start()
        time.sleep(0.05)
        sendp(frame, iface=IFACE)
        time.sleep(wait)
        got = sniffer.stop() or []
        for r in got:
            t = r[TCP]
            payload = data_of(t)
            if payload:
                offset = (t.seq - self.loader_isn - 1) & MASK
                self.seen[offset] = payload
                while len(self.echoed) in self.seen:
                    self.echoed += self.seen.pop(len(self.echoed))
        if any(data_of(r[TCP]) for r in got):
            self.ack = (self.loader_isn + 1 + len(self.echoed)) & MASK
            sendp(self.segment("A"), iface=IFACE)
        return [r[TCP] for r in got]


def report(case, ok, why=""):
    print("%s %s" % (case, "ok" if ok else "FAIL " + why))
    sys.stdout.flush()


p = Peer()
p.loader_isn = 0
replies = p.send(p.segment("S"))
synack = [t for t in replies if (int(t.flags) & 0x12) == 0x12]
if not synack:
    report("handshake", False, "no SYN|ACK")
    sys.exit(1)
p.loader_isn = synack[0].seq
p.seq = (isn + 1) & MASK
p.ack = (p.loader_isn + 1) & MASK
p.send(p.segment("A"), wait=0.1)
report("handshake", True)

stream = bytes((i * 7 + 3) & 0xFF for i in range(600))
base = p.seq

# A gap: the later half first, acknowledged with the old number, then the
# first half; both come back in order.
r = p.send(p.segment("PA", seq=base + 100, data=stream[100:200]))
report("gap acknowledged with the old number", any(t.ack == base & MASK for t in r),
       str([(t.flags, t.ack) for t in r]))
p.send(p.segment("PA", seq=base, data=stream[0:100]))
report("gap filled", bytes(p.echoed) == stream[:200], "%d echoed" % len(p.echoed))

# An overlapping retransmission: only its new bytes are taken.
p.send(p.segment("PA", seq=base + 150, data=stream[150:300]))
report("overlap", bytes(p.echoed) == stream[:300], "%d echoed" % len(p.echoed))

# Duplicate acknowledgements change nothing.
for _ in range(3):
    p.send(p.segment("A", seq=base + 300), wait=0.1)
p.send(p.segment("PA", seq=base + 300, data=stream[300:350]))
report("duplicate acknowledgements", bytes(p.echoed) == stream[:350], "%d echoed" % len(p.echoed))

# A bad checksum: no answer, the data not taken. A loaded machine may still
# deliver the previous segment's acknowledgement here; it acknowledges only
# what came before and echoes nothing new.
r = p.send(p.segment("PA", seq=base + 350, data=stream[350:400], chksum=0x1234))
answers = [t for t in r if t.ack != (base + 350) & MASK]
report("bad checksum unanswered", not answers and bytes(p.echoed) == stream[:350], str(r))

# A run of 1-byte segments ahead of rcv_nxt, each acknowledged; then the
# stream goes on from where it was.
acked = 0
for i in range(40):
    r = p.send(p.segment("A", seq=base + 420 + 2 * i, data=b"x"), wait=0.05)
    acked += any(t.ack == (base + 350) & MASK for t in r)
report("one-byte run acknowledged", acked >= 30, "%d of 40" % acked)
p.send(p.segment("PA", seq=base + 350, data=stream[350:600]), wait=0.8)
report("stream after the run", bytes(p.echoed[:600]) == stream, "%d echoed" % len(p.echoed))

p.send(p.segment("R", seq=base + 600), wait=0.3)
report("reset", True)
