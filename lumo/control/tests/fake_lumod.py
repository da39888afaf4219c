"""A stand-in daemon on "/var/lumodcntl" for lumoctl's tests: answers the way
its mode says and prints every request it got, as hex, one a line.

  fake_lumod.py MODE
  MODE: close     accept, read the open request, close
        refuse    accept, wait for the open request, close without reading it
        replied   answer the open, wait for the next request, close without
                  reading it
        short     answer the open with a length field of 6
        long      answer the open with a length field of 2001
        midway    send half a header, then close
        illegal   answer the open with command 0x8999
        fail      answer the open with status 0x1016
        list      answer the open, then a list of handles 0x10 and 0x20 and
                  their device infos (names "one" and none)
        stoppath  answer the open, then a stop by path with 0x8206
"""
import os
import select
import socket
import struct
import sys

PATH = "/var/lumodcntl"


def msg(command, tag, status, body=b""):
    return struct.pack("<HHHH", 8 + len(body), command, tag, status) + body


def read_request(c):
    head = b""
    while len(head) < 8:
        d = c.recv(8 - len(head))
        if not d:
            return None
        head += d
    (length,) = struct.unpack_from("<H", head)
    rest = b""
    while len(head) + len(rest) < length:
        d = c.recv(length - len(head) - len(rest))
        if not d:
            return None
        rest += d
    m = head + rest
    print(m.hex(), flush=True)
    return m


def main():
    mode = sys.argv[1]
    if os.path.exists(PATH):
        os.unlink(PATH)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(PATH)
    s.listen(1)
    print("ready", flush=True)
    c, _ = s.accept()
    if mode == "refuse":
        select.select([c], [], [])
        c.close()
        s.close()
        return
    first = read_request(c)
    tag = struct.unpack_from("<H", first, 4)[0] if first else 0
    if mode == "close":
        pass
    elif mode == "short":
        c.sendall(struct.pack("<HHHH", 6, 0x8100, tag, 0))
    elif mode == "long":
        c.sendall(struct.pack("<HHHH", 2001, 0x8100, tag, 0) + b"\0" * 2001)
    elif mode == "midway":
        c.sendall(b"\x0a\x00\x00")
    elif mode == "illegal":
        c.sendall(msg(0x8999, tag, 0))
    elif mode == "replied":
        c.sendall(msg(0x8100, tag, 0, b"\x01\x01"))
        select.select([c], [], [])
    elif mode == "fail":
        c.sendall(msg(0x8100, tag, 0x1016, b"\x01\x01"))
    elif mode in ("list", "stoppath"):
        c.sendall(msg(0x8100, tag, 0, b"\x01\x01"))
        req = read_request(c)
        if mode == "stoppath":
            c.sendall(msg(0x8206, 0, 0, b"\x34\x12"))
        else:
            c.sendall(msg(0x8101, 0, 0, struct.pack("<HHH", 2, 0x10, 0x20)))
            for _ in range(2):
                req = read_request(c)
                (handle,) = struct.unpack_from("<H", req, 8)
                name = b"one\0" if handle == 0x10 else b""
                info = struct.pack("<HHII", handle, 0x1012 if handle == 0x20 else 0, 0, 5)
                c.sendall(msg(0x8102, 0, 0, info + name))
        while read_request(c):
            pass
    c.close()
    s.close()


if __name__ == "__main__":
    main()
