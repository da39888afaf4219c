#!/usr/bin/env bash
# Makes the committed corpus of olm_fit_check_fuzz with mkimage (u-boot-tools):
# small update images, good and damaged, plain and wrapped.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/fit_corpus"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
cd "$tmp"
printf 'olm image data, some bytes of it %.0s' 1 2 > olm.bin
printf 'second image' > two.bin

image() { # NAME FILE LOAD FLASHTYPE ALGO
  cat <<ITS
		$1 {
			description = "$1";
			data = /incbin/("$2");
			type = "firmware";
			arch = "arm";
			compression = "none";
			load = <$3>;
			flashtype = "$4";
			hash@1 { algo = "$5"; };
		};
ITS
}
its() { # NAME BEFORE IMAGES...
  { printf '/dts-v1/;\n/ {\n\tdescription = "update";\n%s\timages {\n' "$2"; cat; printf '\t};\n};\n'; } > "$1.its"
  mkimage -f "$1.its" "$1.itb" > /dev/null 2>&1
  # mkimage may pad: the upload is the blob's totalsize.
  head -c "$(od -An -tu4 --endian=big -j4 -N4 "$1.itb")" "$1.itb" > "$out/$1"
}
image olm@1 olm.bin 0x280000 nand crc32 | its plain_one ""
{ image olm@1 olm.bin 0x280000 nand crc32; image tz@1 two.bin 0x200000 none crc32; } | its two_images ""
image olm@1 olm.bin 0x280000 nand md5 | its md5 ""
image olm@1 olm.bin 0x280000 nor crc32 | its nor ""
image olm@1 olm.bin 0x3000000 nand crc32 | its outside_row ""
image olm@1 olm.bin 0x280000 nand crc32 | its node_before $'\tconf { };\n'
{ printf 'JEXOHEADER12'; cat "$out/plain_one"; printf 'JEXOTRAILER1'; } > "$out/wrapped"
# mkimage knows the algorithm only in small letters; the loader takes any case.
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d.replace(b"crc32\0", b"CRC32\0", 1))' \
  "$out/plain_one" "$out/capitals"
head -c 200 "$out/plain_one" > "$out/cut_200"
