#!/usr/bin/env python3
"""The typical road from a boot-flash update to the kernel start, on the
simulated devices of a build tree, each step printed and checked.

A boot flash whose "0:APPSBL_B" holds an older boot loader (11580) and whose
copies' configuration areas hold stored blocks is brought up to date by
kestrin_update (in the MTD simulator); the same partition becomes the boot
area of the NAND chip olm_sim starts from, with a kernel in both kernel slots;
the first stage picks copy 0 on a cold start and publishes its record into
the RAM file; the loader's autoload hands the patched device tree over; the
kernel's reports, played from that record, make a second kestrin_update find
nothing to do; a warm restart on the same files picks copy 1.

  road.py BUILD_DIR [--cases] [--work DIR]

--cases also runs the copies with broken digests. Exits non-zero at the
first check that fails. Needs root (the MTD simulator runs in a chroot with
FUSE), dtc and fdtget.
"""
import argparse
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))

FLASH_SIZE = 0x2C0000
COPY0, COPY1, COPY_SIZE = 0x280000, 0x240000, 0x40000
AREA = 8 * 2048
BASESIZE = COPY_SIZE - AREA
SLOT_A, SLOT_B = 0xB00000, 0xF00000
CHIP_BLOCKS = 160  # up to 0x1400000: both kernel slots of the default rows
RECORD_IN_RAM = 0x86FFFC00 - 0x80000000
MAGIC = b"Boot chain info record, kept RAM." * 3
NAND_NODE = "/soc/nand@7980000"
PROC_MTD = ('dev:    size   erasesize  name\n'
            'mtd0: 002c0000 00020000 "kestrin"\n'
            'mtd1: 00840000 00020000 "nand-vrex"\n')


class RoadError(Exception):
    pass


def step(text):
    print("\n\033[1m== %s\033[0m" % text, flush=True)


def say(text):
    print("  " + text.replace("\n", "\n  "), flush=True)


def check(cond, what):
    if not cond:
        raise RoadError("check failed: " + what)
    say("ok: " + what)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def le32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def elf_load_segment(elf):
    """The bytes and address of an ELF32's first loadable segment with data."""
    phoff, = struct.unpack_from("<I", elf, 28)
    phnum, = struct.unpack_from("<H", elf, 44)
    for i in range(phnum):
        typ, off, vaddr, _, filesz = struct.unpack_from("<5I", elf, phoff + 32 * i)
        if typ == 1 and filesz:
            return elf[off:off + filesz], vaddr
    raise RoadError("no loadable segment")


def record(ram_file):
    """The boot-info record at 0x86FFFC00 in the RAM file, as a dict."""
    with open(ram_file, "rb") as f:
        f.seek(RECORD_IN_RAM)
        r = f.read(328)
    w = struct.unpack_from("<18I", r, 256)
    return {"magic": r[:256].split(b"\0")[0], "tz_selected": w[0], "tz_flag": w[1],
            "tz_verified": list(w[2:4]), "tz_version": list(w[4:6]),
            "olm_selected": w[8], "olm_flag": w[9], "olm_verified": list(w[10:12]),
            "olm_version": list(w[12:14]), "sbl_version": w[16]}


class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        b = self.build
        self.gen = b + "/boot/update/imagegen/bootimage_gen"
        self.olm_elf = b + "/boot/olm/target/olm"
        self.carried = b + "/boot/update/imagegen/BootFlashImage.bin"
        self.updater = b + "/boot/update/kestrin_update/kestrin_update"
        self.chroot = b + "/sim/mtd/harness/mtdchroot"
        self.olm_sim = b + "/boot/olm/olm_sim"
        self.config_area = b + "/boot/olm/tests/olm_config_area"
        self.make_kernel = SRC + "/boot/olm/image/tests/make_kernel.py"
        self.nandconv = SRC + "/scripts/nandconv"
        for path in (self.gen, self.olm_elf, self.carried, self.updater, self.chroot,
                     self.olm_sim, self.config_area):
            if not os.path.exists(path):
                raise RoadError("missing in the build tree: " + path)


