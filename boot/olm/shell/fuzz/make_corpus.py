#!/usr/bin/env python3
"""Writes the key sequences of the line editor's fuzz corpus."""

import os
import sys

UP, DOWN, RIGHT, LEFT = b"\x1b[A", b"\x1b[B", b"\x1b[C", b"\x1b[D"

SEEDS = {
    "complete_one": b"pri\t\r",
    "complete_many": b"m\t\t\r",
    "complete_empty": b"\t\r",
    "edit_keys": b"abXc" + LEFT + b"\b" + b"\x01\x7f\x05" + LEFT + LEFT + b"\x0bz\r",
    "history": b"one\rtwo\rtwo\rTWO\r" + UP + UP + UP + DOWN + b"x\r" + UP + DOWN + DOWN,
    "partial_line": b"one\rpar" + UP + DOWN + RIGHT + LEFT + b"\r",
    "ring": b"".join(b"l%d\r" % i for i in range(25)) + UP * 22 + DOWN * 3 + b"\r",
    "long_line": b"a" * 2050 + b"\b\x01\x7f" + b"b" * 4 + b"\r",
    "many_words": b" ".join(b"w%d" % i for i in range(40)) + b"\r" + b"help " * 32 + b"\r",
    "cr_lf": b"help\r\nsetenv a b\r\n\n\r",
    "escapes": b"ab\x1b\x1b[\x1b[Z\x1bOA\x1b",
    "controls": bytes(range(1, 32)) + b"\x00\x7f\x80\xff\r",
    "backspaces_in_words": b"db\b\b\bdm 1 \b\b2\r",
}


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
