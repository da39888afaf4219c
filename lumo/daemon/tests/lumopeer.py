"""Clients of lumod for the process tests, driven one command per line.

Network clients connect to TCP port 2066 from a chosen loopback address,
control clients to "/var/lumodcntl". Messages are hex; a message read is one
whole message as its little-endian length field (the first two bytes) says.

  tcp NAME SRC [RCVBUF]   connect from SRC          -> ok | error TEXT
  unix NAME [RCVBUF]      connect to the control socket
  send NAME HEX           send the bytes            -> ok | error TEXT
  recv NAME MS            one message               -> msg HEX | eof | timeout
  quiet NAME MS           nothing arrives in MS     -> quiet | data HEX | eof
  eof NAME MS             the peer closes in MS     -> eof | open
  hup NAME MS             the peer hangs up in MS, nothing read -> hup | open
  flood NAME HEX SECONDS  send the message again and again without reading
                          until the socket takes no more for a moment
                                                    -> sent N
  idle NAME SRC N         connect N clients NAME0 ... from SRC that send nothing
                                                    -> ok N | error TEXT
  burst NAME HEX N        send the message N times from a thread of its own,
                          reading nothing, while other commands go on (what
                          is sent meanwhile follows it) -> ok
  burstsent NAME MS       waits MS for the burst to end -> sent BYTES done|running
  close NAME              -> ok
  quit
"""
import errno
import resource
import select
import socket
import struct
import sys
import threading
import time

CONTROL = "/var/lumodcntl"
PORT = 2066

socks = {}
pending = {}  # bytes read but not yet given out, per client


def connect(kind, name, args):
    try:
        if kind == "tcp":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            rcvbuf = int(args[1]) if len(args) > 1 else 0
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.bind((args[0], 0))
            s.connect(("127.0.0.1", PORT))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            rcvbuf = int(args[0]) if args else 0
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.connect(CONTROL)
    except OSError as e:
        return "error " + errno.errorcode.get(e.errno, str(e.errno))
    socks[name] = s
    pending[name] = b""
    return "ok"


def readable(s, seconds):
    """poll, not select: a flood of idle clients takes descriptors past 1024."""
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(max(0, int(seconds * 1000))))


def idle(name, src, n):
    for i in range(int(n)):
        r = connect("tcp", name + str(i), [src])
        if r != "ok":
            return r
    return "ok " + n


def fill(name, want, ms):
    """Reads until want bytes are pending; False on the end of the stream."""
    s = socks[name]
    deadline = time.monotonic() + ms / 1000.0
    while len(pending[name]) < want:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        if not readable(s, left):
            return None
        try:
            data = s.recv(65536)
        except OSError:
            return False
        if not data:
            return False
        pending[name] += data
    return True


def recv(name, ms):
    got = fill(name, 2, ms)
    if got is None:
        return "timeout"
    if not got:
        return "eof"
    (length,) = struct.unpack_from("<H", pending[name])
    length = max(length, 8)
    got = fill(name, length, ms)
    if got is None:
        return "timeout"
    if not got:
        return "eof"
    m, pending[name] = pending[name][:length], pending[name][length:]
    return "msg " + m.hex()


def quiet(name, ms):
    if pending[name]:
        return "data " + pending[name].hex()
    got = fill(name, 1, ms)
    if got is None:
        return "quiet"
    if not got:
        return "eof"
    return "data " + pending[name].hex()


def eof(name, ms):
    s = socks[name]
    deadline = time.monotonic() + ms / 1000.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return "open"
        if not readable(s, left):
            return "open"
        try:
            data = s.recv(65536)
        except OSError:
            return "eof"
        if not data:
            return "eof"


def hup(name, ms):
    p = select.poll()
    p.register(socks[name], select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return "hup" if p.poll(ms) else "open"


def flood(name, hexmsg, seconds):
    s = socks[name]
    m = bytes.fromhex(hexmsg)
    s.setblocking(False)
    sent = 0
    deadline = time.monotonic() + float(seconds)
    stalled = None
    while time.monotonic() < deadline:
        try:
            s.send(m)
            sent += 1
            stalled = None
        except BlockingIOError:
            now = time.monotonic()
            if stalled is None:
                stalled = now
            elif now - stalled > 0.3:
                break
            time.sleep(0.01)
        except OSError:
            break
    s.setblocking(True)
    return "sent %d" % sent


class Burst:
    """Sends on a thread of its own. What is sent on the same client while it
    runs goes after it from that thread: whole messages in order, and the
    command loop never waits for a peer that does not read."""

    def __init__(self, s, data):
        self.sent = 0
        self.lock = threading.Lock()
        self.more = [data]
        self.done = False
        self.thread = threading.Thread(target=self.run, args=(s,), daemon=True)
        self.thread.start()

    def run(self, s):
        try:
            while True:
                with self.lock:
                    if not self.more:
                        self.done = True
                        return
                    data = self.more.pop(0)
                view = memoryview(data)
                at = 0
                while at < len(data):
                    n = s.send(view[at:at + 65536])
                    at += n
                    self.sent += n
        except OSError:
            with self.lock:
                self.done = True

    def append(self, data):
        """False once the burst is over: the caller sends itself."""
        with self.lock:
            if self.done:
                return False
            self.more.append(data)
            return True


bursts = {}


def send(name, data):
    b = bursts.get(name)
    if b is None or not b.append(data):
        socks[name].sendall(data)


def close(name):
    s = socks.pop(name)
    pending.pop(name, None)
    if name in bursts:
        # Wakes a burst blocked in send, which would keep the connection
        # open beyond the close.
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        bursts.pop(name)
    s.close()


def burst(name, hexmsg, n):
    bursts[name] = Burst(socks[name], bytes.fromhex(hexmsg) * int(n))
    return "ok"


def burstsent(name, ms):
    b = bursts[name]
    b.thread.join(int(ms) / 1000.0)
    return "sent %d %s" % (b.sent, "running" if b.thread.is_alive() else "done")


def command(line):
    w = line.split()
    if not w:
        return "error empty"
    c = w[0]
    try:
        if c in ("tcp", "unix"):
            return connect(c, w[1], w[2:])
        if c == "send":
            send(w[1], bytes.fromhex(w[2]))
            return "ok"
        if c == "recv":
            return recv(w[1], int(w[2]))
        if c == "quiet":
            return quiet(w[1], int(w[2]))
        if c == "eof":
            return eof(w[1], int(w[2]))
        if c == "hup":
            return hup(w[1], int(w[2]))
        if c == "idle":
            return idle(w[1], w[2], w[3])
        if c == "flood":
            return flood(w[1], w[2], w[3])
        if c == "burst":
            return burst(w[1], w[2], w[3])
        if c == "burstsent":
            return burstsent(w[1], w[2])
        if c == "close":
            close(w[1])
            return "ok"
    except (OSError, KeyError, IndexError, ValueError) as e:
        return "error " + type(e).__name__
    return "error unknown command"


def main():
    # Room for floods of idle connections.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("ready", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        print(command(line), flush=True)


if __name__ == "__main__":
    main()
