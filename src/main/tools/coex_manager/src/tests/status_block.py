#!/usr/bin/python3
"""Outside reader of coex_manager's status block (key 20160122, 30224 bytes).

dump SETUP: prints "name value" lines read at the block's documented offsets
(SETUP "current": the setup the block names as current).
peer: takes the block's reader lock, prints "ready", then answers commands one
line each: "get NAME SETUP" (a field of dump), "release", "quit".
serve: prints "ready", then answers "dump SETUP" with the fields of dump on one
line ("name value" pairs joined by tabs), each read under the reader lock.
"""
import struct
import sys

import sysv_ipc

KEY = 20160122
SIZE = 30224
SETUP = 7184
SETUPS_AT = 112
DEV = 196
MEAS = 232


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def i16(b, o):
    return struct.unpack_from("<h", b, o)[0]


def text(b, o):
    return b[o:o + 32].split(b"\0", 1)[0].decode()


def mac(b, o):
    return ":".join("%02x" % x for x in b[o:o + 6])


def fields(b, s):
    base = SETUPS_AT + s * SETUP
    f = {}
    names = ["Setups", "CmdStart", "CmdStop", "CmdDefault", "StateUndef", "StateErr", "StateP1",
             "StateP2", "StateStopped", "StateDefault"]
    for k, n in enumerate(names):
        f[n] = u32(b, 4 * k)
    f["UiCtrl"] = text(b, 40)
    f["Error"] = text(b, 72)
    f["CrntSet"] = u32(b, 104)
    f["LastSet"] = u32(b, 108)
    f["Dur"] = u32(b, base)
    f["Rat"] = u32(b, base + 4)
    d0 = base + 8
    f["Dev0Mac"] = mac(b, d0)
    f["Dev0Stat"] = i32(b, d0 + 8)
    f["Dev0Up"] = u32(b, d0 + 12)
    f["Dev0Loc"] = b[d0 + 16]
    f["Dev0Vek"] = i32(b, d0 + 20)
    f["Dev0Ccc"] = i32(b, d0 + 24)
    f["Dev0Psel"] = b[d0 + 34]
    f["Dev0FW"] = text(b, d0 + 35)
    f["Dev0Ven"] = i32(b, d0 + 68)
    f["Dev0PreState"] = i32(b, d0 + 76)
    f["Dev0PreNumTryAg"] = b[d0 + 80]
    f["Dev0Uk"] = u32(b, d0 + 84)
    f["Dev0Sc"] = u32(b, d0 + 88)
    f["Dev0Psd0"] = "%d:%d:%d:%d" % struct.unpack_from("<IbIb", b, d0 + 116)
    f["Dev0PreSyncd"] = u32(b, d0 + 108)
    f["Dev0Lst"] = b[d0 + 112]
    f["Dev1Stat"] = i32(b, d0 + DEV + 8)
    f["Dev1Lst"] = b[d0 + DEV + 112]
    f["Dev1Mac"] = mac(b, d0 + DEV)
    f["Dev1PreState"] = i32(b, d0 + DEV + 76)
    f["Dev1PreSyncd"] = u32(b, d0 + DEV + 108)
    f["Dev15Stat"] = i32(b, d0 + 15 * DEV + 8)
    g = base + 3144
    f["GlobalInd"] = u32(b, g)
    f["GlobalCrd"] = u32(b, g + 36)
    f["GlobalAtd"] = u32(b, g + 228)
    f["CtrlEn"] = b[base + 3376]
    f["SyncCncl"] = b[base + 3377]
    f["Ctrl0Mask"] = "0x%08x" % u32(b, base + 3380)
    f["Ctrl1Mask"] = "0x%08x" % u32(b, base + 3380 + 236)
    f["Ctrl1Ind"] = u32(b, base + 3380 + 236 + 4)
    f["Ctrl1IndSynl"] = u32(b, base + 3380 + 236 + 4 + 208)
    f["Remaining"] = u32(b, base + 7156)
    f["Act"] = u32(b, base + 7160)
    f["Lst"] = u32(b, base + 7164)
    f["Crd"] = u32(b, base + 7172)
    f["Atd"] = u32(b, base + 7176)
    f["Mad"] = i16(b, base + 7180)
    f["IndSnrl"] = b[base + 7182]
    f["Saved0Mac"] = mac(b, 28848)
    f["Saved15Mac"] = mac(b, 28848 + 15 * 86)
    return f


def main():
    shm = sysv_ipc.SharedMemory(KEY)
    if shm.size < SIZE:
        print("short block %d" % shm.size)
        return 1
    if sys.argv[1] == "dump":
        b = shm.read(SIZE)
        setup = u32(b, 104) % 4 if sys.argv[2] == "current" else int(sys.argv[2])
        for k, v in fields(b, setup).items():
            print(k, v)
        return 0
    sem = sysv_ipc.Semaphore(KEY)
    sem.undo = True
    if sys.argv[1] == "serve":
        print("ready", flush=True)
        for line in sys.stdin:
            w = line.split()
            if not w or w[0] != "dump":
                break
            sem.acquire(2, 1)
            b = shm.read(SIZE)
            sem.release(1)
            setup = u32(b, 104) % 4 if w[1] == "current" else int(w[1])
            print("\t".join("%s %s" % kv for kv in fields(b, setup).items()), flush=True)
        return 0
    sem.acquire(2, 1)  # the reader lock: one slot
    print("ready", flush=True)
    held = True
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "get":
            print(fields(shm.read(SIZE), int(w[2]))[w[1]], flush=True)
        elif w[0] == "release":
            if held:
                sem.release(1)
                held = False
            print("ok", flush=True)
        elif w[0] == "quit":
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
