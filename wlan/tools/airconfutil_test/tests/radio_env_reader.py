#!/usr/bin/python3
"""Reads a radio environment buffer with struct and checks it against the
scenario the simulated daemon answered from.

    radio_env_reader.py SCENARIO IFNAME BUFFER

Written from the buffer's description alone: its own channel numbers, bands,
capability bits, RSSI quality and a hand-written table of channel spans.
Prints "ok" and exits 0 when everything matches, else one line per mismatch.
"""
import json
import struct
import sys

# (primary MHz, centre MHz, width bits) -> (lowest, highest) channel.
SPANS = {
    (2412, 2412, 1): (1, 3),
    (2437, 2447, 2): (4, 9),
    (2462, 2452, 2): (8, 13),
    (2472, 2472, 1): (10, 13),
    (2484, 2484, 1): (11, 13),
    (5180, 5210, 4): (36, 50),
    (5260, 5250, 8): (36, 66),
    (5500, 5500, 1): (98, 102),
    (5700, 5700, 1): (138, 140),
    (5720, 5720, 1): (142, 144),
    (5720, 5690, 4): (130, 144),
    (5745, 5745, 1): (149, 151),
    (5765, 5775, 4): (149, 163),
    (5785, 5795, 2): (155, 163),
    (5825, 5825, 1): (163, 167),
    (5845, 5815, 16): (149, 177),
    (5865, 5865, 1): (171, 175),
    (5885, 5885, 1): (175, 177),
    (5955, 5955, 1): (1, 3),
    (6135, 6185, 16): (31, 63),
    (6415, 6425, 32): (63, 127),
    (7095, 7105, 2): (223, 231),
    (7115, 7115, 1): (231, 233),
}

# Interface capability bits -> this library's bits.
CAPS = [
    (0x1 | 0x2, 0x1), (0x4 | 0x8, 0x2), (0x10, 0x4), (0x20, 0x8), (0x40, 0x10),
    (0x80, 0x20), (0x100, 0x40), (0x800, 0x80), (0x200, 0x100), (0x80000000, 0x200),
    (0x40000000, 0x400), (0x10000, 0x800), (0x20000, 0x1000), (0x40000, 0x2000),
    (0x80000, 0x4000), (0x100000, 0x8000), (0x200000, 0x10000), (0x400000, 0x20000),
    (0x800000, 0x40000), (0x1000000, 0x80000), (0x2000000, 0x100000),
    (0x4000000, 0x200000), (0x8000000, 0x400000),
]


def number(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def mhz_channel(mhz):
    if mhz == 2484:
        return 14
    if 2412 <= mhz <= 2472:
        return (mhz - 2407) // 5
    if 5150 <= mhz <= 5895:
        return (mhz - 5000) // 5
    if 5925 < mhz <= 7125:
        return (mhz - 5950) // 5
    return 0


def mhz_band(mhz):
    if 2400 <= mhz < 2500:
        return 1
    if 5150 <= mhz <= 5895:
        return 2
    if 5925 < mhz <= 7125:
        return 3
    return 4


def lib_caps(caps):
    out = 0
    for src, dst in CAPS:
        if caps & src:
            out |= dst
    return out


def quality(dbm):
    a = dbm & 0xff
    if a > 200:
        m, k = 26, 3774
    elif a >= 181:
        m, k = 200, -31200
    elif a >= 165:
        m, k = 312, -51480
    else:
        return 0
    return ((m * a + k) // 100 + 1) & 0xff


def p_u8(t, v):
    return (t, struct.pack("<B", v & 0xff))


def p_u16(t, v):
    return (t, struct.pack("<H", v & 0xffff))


def p_u32(t, v):
    return (t, struct.pack("<I", v & 0xffffffff))


def p_chan(c, lo, hi):
    return (5, struct.pack("<BBB", c, lo, hi))


def expected(scenario, ifname):
    radios = {r["name"]: r for r in scenario["radios"]}
    role = next(r for r in scenario["roles"] if r["ifname"] == ifname)
    radio = radios[role["radio"]]
    entries = []

    lowest, highest, primary = [number(x) for x in role["state"]["channel_ex"]]
    band = {1: 1, 2: 2, 4: 3}.get(number(role["config"].get("radioband", radio["band"])), 4)
    ci = role["state"].get("channel_info")
    if band == 4 and ci and number(ci["primary"]):
        band = mhz_band(number(ci["primary"]) // 1000)
    entries.append((1, [p_chan(primary, lowest, highest), p_u8(8, band),
                        p_u32(4, number(role["config"]["wlan_mode"]))]))

    for ap in radio.get("scan", {}).get("entries", []):
        ch = ap["channel"]
        mhz = number(ch["primary"]) // 1000
        centre = number(ch.get("centre", ch["primary"])) // 1000
        width = number(ch.get("width", 1))
        lo, hi = SPANS[(mhz, centre, width)]
        ssid = ap["ssid"].encode()[:32]
        bssid = bytes(int(b, 16) for b in ap["bssid"].split(":"))
        rssi = number(ap["rssi"])
        entries.append((2, [
            (1, ssid + b"\0"), p_u8(2, rssi), p_u8(11, quality(rssi)), p_u16(10, mhz),
            p_chan(mhz_channel(mhz), lo, hi), p_u8(8, mhz_band(mhz)),
            p_u32(4, number(ap["wlan_mode"])), p_u32(6, 0),
            p_u32(9, lib_caps(number(ap["capabilities"]))), (3, bssid)]))

    for nf in radio.get("noise_floor", []):
        mhz = number(nf["freq"]) // 1000
        c = mhz_channel(mhz)
        noise = int(number(nf["anpi"]) / 2.0 - 110.0)
        entries.append((7, [p_chan(c, c, c), p_u8(8, mhz_band(mhz)),
                            (12, struct.pack("<h", noise))]))

    # Radar events are the daemon's, of every radio.
    for r in scenario["radios"]:
        for ev in r.get("radar", []):
            c = mhz_channel(number(ev["freq"]) // 1000)
            entries.append((6, [p_chan(c, c, c), p_u32(7, number(ev["blocked_ms"]))]))
    scan_time = number(radio.get("scan", {}).get("time", 0))
    return scan_time, entries


def read(buf):
    count, low, high, entry_bytes = struct.unpack_from("<HIII", buf, 0)
    entries = []
    pos = 14
    end = 14 + entry_bytes
    while pos < end:
        etype, length = struct.unpack_from("<BI", buf, pos)
        pos += 5
        stop = pos + length
        params = []
        while pos < stop:
            ptype, plen = struct.unpack_from("<BB", buf, pos)
            params.append((ptype, bytes(buf[pos + 2:pos + 2 + plen])))
            pos += 2 + plen
        entries.append((etype, params))
    return count, low | (high << 32), entry_bytes, end, entries


def main():
    scenario = json.load(open(sys.argv[1]))
    buf = open(sys.argv[3], "rb").read()
    scan_time, want = expected(scenario, sys.argv[2])
    count, got_time, entry_bytes, end, got = read(buf)
    problems = []
    if count != len(want):
        problems.append("entry count %d, expected %d" % (count, len(want)))
    if got_time != scan_time:
        problems.append("scan time %d, expected %d" % (got_time, scan_time))
    if end != len(buf):
        problems.append("entry bytes %d for a buffer of %d" % (entry_bytes, len(buf)))
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            problems.append("entry %d: %r, expected %r" % (i, g, w))
    if len(got) != len(want):
        problems.append("%d entries read, expected %d" % (len(got), len(want)))
    for p in problems:
        print(p)
    if not problems:
        print("ok %d entries" % len(got))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
