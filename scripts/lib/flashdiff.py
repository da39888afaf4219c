"""Tells which regions of a boot flash image changed between two files."""
import sys

REGIONS = [  # the carried partition table, 128 KiB blocks
    ("0:SBL1", 0x000000, 0x080000), ("0:MIBIB", 0x080000, 0x100000),
    ("0:QSEE", 0x100000, 0x180000), ("0:CDT", 0x180000, 0x1C0000),
    ("0:QSEE_B", 0x1C0000, 0x240000), ("0:APPSBL_B", 0x240000, 0x280000),
    ("0:APPSBL", 0x280000, 0x2C0000),
]
CONFIG = 8 * 0x800  # the configuration area: the last 8 pages of a copy

before, after = (open(p, "rb").read() for p in sys.argv[1:3])
changed = False
for name, start, end in REGIONS:
    diff = [i for i in range(start, end) if before[i] != after[i]]
    if not diff:
        continue
    changed = True
    print(f"  {name:<11} changed: {len(diff)} bytes in 0x{diff[0]:06x}..0x{diff[-1]:06x}")
    if name.startswith("0:APPSBL"):
        cfg = slice(end - CONFIG, end)
        kept = before[cfg] == after[cfg]
        print(f"  {'':<11} configuration area 0x{end - CONFIG:06x}..0x{end - 1:06x}: "
              + ("kept byte for byte" if kept else "CHANGED"))
if not changed:
    print("  flash unchanged")
