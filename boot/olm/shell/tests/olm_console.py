"""olm_sim on a pseudo terminal for the console's process tests.

The console is a pty (olm_sim puts it in raw mode), driven through pexpect;
the virtual clock is stepped over a socket pair on olm_sim's --control-fd.
Waiting is always for output or a reply, bounded only against a stuck
program, never for time to pass.
"""

import io
import os
import re
import socket
import subprocess
import tempfile

import pexpect
import pexpect.fdpexpect

STUCK = 20  # seconds of real time before a wait counts as stuck

NAND_PAGE, NAND_SPARE, NAND_PAGES = 2048, 64, 64
NAND_BLOCK = NAND_PAGE * NAND_PAGES  # bytes of an erase block's data
NAND_RAW_BLOCK = (NAND_PAGE + NAND_SPARE) * NAND_PAGES  # of a block in the chip file


class OlmSim:
    def __init__(self, olm_sim, args=(), virtual=True):
        master, slave = os.openpty()
        self.control, child_control = socket.socketpair()
        argv = [olm_sim]
        if virtual:
            argv += ["--clock=virtual", "--control-fd=%d" % child_control.fileno()]
        argv += list(args)
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=self.errors,
                                     pass_fds=(child_control.fileno(),), close_fds=True)
        os.close(slave)
        child_control.close()
        self.console = pexpect.fdpexpect.fdspawn(master, timeout=STUCK)
        self.log = io.BytesIO()  # everything the console printed
        self.console.logfile_read = self.log
        self.master = master
        self.replies = b""

    # Console.
    def type(self, text):
        self.console.send(text.encode("latin-1") if isinstance(text, str) else text)

    def expect(self, text):
        """Waits for the exact text (str or bytes); the output before it."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        try:
            self.console.expect_exact(text)
        except (pexpect.EOF, pexpect.TIMEOUT):
            raise AssertionError("no %r in the console output; it ends with %r\n%s"
                                 % (text, self.console.before[-600:], self.stderr()))
        return self.console.before

    def expect_re(self, pattern):
        try:
            self.console.expect(pattern.encode("latin-1") if isinstance(pattern, str) else pattern)
        except (pexpect.EOF, pexpect.TIMEOUT):
            raise AssertionError("no match of %r; the output ends with %r\n%s"
                                 % (pattern, self.console.before[-600:], self.stderr()))
        return self.console.match

    def rest(self):
        """All output up to the end of the process."""
        try:
            self.console.expect(pexpect.EOF)
        except pexpect.TIMEOUT:
            raise AssertionError("olm_sim did not end")
        return self.console.before

    # Virtual clock.
    def advance(self, ms):
        self.control.sendall(b"+%d\n" % ms)

    def query(self):
        self.control.sendall(b"?\n")
        self.control.settimeout(STUCK)
        while b"\n" not in self.replies:
            got = self.control.recv(256)
            if not got:
                raise AssertionError("no reply from olm_sim\n" + self.stderr())
            self.replies += got
        line, self.replies = self.replies.split(b"\n", 1)
        return line.decode()

    def rx_taken(self):
        m = re.search(r" rx (\d+)", self.query())
        return int(m.group(1)) if m else 0

    def settle(self):
        """One answer per counter read and one counter read per poll pass
        (or per round of a wait): two round trips let what was sent before
        them be seen."""
        self.query()
        self.query()

    def wait_rx(self, n):
        while self.rx_taken() < n:
            pass
        self.settle()

    # End.
    def stop(self):
        """Ends olm_sim (hang-up of its console); its status."""
        if self.proc.poll() is None:
            self.proc.kill()
        return self.wait()

    def wait(self):
        try:
            return self.proc.wait(timeout=STUCK)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("olm_sim did not end")

    def output(self):
        return self.log.getvalue().decode("latin-1")

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode("latin-1", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.close(self.master)
        except OSError:
            pass
        self.control.close()


def erased_chip(path, blocks):
    with open(path, "wb") as f:
        f.write(b"\xff" * (NAND_RAW_BLOCK * blocks))


def chip_page(path, page, data=None):
    """Reads (or, with data, writes) one page's data bytes and spare."""
    with open(path, "r+b" if data is not None else "rb") as f:
        f.seek(page * (NAND_PAGE + NAND_SPARE))
        if data is not None:
            f.write(data[: NAND_PAGE + NAND_SPARE])
            return None
        raw = f.read(NAND_PAGE + NAND_SPARE)
        return raw[:NAND_PAGE], raw[NAND_PAGE:]


def block_erased(path, block):
    with open(path, "rb") as f:
        f.seek(block * NAND_RAW_BLOCK)
        return f.read(NAND_RAW_BLOCK) == b"\xff" * NAND_RAW_BLOCK


def block_marked_bad(path, block):
    return chip_page(path, block * NAND_PAGES)[1][0] != 0xFF