class Sim:
    """olm_sim on the virtual clock, its console on pipes."""

    def __init__(self, tools, args):
        self.ctl, child = socket.socketpair()
        self.p = subprocess.Popen(
            [tools.olm_sim, "--clock=virtual", "--control-fd=%d" % child.fileno()] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            pass_fds=(child.fileno(),))
        child.close()
        self.out, self.err = b"", b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(s, n), daemon=True)
                        for s, n in ((self.p.stdout, "out"), (self.p.stderr, "err"))]
        for t in self.readers:
            t.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    def text(self):
        with self.lock:
            return self.out.decode("latin-1")

    def wait_for(self, text, bound=60):
        until = time.monotonic() + bound
        while text not in self.text():
            if self.p.poll() is not None or time.monotonic() > until:
                for t in self.readers:
                    t.join(5)
                return text in self.text()
            time.sleep(0.02)
        return True

    def advance(self, ms):
        self.ctl.sendall(b"+%d\n" % ms)

    def finish(self, bound=60):
        try:
            status = self.p.wait(bound)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait()
        for t in self.readers:
            t.join(5)
        self.ctl.close()
        return status

    def stop(self):
        self.p.stdin.close()
        return self.finish()


BOARD_DTS = """/dts-v1/;
/ {
 #address-cells = <1>;
 #size-cells = <1>;
 model = "Tarvo hub, sub-revision %d";
 chosen { bootargs = "console=old"; };
 memory { device_type = "memory"; reg = <0x80000000 0x8000000>; };
 soc { nand@7980000 { compatible = "qcom,nand", "vek,nand_partitions";
  #address-cells = <1>; #size-cells = <1>; }; };
};
"""


