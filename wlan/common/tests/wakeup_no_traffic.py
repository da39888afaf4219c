#!/usr/bin/python3
"""Runs the event-manager cases under strace -f -e trace=network and fails
when anything is sent or received: the wake-up sockets only ever become
writable. The cases use pipes for their external descriptors, so any send or
receive in the trace would be on a wake-up socket.

usage: wakeup_no_traffic.py STRACE ISOLATE TEST_PROGRAM
"""
import os
import re
import subprocess
import sys
import tempfile

TRAFFIC = re.compile(r"\b(send|sendto|sendmsg|sendmmsg|recv|recvfrom|recvmsg|recvmmsg)\(")
WAKEUP = re.compile(r"\bsocket\(AF_INET, SOCK_DGRAM[^)]*\)\s*=\s*\d+")


def main():
    strace, isolate, program = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        run = subprocess.run(
            [isolate, "--tmpfs", "/var/tmp", "--", strace, "-f", "-qq", "-e", "trace=network",
             "-o", trace, program],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout)
            print("the cases failed under strace")
            return 1
        with open(trace) as f:
            lines = f.read().splitlines()
    sockets = [l for l in lines if WAKEUP.search(l)]
    traffic = [l for l in lines if TRAFFIC.search(l)]
    print(f"{len(sockets)} wake-up sockets opened, {len(traffic)} sends or receives")
    if not sockets:
        print("no wake-up socket in the trace: the trace is not what it should be")
        return 1
    for l in traffic:
        print("traffic:", l)
    return 1 if traffic else 0


if __name__ == "__main__":
    sys.exit(main())
