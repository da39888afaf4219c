"""The console's line editor as a terminal shows it: olm_sim in a tmux
session of its own (send-keys, capture-pane), on a chip with a stored
configuration block so that no error display changes the prompt.

    shell_screen_test.py OLM_SIM OLM_SHELL_CHIP TMUX
"""

import os
import subprocess
import sys
import tempfile
import time

OLM_SIM, SHELL_CHIP, TMUX = sys.argv[1], sys.argv[2], sys.argv[3]
PROMPT = "Olm_Vek >"
STUCK = 20  # seconds of real time before a wait counts as stuck
NAMES = ("help   dm   dh   db   sn   mmd-read   mmd-write   erase   printenv   restart   setenv   "
         "unsetenv   go   setmac   mdio-read   mdio-write   copro")


class Screen:
    def __init__(self, d):
        self.socket = os.path.join(d, "tmux")
        chip = os.path.join(d, "nand.bin")
        subprocess.check_call([SHELL_CHIP, chip, "96", "0x10000000"])
        # The virtual clock stands still while the loader idles: its 10 s
        # autoload never cuts into a line however slowly the test types (as
        # it does under an emulator).
        self.tmux("new-session", "-d", "-s", "olm", "-x", "220", "-y", "50",
                  "%s --clock=virtual --nand=%s" % (OLM_SIM, chip))
        self.wait(lambda s: s.rstrip().endswith(PROMPT), "the first prompt")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null"] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "olm", *keys)

    def text(self, text):
        self.tmux("send-keys", "-t", "olm", "-l", text)

    def hex(self, *codes):
        self.tmux("send-keys", "-t", "olm", "-H", *codes)

    def screen(self, whole=False):
        args = ["capture-pane", "-p", "-t", "olm"]
        if whole:
            args += ["-J", "-S", "-"]
        return self.tmux(*args)

    def cursor_x(self):
        return int(self.tmux("display-message", "-p", "-t", "olm", "#{cursor_x}"))

    def wait(self, predicate, what, whole=False):
        until = time.monotonic() + STUCK
        while True:
            s = self.screen(whole)
            if predicate(s):
                return s
            if time.monotonic() > until:
                raise AssertionError("no %s on the screen:\n%s" % (what, s))
            time.sleep(0.02)  # polls the screen; the loader runs on its own

    def last_line(self):
        return self.screen().rstrip("\n").split("\n")[-1].rstrip()

    def line_is(self, line, cursor=None):
        """Waits until the prompt line shows `line` (and the cursor is at
        column `cursor` of it)."""
        want = PROMPT + line
        self.wait(lambda s: s.rstrip("\n").split("\n")[-1].rstrip() == want.rstrip() and
                  (cursor is None or self.cursor_x() == len(PROMPT) + cursor),
                  "line %r, cursor %s (last line %r, cursor at %d)"
                  % (want, cursor, self.last_line(), self.cursor_x()))

    def clear(self):
        self.keys("C-e", "C-a", "C-k")
        self.line_is("", 0)

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True)


def tab(s):
    # pri completes, m lists its four, x does nothing, an empty line lists all.
    s.text("pri")
    s.keys("Tab")
    s.line_is("printenv", 8)
    s.clear()
    s.text("m")
    s.keys("Tab")
    s.line_is("m", 1)
    lines = s.screen().rstrip("\n").split("\n")
    assert lines[-2].rstrip() == "mmd-read   mmd-write   mdio-read   mdio-write", lines[-3:]
    s.clear()
    s.text("x")
    s.keys("Tab")
    s.line_is("x", 1)
    s.clear()
    s.keys("Tab")
    s.line_is("", 0)
    lines = s.screen().rstrip("\n").split("\n")
    assert lines[-2].rstrip() == NAMES, lines[-3:]


def editing(s):
    # Backspace (0x08) behind a wrong character inside the word.
    s.text("prinXtenv")
    s.keys("Left", "Left", "Left", "Left")
    s.line_is("prinXtenv", 5)
    s.hex("08")
    s.line_is("printenv", 4)
    s.clear()
    # DEL (0x7F) on the wrong character.
    s.text("prinXtenv")
    s.keys("Left", "Left", "Left", "Left", "Left")
    s.hex("7f")
    s.line_is("printenv", 4)
    s.clear()
    # Ctrl-A to the start, Ctrl-E to the end, Ctrl-K cuts from the cursor.
    s.text("etenv")
    s.keys("C-a")
    s.line_is("etenv", 0)
    s.text("s")
    s.line_is("setenv", 1)
    s.keys("C-e")
    s.line_is("setenv", 6)
    s.text(" x y")
    s.keys("Left", "Left", "C-k")
    s.line_is("setenv x", 8)
    s.clear()


def history(s):
    s.text("printenv")
    s.keys("Enter")
    s.wait(lambda t: t.rstrip().endswith(PROMPT) and "prompt " in t, "printenv's list")
    for _ in range(2):
        s.text("help")
        s.keys("Enter")
        s.line_is("", 0)
    # The same line twice is stored once: a second Up shows printenv.
    s.keys("Up")
    s.line_is("help", 4)
    s.keys("Up")
    s.line_is("printenv", 8)
    s.keys("Down")
    s.line_is("help", 4)
    s.keys("Down")
    s.line_is("", 0)
    # A partial line comes back after Up and Down.
    s.text("dm 0x8")
    s.keys("Up")
    s.line_is("help", 4)
    s.keys("Down")
    s.line_is("dm 0x8", 6)
    s.clear()


def commands(s):
    before = s.screen(True).count("Commands   Description")
    # HELP in capitals, an unknown word and a terminal sending CR LF: each
    # shows the list once; the line feed left at the start of the next line
    # is dropped by the tokenizer.
    s.text("HELP")
    s.keys("Enter")
    s.text("nosuch")
    s.keys("Enter")
    s.text("help")
    s.hex("0d", "0a")
    s.text("help")
    s.keys("Enter")
    s.wait(lambda t: t.count("Commands   Description") == before + 4, "four help lists", True)
    whole = s.screen(True)
    assert whole.count("nosuch\n") == 1, whole[-2000:]


def long_line(s):
    # 2046 characters are taken, the 2047th is refused; Enter finishes the
    # line (no such command: the help list).
    s.text("a" * 2046)
    s.text("b")
    s.keys("Enter")
    s.wait(lambda t: t.rstrip().endswith(PROMPT) and ("a" * 2046 + "\n") in t
           and t.count("Commands   Description") >= 1, "the finished line", True)
    whole = s.screen(True)
    assert (PROMPT + "a" * 2046 + "\n") in whole, whole[-300:]
    assert "ab\n" not in whole, whole[-300:]


def main():
    # One session for all: each case leaves an empty line behind.
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        s = Screen(d)
        try:
            for case in (tab, editing, history, commands, long_line):
                try:
                    case(s)
                    print("ok   %s" % case.__name__)
                except (AssertionError, subprocess.CalledProcessError) as e:
                    failures += 1
                    print("FAIL %s: %s" % (case.__name__, e))
                    s.clear()
        finally:
            s.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
