"""Console command transcripts on olm_sim, through pexpect on a pty with the
virtual clock: one table of cases, each a run of olm_sim with its options,
lines typed with the output each must give, and what the process or its
chip file must show afterwards. Then the cursor keys and an escape
sequence against the clock, stepped over the control channel.

    shell_transcript_test.py OLM_SIM OLM_SHELL_CHIP
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from olm_console import (OlmSim, NAND_PAGES, NAND_PAGE, NAND_SPARE,  # noqa: E402
                         erased_chip, chip_page, block_erased, block_marked_bad)

OLM_SIM, SHELL_CHIP = sys.argv[1], sys.argv[2]
PROMPT = "\r\nOlm_Vek >"
REFUSED = "\r\nERROR: address space or alignment\r\n<failed>" + PROMPT
FAILED = "\r\n<failed>" + PROMPT
WRONG = "\r\n\r\nERROR: wrong partition\r\n<failed>" + PROMPT


def ram_bytes(d):
    path = os.path.join(d, "ram.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(64)))
    return ["--ram-load=0x80000000," + path]


def chip_with_data(d):
    """128 blocks; a page of data in blocks 100, 111 and 112 (row 1) and 124
    (row 4); block 40 (in the store, behind row 2) and block 5 (inside row
    2) factory bad."""
    path = os.path.join(d, "nand.bin")
    erased_chip(path, 128)
    for block in (124, 100, 111, 112):
        chip_page(path, block * NAND_PAGES, b"\x5a" * NAND_PAGE + b"\xff" * NAND_SPARE)
    # The ONFI chip gives its size from the file's blocks.
    return ["--nand=" + path, "--nand-chip=onfi", "--nand-bad-block=40", "--nand-bad-block=5"]


def small_ram(d):
    path = os.path.join(d, "nand.bin")
    # RAM up to 0x88260000: the tests cover the 48 KiB above the loader.
    if os.spawnv(os.P_WAIT, SHELL_CHIP, [SHELL_CHIP, path, "96", "0x08260000"]) != 0:
        raise AssertionError("olm_shell_chip failed")
    return ["--nand=" + path]


def trace(d):
    return ["--trace-regs=" + os.path.join(d, "trace")]


def nand(d):
    return os.path.join(d, "nand.bin")


def check_erase(d, out):
    # mtd1 is blocks 88 to 119; with jffs2_size 16 the last 1 MiB (blocks
    # 112 to 119) is kept.
    assert block_erased(nand(d), 100)
    assert block_erased(nand(d), 111)
    assert not block_erased(nand(d), 112)
    assert not block_erased(nand(d), 124)


def check_scan_only(d, out):
    assert not block_erased(nand(d), 124)
    assert block_marked_bad(nand(d), 40) and block_marked_bad(nand(d), 5)


def check_scan_erase(d, out):
    # Behind row 2 (0x2C0000, block 22 on) every block is erased, the bad
    # one too: the chip refuses to erase its factory-bad block, which keeps
    # its mark and is reported; block 5 inside row 2 is not touched.
    assert block_erased(nand(d), 124), "block 124 kept"
    assert block_erased(nand(d), 100), "block 100 kept"
    assert block_marked_bad(nand(d), 40) and block_marked_bad(nand(d), 5), "marks"
    after = out.split("sn 1")[-1]
    assert "Block address belongs to bad block: 40" in after, after[-600:]
    assert "<scan Block 0x500000 is bad>" in after


def check_restart(d, out):
    with open(os.path.join(d, "trace")) as f:
        lines = f.read().splitlines()
    calls = [l for l in lines if l.startswith("S ")]
    assert [c.split()[:4] for c in calls[-2:]] == [
        ["S", "0x1", "0x9", "0x0100000000000000"], ["S", "0x1", "0x10", "0x00000000"]], calls
    assert any(l.startswith("W 0x004ab000 0x00000000 ") for l in lines), lines[-5:]


LONG = "x" * 255

# name, options (a function of the case's folder), [(line, output)] (a line
# of bytes is typed as it is, a text gets its carriage return), exit
# status (None: still running), check (folder, whole output).
CASES = [
    ("dumps over known RAM", ram_bytes, [
        ("dm 0x80000000 2", "\r\n\r\n0x80000000: 0x03020100 0x07060504\r\n" + PROMPT),
        ("db 0x80000000 2", "\r\n\r\n0x80000000: 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07\r\n"),
        ("dh 0x80000001", REFUSED),
        ("db 0x80000001 1", "\r\n\r\n0x80000001: 0x01 0x02 0x03 0x04\r\n"),
        ("dm 0x80000000", "\r\n0x80000030: 0x33323130 0x37363534 0x3B3A3938 0x3F3E3D3C\r\n"),
        ("dm 0x80000000 0", "\r\n0x80000030: 0x33323130 0x37363534 0x3B3A3938 0x3F3E3D3C\r\n"),
        ("dm 0x8ffffff0 8", REFUSED),
        ("dm 0xfffffff0 8", REFUSED),
        ("dm 0x80000000 0x40000000", REFUSED),
        ("dm 0xbfff0000 0x14000000", REFUSED),
        ("db 0x3 4", "\r\n\r\n0x00000003: 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"),
    ], None, None),
    ("unmapped window 0x10000000", None, [
        ("dm 0x10000000 1", "\r\n\r\n0x10000000:\r\n\rData_Abort_Handler: instr.:E5900000 at 88010100 "
         "(MMU_Status: 5)\r\n"),
    ], 64, None),
    ("unmapped window 0xB0000000", None, [
        ("db 0xb0000000 1", "\r\n\r\n0xB0000000:\r\n\rData_Abort_Handler: instr.:E5D00000 at 88010100 "
         "(MMU_Status: 5)\r\n"),
    ], 64, None),
    ("environment", None, [
        ("setenv kernel_args console=ttyMSM0,115200n8 quiet", "\r\n" + PROMPT),
        ("printenv", "\r\nkernel_args           console=ttyMSM0,115200n8 quiet\r\n"),
        ("setenv kernel_args1 abc", "\r\n" + PROMPT),
        ("printenv", "\r\nkernel_args1          abc\r\n"),
        ("setenv kernel_args1", "\r\n" + PROMPT),
        ("printenv", "\r\nkernel_args1          \r\n"),
        ("unsetenv kernel_args1", "\r\n" + PROMPT),
        ("setenv kernel_args " + LONG, "\r\n" + PROMPT),
        ("setenv kernel_args " + LONG + "y", FAILED),
        ("setenv kernel_args " + LONG[:200] + " " + LONG[:55], FAILED),
        ("printenv", "\r\nkernel_args           " + LONG + "\r\n"),
        ("setenv no_such_variable 1", FAILED),
        ("unsetenv", FAILED),
    ], None, lambda d, out: check_unset(out)),
    ("setmac", None, [
        ("setmac 12:34:56", "\r\nsetmac to 02:4B:56:12:34:56 ( + 0[..7])\r\n" + PROMPT),
        ("printenv", "\r\nmaca                  02:4B:56:12:34:56\r\n"),
        ("setmac 12:34:5", FAILED),
        ("setmac 12:34:59", FAILED),
        ("setmac ab-cd-e8", "\r\nsetmac to 02:4B:56:ab-cd-e8 ( + 0[..7])\r\n" + PROMPT),
        ("printenv", "\r\nmaca                  02:4B:56:ab:cd:e8\r\n"),
    ], None, None),
    ("erase", chip_with_data, [
        ("erase", WRONG),
        ("erase mtd0", WRONG),
        ("erase mtd9", WRONG),
        ("setenv jffs2_size 16", "\r\n" + PROMPT),
        ("erase mtd1+", "\r\nerase from 0xB00000 to 0xDFFFFF\r\n" + PROMPT + "." * 24 + PROMPT),
    ], None, check_erase),
    ("sn without an argument", chip_with_data, [
        ("sn", "\r\n<scan Block 0xA0000 is bad>\r\n"),
        ("", "<scan Block 0x500000 is bad>\r\nready\r\n" + PROMPT),
    ], None, check_scan_only),
    ("sn with an argument", chip_with_data, [
        ("sn 1", "<scan Block 0xA0000 is bad>\r\n"),
        ("", "<scan Block 0x500000 is bad>\r\n"),
        ("", "ready\r\n" + PROMPT),
    ], None, check_scan_erase),
    ("copro", None, [
        ("copro", "\r\nName "),
        ("", "SCTLR "),
        ("", "Configuration Base Register\r\n" + PROMPT),
    ], None, None),
    ("mdio and mmd", None, [
        ("mdio-write 1 0x10 0x1234", "\r\n" + PROMPT),
        ("mdio-read 1 0x10", "\r\nmdio(0x1, 0x10): 0x1234\r\n" + PROMPT),
        ("mmd-write 1 3 0x20 0xabc", "\r\n" + PROMPT),
        ("mmd-read 1 3 0x20", "\r\nmmd(0x1, 0x3, 0x20): 0xABC\r\n" + PROMPT),
        ("mdio-read 1", "\r\n" + PROMPT),
        ("mdio-read 1 x", FAILED),
    ], None, None),
    ("restart", trace, [
        ("restart", "\r\n"),
    ], 64, check_restart),
    ("go without a kernel", None, [
        ("go", "<failed>" + PROMPT),
        ("help", "       Commands   Description\r\n"),
    ], None, None),
    ("hidden commands on a small RAM", small_ram, [
        ("test", "test ->  0x00000000" + PROMPT),
        ("new_memtest 0x2", PROMPT),
        ("new_memtest x", PROMPT),
        ("new_memtest4 1", PROMPT),
        # Without a count it runs until Enter is pressed.
        ("new_memtest", "0x55555555: "),
        (b"\r", PROMPT),
    ], None, lambda d, out: check_memtest(out)),
]


def check_unset(out):
    assert "kernel_args1 " not in out.split("unsetenv kernel_args1")[-1], out[-400:]


def check_memtest(out):
    two = out.split("new_memtest 0x2")[1].split("new_memtest x")[0]
    one = out.split("new_memtest x")[1].split("new_memtest4")[0]
    endless = out.split("new_memtest4 1")[1].split("new_memtest")[1]
    assert endless.count("0xAAAAAAAA: ") >= 1 and "[test1] <ERROR>" not in endless
    for text, rounds in ((two, 2), (one, 1)):
        for pattern in ("0xAAAAAAAA: ", "0x55555555: ", "0xFFFFFFFF: "):
            assert text.count(pattern) == rounds, (pattern, text)
        # Hidden: no line end before the command's own output.
        assert text.startswith("\r\n0xAAAAAAAA: "), text[:40]
    assert "ERROR" not in out
    assert "[test4] loop 1 start 0x88260000 " in out, out[-300:]


def run_case(name, options, steps, status, check):
    with tempfile.TemporaryDirectory() as d:
        sim = OlmSim(OLM_SIM, options(d) if options else [])
        try:
            sim.expect(PROMPT)
            for line, output in steps:
                if isinstance(line, bytes):
                    sim.type(line)  # keys as they are, no line end
                elif line:
                    sim.type(line + "\r")
                sim.expect(output)
            if status is not None:
                sim.rest()
                got = sim.wait()
                assert got == status, "%s: status %s, wanted %s" % (name, got, status)
            else:
                sim.type("\x1d")  # closes olm_sim at its terminal
                sim.rest()
                assert sim.wait() == 0
            if check:
                check(d, sim.output())
        finally:
            sim.close()


def escape_cases():
    """Cursor keys and escape sequences against the clock: the rest of a
    sequence counts within 500 ms a character, else ESC acts as Ctrl-A."""
    sim = OlmSim(OLM_SIM)
    try:
        sim.expect(PROMPT)
        taken = sim.rx_taken()

        def keys(text):
            nonlocal taken
            sim.type(text)
            taken += len(text)
            sim.wait_rx(taken)

        keys("abc")
        sim.expect("abc")
        # Cursor left, its bracket and letter each 400 ms late.
        keys("\x1b")
        sim.advance(400)
        sim.settle()
        keys("[")
        sim.advance(400)
        sim.settle()
        keys("D")
        sim.expect("\x1b[D")
        keys("X")
        sim.expect("Xc\b")
        # Left again at once, then right: the cursor is behind the X.
        keys("\x1b[D\x1b[C")
        sim.expect("\x1b[D\x1b[C")
        # The rest 600 ms late: ESC is Ctrl-A (4 backspaces to the start),
        # and what follows is typed at the start.
        keys("\x1b")
        sim.advance(600)
        sim.settle()
        sim.expect("\b\b\b")
        keys("[D")
        keys("\r")
        sim.expect("Commands")
        sim.expect(" >")
        # Up shows the line just run, down the empty one.
        keys("\x1b[A")
        sim.expect("[DabXc")
        keys("\x1b[B")
        keys("\x1b[A\r")
        sim.expect("Commands")
        sim.expect(" >")
    finally:
        sim.close()


def main():
    failures = 0
    for case in CASES:
        try:
            run_case(*case)
            print("ok   %s" % case[0])
        except AssertionError as e:
            failures += 1
            print("FAIL %s: %s" % (case[0], e))
    try:
        escape_cases()
        print("ok   escape sequences against the clock")
    except AssertionError as e:
        failures += 1
        print("FAIL escape sequences against the clock: %s" % e)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
