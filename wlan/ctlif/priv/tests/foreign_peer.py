"""A peer that does not use the library: hand-framed ONC RPC calls on the Unix socket.

foreign_peer.py PATH known      say_hello(41) on version 1, prints the reply
foreign_peer.py PATH wrongvers  a call for version 2, prints the mismatch reply
foreign_peer.py PATH half       sends half a record, says so, holds until stdin ends
foreign_peer.py PATH flood      sends calls until the daemon takes no more, never reading a
                                reply, says so, holds until stdin ends
foreign_peer.py PATH listeners N registers its one listener N times over one connection,
                                each under its own head value, and prints how many
                                registrations succeeded, how many failed and how many
                                connections the daemon made to the listener
foreign_peer.py PATH takeover V unregisters head value V (another client's listener), then
                                registers its own listener under V, and prints the status
                                of the registration and how many connections the daemon
                                made to its listener
foreign_peer.py PATH trigger N  calls event_trigger N times (each reply read), so that every
                                listener is sent N events, and prints how many were answered
"""
import os
import socket
import struct
import sys

PROG = 0x20000099
SAY_HELLO = 1
REGISTER_LISTENER = 2
UNREGISTER_LISTENER = 3
EVENT_TRIGGER = 5


def xdr_string(b):
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


def accepted_body(rep):
    """The results of an accepted reply with AUTH_NONE verifier, and its accept status."""
    _flavor, vlen = struct.unpack(">II", rep[12:20])
    rest = rep[20 + vlen:]
    (accept,) = struct.unpack(">I", rest[:4])
    return accept, rest[4:]


def own_listener():
    path = "/var/tmp/radioctl_listener_%x.socket" % os.getpid()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)
    return path, listener


def register(s, xid, value, path):
    """Registers path under head value; the status the daemon replies."""
    args = struct.pack(">IQ", value, xid) + xdr_string(path.encode()) + xdr_string(b"peer")
    args += struct.pack(">ii", 0, 0)
    s.sendall(call(xid, 1, REGISTER_LISTENER, args))
    accept, results = accepted_body(read_record(s))
    assert accept == 0, accept
    _value, _tid, status = struct.unpack(">IQi", results[:16])
    return status


def connections_made(path, listener):
    """How many connections the daemon made to the listener, which then goes."""
    # The daemon connects while it serves each registration, before it replies.
    listener.setblocking(False)
    connected = 0
    try:
        while True:
            listener.accept()
            connected += 1
    except BlockingIOError:
        pass
    os.unlink(path)
    return connected


def register_many(s, n):
    path, listener = own_listener()
    ok = failed = 0
    for i in range(n):
        if register(s, 0x100 + i, 100 + i, path) == 0:
            ok += 1
        else:
            failed += 1
    connected = connections_made(path, listener)
    print("registered %d refused %d connected %d" % (ok, failed, connected), flush=True)


def take_over(s, value):
    s.sendall(call(0x200, 1, UNREGISTER_LISTENER, struct.pack(">IQ", value, 1)))
    accept, _results = accepted_body(read_record(s))
    assert accept == 0, accept
    path, listener = own_listener()
    status = register(s, 0x201, value, path)
    connected = connections_made(path, listener)
    print("register status %d connected %d" % (status, connected), flush=True)


def call(xid, vers, proc, args):
    body = struct.pack(">IIIIII", xid, 0, 2, PROG, vers, proc)
    body += struct.pack(">IIII", 0, 0, 0, 0)  # AUTH_NONE credentials and verifier
    body += args
    return struct.pack(">I", 0x80000000 | len(body)) + body


def read_record(s):
    data = b""
    while True:
        hdr = recv_exact(s, 4)
        (mark,) = struct.unpack(">I", hdr)
        data += recv_exact(s, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return data


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise SystemExit("connection closed")
        out += chunk
    return out


def main():
    path, mode = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    hello_args = struct.pack(">IQi", 0, 7, 41)  # head (value, transaction id), value
    if mode == "flood":
        s.setblocking(False)
        rec = b"".join(call(i, 1, SAY_HELLO, hello_args) for i in range(64))
        pending = rec
        while True:
            try:
                pending = pending[s.send(pending):] or rec
            except BlockingIOError:
                break
        print("flooding", flush=True)
        sys.stdin.read()
        return
    if mode == "listeners":
        register_many(s, int(sys.argv[3]))
        return
    if mode == "takeover":
        take_over(s, int(sys.argv[3]))
        return
    if mode == "trigger":
        answered = 0
        for i in range(int(sys.argv[3])):
            s.sendall(call(0x300 + i, 1, EVENT_TRIGGER, struct.pack(">IQI", 0, i, i & 0xFF)))
            accept, _results = accepted_body(read_record(s))
            answered += accept == 0
        print("triggered %d" % answered, flush=True)
        return
    if mode == "half":
        rec = call(9, 1, SAY_HELLO, hello_args)
        s.sendall(rec[: len(rec) // 2])
        print("half sent", flush=True)
        sys.stdin.read()
        return
    vers = 1 if mode == "known" else 2
    s.sendall(call(0x1234, vers, SAY_HELLO, hello_args))
    rep = read_record(s)
    xid, mtype, stat = struct.unpack(">III", rep[:12])
    assert xid == 0x1234 and mtype == 1 and stat == 0, (xid, mtype, stat)
    accept, results = accepted_body(rep)
    if accept == 0:
        _v, tid, status, value = struct.unpack(">IQii", results[:20])
        print("reply success transaction %d status %d value %d" % (tid, status, value))
    elif accept == 2:
        low, high = struct.unpack(">II", results[:8])
        print("reply prog_mismatch low %d high %d" % (low, high))
    else:
        print("reply accept_stat %d" % accept)


main()