class Road:
    def __init__(self, tools, work):
        self.t = tools
        self.w = work
        self.flash = work + "/flash.bin"
        self.chip = work + "/nand.bin"
        self.ram = work + "/ram.bin"
        self.elf_segment, vaddr = elf_load_segment(open(tools.olm_elf, "rb").read())
        if vaddr != 0x88010000:
            raise RoadError("the olm ELF is not linked for 0x88010000")
        self.carried = open(tools.carried, "rb").read()

    def path(self, name):
        return os.path.join(self.w, name)

    def must(self, argv, what):
        r = run(argv)
        if r.returncode != 0:
            raise RoadError("%s failed (%d): %s%s" % (what, r.returncode, r.stdout, r.stderr))
        return r

    # The pieces of the device.

    def kernel(self):
        dtbs = []
        for sub in (0, 1):
            src = self.path("board%d.dts" % sub)
            open(src, "w").write(BOARD_DTS % sub)
            self.must(["dtc", "-I", "dts", "-O", "dtb", "-o", self.path("board%d.dtb" % sub), src],
                      "dtc")
            dtbs.append("--dtb=%d=%s" % (5 + sub, self.path("board%d.dtb" % sub)))
        self.must([sys.executable, self.t.make_kernel, self.path("kernel.img")] + dtbs,
                  "make_kernel.py")
        img = open(self.path("kernel.img"), "rb").read()
        padded = img + b"\xff" * (-len(img) % 0x20000)
        open(self.path("kernel.pad"), "wb").write(padded)
        return img

    def areas(self):
        common = ["--pair", "kernel_args=console=ttyMSM0,115200n8&rootfstype=squashfs",
                  "--pair", "HWSubRevision=1", "--pair", "ProductID=Tarvo_Hub_HW901"]
        self.must([self.t.config_area, self.path("area0.bin"), "--word", "0xC0"] + common,
                  "olm_config_area")
        # Copy 1's block names the second kernel slot: a start from copy 1
        # shows whose area the loader read.
        self.must([self.t.config_area, self.path("area1.bin"), "--word", "0xC1"] + common +
                  ["--pair", "linux_fs_start=1"], "olm_config_area")
        return open(self.path("area0.bin"), "rb").read(), open(self.path("area1.bin"), "rb").read()

    def info(self, image):
        r = self.must([self.t.gen, "info", image], "bootimage_gen info")
        say(r.stdout.rstrip())

    def flashdiff(self, before, after):
        b, a = self.path("diff-before.bin"), self.path("diff-after.bin")
        open(b, "wb").write(before)
        open(a, "wb").write(after)
        print(self.must([sys.executable, HERE + "/flashdiff.py", b, a], "flashdiff").stdout,
              end="", flush=True)

    def update(self, olm0, olm1, log):
        r = run([self.t.chroot, "--file", "/proc/mtd=" + PROC_MTD,
                 "--file", "/proc/vek/sbl_boot_info/olm0_version=%s\n" % olm0,
                 "--file", "/proc/vek/sbl_boot_info/olm1_version=%s\n" % olm1,
                 "--mtd", "0:%s:nand:0x20000:0x800" % self.flash, "--log", log,
                 "--", self.t.updater, "-l"])
        say(r.stdout.rstrip())
        if r.stderr.strip():
            say(r.stderr.rstrip())
        ops = open(log).read().splitlines() if os.path.exists(log) else []
        return r.returncode, ops

    def boot(self, handover, ram=None, chip=None, autoload=True):
        """olm_sim with its first stage; returns the Sim after it ended."""
        args = ["--first-stage", "--nand=" + (chip or self.chip), "--ram=" + (ram or self.ram)]
        if handover:
            os.makedirs(handover, exist_ok=True)
            args.append("--handover=" + handover)
        sim = Sim(self.t, args)
        if autoload:
            if sim.wait_for("Olm_Vek >"):
                sim.advance(10500)
            sim.status = sim.finish()
        else:
            sim.status = sim.stop() if sim.wait_for("Olm_Vek >") else sim.finish()
        return sim

    def sbl_lines(self, sim):
        return [l[5:] for l in sim.text().splitlines() if l.startswith("SBL: ")]

    def fdtget(self, dtb, node, prop, fmt=None):
        argv = ["fdtget"] + (["-t", fmt] if fmt else []) + [dtb, node, prop]
        r = run(argv)
        return r.stdout.strip() if r.returncode == 0 else "<error>"

    def show_tree(self, dtb):
        """/chosen, memory, reserved memory and the partition nodes, as dtc shows them."""
        r = self.must(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], "dtc")
        keep, depth, lines = False, 0, []
        for line in r.stdout.splitlines():
            s = line.strip()
            if depth == 1 and s.endswith("{"):
                keep = s.split()[0] in ("chosen", "memory", "reserved-memory", "soc")
            if keep:
                lines.append(line)
            depth += s.count("{") - s.count("}")
            if depth <= 1:
                keep = False
        say("\n".join(lines))

    def check_handover(self, ho, kernel_slot, reserved_slot):
        """kernel_slot: the name of slot A (0xB00000), reserved_slot: of slot B."""
        dtb = ho + "/dtb"
        args = open(ho + "/args").read().splitlines()
        say("kernel command line: " + " ".join(args[1:]))
        check(args == ["gocommand", "console=ttyMSM0,115200n8", "rootfstype=squashfs"],
              "the argument list is the stored block's kernel_args, split at '&'")
        check(self.fdtget(dtb, "/chosen", "bootargs") == "console=ttyMSM0,115200n8",
              "/chosen bootargs is the text before the '&'")
        check(self.fdtget(dtb, "/", "model") == "Tarvo hub, sub-revision 1",
              "the blob of sub-revision 1 (the stored block's HWSubRevision) was patched")
        check(self.fdtget(dtb, "/chosen", "kestrin_config_base") == "0x002BDC00",
              "/chosen kestrin_config_base")
        check(self.fdtget(dtb, "/memory", "reg", "x") == "80000000 10000000 80000000 8000000",
              "/memory reg: the block's RAM size, then the blob's own row")
        nodes = run(["fdtget", "-l", dtb, "/reserved-memory"]).stdout.split()
        check(nodes == ["vek_reboot_string@0x86FFFE00", "vek_sbl_boot_string@0x86FFFC00"],
              "reserved memory: the reboot text and the boot-info record")
        check(self.fdtget(dtb, "/reserved-memory/vek_sbl_boot_string@0x86FFFC00", "reg", "x")
              == "86fffc00 1ff", "the boot-info record's RAM is reserved")
        parts = run(["fdtget", "-l", dtb, NAND_NODE]).stdout.split()
        check(parts == [kernel_slot, "kestrin", "nand-vrex", reserved_slot, "ubi"],
              "the NAND partition nodes, slot A named %s" % kernel_slot)
        for name, reg in ((kernel_slot, "b00000 400000"), (reserved_slot, "f00000 400000"),
                          ("kestrin", "0 2c0000"), ("nand-vrex", "2c0000 840000"),
                          ("ubi", "1300000 6d00000")):
            check(self.fdtget(dtb, NAND_NODE + "/" + name, "reg", "x") == reg and
                  self.fdtget(dtb, NAND_NODE + "/" + name, "label") == name,
                  "partition %s at %s" % (name, reg))

    def check_record(self, selected, versions):
        r = record(self.ram)
        say("record at 0x86FFFC00: olm_selected %d, olm_flag %d, verified %s, versions %s, "
            "tz_selected %d" % (r["olm_selected"], r["olm_flag"], r["olm_verified"],
                                r["olm_version"], r["tz_selected"]))
        check(r["magic"] == MAGIC and r["sbl_version"] == 1209, "the record's magic and sbl_version")
        check(r["olm_selected"] == selected and r["olm_flag"] == 0,
              "olm_selected %d, olm_flag 0" % selected)
        check(r["olm_verified"] == [1, 1] and r["olm_version"] == versions,
              "both loader copies verified, versions %s" % versions)
        check(r["tz_verified"] == [1, 1] and r["tz_version"] == [15788, 15788],
              "both TrustZone copies verified at 15788")
        return r

    def check_copy(self, image, base, version, area, what):
        copy = image[base:base + COPY_SIZE]
        seg_at = le32(copy, 52 + 64 + 4)
        seg = copy[seg_at:seg_at + len(self.elf_segment)]
        want = bytearray(self.elf_segment)
        struct.pack_into("<I", want, 0x44, version)
        check(seg == bytes(want), "%s: the loadable segment is the built olm's byte for byte%s" %
              (what, "" if version == 11581 else " but its tag's version %d" % version))
        if version == 11581:
            check(copy[:BASESIZE] == self.carried[COPY0:COPY0 + BASESIZE],
                  "%s: the image part is the carried image's" % what)
        check(copy[BASESIZE:] == area, "%s: the configuration area holds its stored block" % what)

    # The road.

    def walk(self):
        t = self.t
        step('A device: "0:APPSBL" holds boot loader 11581, "0:APPSBL_B" 11580; each copy\'s '
             'configuration area a stored block')
        area0, area1 = self.areas()
        self.must([t.gen, "flash", self.flash, "--olm", t.olm_elf, "--olm-b-version", "11580",
                   "--config-area", self.path("area0.bin"), "--config-area-b",
                   self.path("area1.bin")], "bootimage_gen flash")
        self.info(self.flash)
        before = open(self.flash, "rb").read()
        self.check_copy(before, COPY0, 11581, area0, "copy 0")
        self.check_copy(before, COPY1, 11580, area1, "copy 1")

        step("kestrin_update -l, the kernel reporting 11581 and 11580")
        status, ops = self.update(11581, 11580, self.path("ops1.log"))
        say("exit status %d, %d flash operations" % (status, len(ops)))
        check(status == 0, "kestrin_update ends with status 0")
        after = open(self.flash, "rb").read()
        self.flashdiff(before, after)
        check(all(int(op.split()[2], 16) in range(COPY1, COPY1 + COPY_SIZE) for op in ops) and ops,
              'every erase and program lies in "0:APPSBL_B"')
        check(after[:COPY1] == before[:COPY1] and after[COPY1 + COPY_SIZE:] ==
              before[COPY1 + COPY_SIZE:], "every byte outside copy 1 is as before")
        self.check_copy(after, COPY1, 11581, area1, "copy 1")
        self.check_copy(after, COPY0, 11581, area0, "copy 0")
        self.info(self.flash)

        step("One NAND: that partition becomes the boot area of olm_sim's chip, a kernel in both "
             "kernel slots")
        kernel = self.kernel()
        for old in (self.chip, self.ram):
            if os.path.exists(old):
                os.unlink(old)
        self.must([t.nandconv, "to-chip", self.flash, self.chip, "--blocks", str(CHIP_BLOCKS)],
                  "nandconv")
        for slot in (SLOT_A, SLOT_B):
            self.must([t.nandconv, "to-chip", self.path("kernel.pad"), self.chip,
                       "--offset", hex(slot)], "nandconv")
        say("kernel image of %d bytes (0xFEED1281, blobs for sub-revisions 0 and 1) at 0x%x and "
            "0x%x" % (len(kernel), SLOT_A, SLOT_B))
        self.must([t.nandconv, "to-mtd", self.chip, self.path("back.bin"), "--size",
                   hex(FLASH_SIZE)], "nandconv")
        check(open(self.path("back.bin"), "rb").read() == after,
              "the chip's boot area holds exactly the updated partition")

        step("Power-on (a new RAM file): the first stage picks copy 0, the autoload hands over")
        sim = self.boot(self.path("handover1"))
        lines = self.sbl_lines(sim)
        say("\n".join(lines))
        check(sim.status == 66, "olm_sim ends in the kernel (66), got %d" % sim.status)
        digest = hashlib.sha256(self.elf_segment).hexdigest()
        check("Olm0 (0:APPSBL): verified, version 11581, segment " + digest in lines and
              "Olm1 (0:APPSBL_B): verified, version 11581, segment " + digest in lines,
              "both copies verified; the logged digest is that of the built ELF's segment")
        check("Selected Olm0: 11581 (0:APPSBL)" in lines, "copy 0 selected on the cold start")
        self.check_record(0, [11581, 11581])
        ho = self.path("handover1")
        say(open(ho + "/regs").read().rstrip())
        self.show_tree(ho + "/dtb")
        self.check_handover(ho, "kernel", "reserved-kernel")

        step("The kernel's reports, played from the record in the RAM file; kestrin_update -l again")
        r = record(self.ram)
        say("/proc/vek/sbl_boot_info/olm0_version: %d, olm1_version: %d" %
            tuple(r["olm_version"]))
        self.must([t.nandconv, "to-mtd", self.chip, self.flash, "--size", hex(FLASH_SIZE)],
                  "nandconv")
        before2 = open(self.flash, "rb").read()
        status, ops = self.update(r["olm_version"][0], r["olm_version"][1], self.path("ops2.log"))
        say("exit status %d, %d flash operations" % (status, len(ops)))
        self.flashdiff(before2, open(self.flash, "rb").read())
        check(status == 0 and not ops and open(self.flash, "rb").read() == before2,
              "status 0 and nothing touched")

        step("A warm restart on the same files: the first stage passes copy 0 over once (flag 0, "
             "same version) and picks copy 1, whose block sets linux_fs_start 1")
        sim = self.boot(self.path("handover2"))
        lines = self.sbl_lines(sim)
        say("\n".join(lines))
        check(sim.status == 66, "olm_sim ends in the kernel (66), got %d" % sim.status)
        check("Selected Olm1: 11581 (0:APPSBL_B)" in lines, "copy 1 selected on the warm restart")
        self.check_record(1, [11581, 11581])
        ho = self.path("handover2")
        self.check_handover(ho, "reserved-kernel", "kernel")
        check(self.fdtget(ho + "/dtb", "/chosen", "linux_fs_start") == "1",
              "/chosen linux_fs_start 1: copy 1's configuration area was read")

    def broken(self):
        step("A copy whose segment digest is broken is not verified; the other copy starts")
        chip = open(self.chip, "rb").read()
        raw_page = 2048 + 64

        def chip_offset(flash_offset):
            page = flash_offset // 2048
            return page * raw_page + flash_offset % 2048

        seg_at = le32(chip, chip_offset(COPY0) + 52 + 64 + 4)
        for name, bases, want in (("copy 0 broken", [COPY0], "Selected Olm1: 11581 (0:APPSBL_B)"),
                                  ("both broken", [COPY0, COPY1], None)):
            bad = bytearray(chip)
            for base in bases:
                bad[chip_offset(base + seg_at + 0x1000)] ^= 0x01
            path = self.path("broken.bin")
            open(path, "wb").write(bad)
            ram = self.path("broken-ram.bin")
            if os.path.exists(ram):
                os.unlink(ram)
            sim = self.boot(None, ram=ram, chip=path, autoload=False)
            lines = self.sbl_lines(sim)
            say(name + ":\n" + "\n".join(lines))
            for base, k in ((COPY0, 0), (COPY1, 1)):
                if base in bases:
                    check(any(l.startswith("Olm%d (%s): not verified (digest of segment 2 differs)"
                                           % (k, "0:APPSBL" if k == 0 else "0:APPSBL_B"))
                              for l in lines), "%s: copy %d not verified" % (name, k))
            if want:
                check(want in lines and sim.status == 0 and "Olm_Vek >" in sim.text(),
                      "%s: copy 1 is selected and the loader runs" % name)
                r = record(ram)
                check(r["olm_verified"] == [0, 1] and r["olm_version"] == [0, 11581],
                      "%s: the record names copy 0 unverified" % name)
            else:
                check("No verified Olm in flash!!! Booting not possible!!!" in lines,
                      "%s: the halt message" % name)
                check(lines[-4:] == ["signal 0x204e4270", "signal 0x206e4270",
                                     "signal 0x204e41e0", "signal 0x206e41e0"],
                      "%s: one round of the halt signals" % name)
                check(sim.status == 65, "%s: olm_sim ends halted (65), got %d" % (name, sim.status))
                check(record(ram)["magic"] == b"", "%s: nothing published" % name)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--cases", action="store_true")
    p.add_argument("--work")
    a = p.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="road_")
    os.makedirs(work, exist_ok=True)
    try:
        road = Road(Tools(a.build), work)
        road.walk()
        if a.cases:
            road.broken()
    except RoadError as e:
        print("\nroad: %s" % e, file=sys.stderr)
        return 1
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
    print("\nThe road is walked.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
