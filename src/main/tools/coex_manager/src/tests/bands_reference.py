#!/usr/bin/python3
"""Reference for coex_manager's interference bands, written from their
description and independent of the C++ code.

Input, one case per line: TONE_PARAM BAND_PLAN GROUP CUR(512, comma-separated)
REF(512). Output per case: the result and the 8 entries as START:STOP.
"""
import sys

SPACING_DHZ = 43125  # 4312.5 Hz
NOTCHES = [(3500000, 4000000), (7000000, 7300000), (10100000, 10150000), (14000000, 14350000),
           (18068000, 18168000), (21000000, 21450000), (24890000, 24990000), (28000000, 29700000)]
LOW, HIGH, STEP = 1800000, 67500000, 200000


def tone_hz(tone_param, group, t):
    return t * (group or 1) * (tone_param or 1) * SPACING_DHZ // 10


def in_plc_band(f):
    return 1800000 <= f <= 86130000 and not any(a <= f <= b for a, b in NOTCHES)


def grid(hz):
    if hz >= 4294800000:
        return 4294800000
    q, r = divmod(hz, STEP)
    return (q + 1) * STEP if r > STEP // 2 else q * STEP


def bands(cur, ref, tone_param, group):
    table = [[0, 0] for _ in range(8)]
    freq = [tone_hz(tone_param, group, t) for t in range(512)]
    if cur[0] > ref[0]:
        return 1, table
    threshold = max([ref[t] - cur[t] for t in range(512) if ref[t] >= cur[t]], default=0) / 2
    looked = [t for t in range(512) if LOW <= grid(freq[t]) <= HIGH]
    is_open, k, prev = False, 0, None
    for t in looked:
        g = grid(freq[t])
        if in_plc_band(freq[t]) and ref[t] - cur[t] > threshold:
            if not is_open:
                is_open = True
                if k > 0 and g <= table[k - 1][1] and table[k - 1][1] - g < STEP:
                    k -= 1
                else:
                    table[k][0] = g
        elif is_open and prev - table[k][0] >= STEP:
            table[k][1] = prev
            is_open = False
            if k == 7:
                return 1, table
            k += 1
        prev = g
    if is_open:
        top = max(grid(freq[t]) for t in looked)
        table[k][1] = top
        if top - table[k][0] < STEP:
            start = top - STEP
            if k > 0 and start < table[k - 1][1]:
                table[k - 1][1] = top
                table[k] = [0, 0]
            else:
                table[k][0] = start
    return 0, table


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    tp, _plan, group = int(w[0]), int(w[1]), int(w[2])
    cur = [int(x) for x in w[3].split(",")]
    ref = [int(x) for x in w[4].split(",")]
    r, table = bands(cur, ref, tp, group)
    print(r, " ".join("%d:%d" % (s, e) for s, e in table))
