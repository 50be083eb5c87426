#!/usr/bin/env python3
"""Assembles sample.asm and packs it into SAMPLE.QVB.

    pack_sample.py OUTDIR        writes OUTDIR/SAMPLE.QVB

Memory layout of the application:
    10000h  boot code (sample.asm), entered at 1000:0000
    20000h  boot data, 16 zero bytes (DS at entry)
    30000h  the application header
    70000h  disk buffer, 64 KB (not in the file)
    200000h data section: 100000 pattern bytes and their checksum
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import mkqvb  # noqa: E402

DATA_ADDRESS = 0x200000
DATA_PATTERN = 100000


def checksum(data):
    h = 0
    for b in data:
        h = (((h << 5) | (h >> 27)) & 0xFFFFFFFF) + b & 0xFFFFFFFF
    return h


def build(out_dir):
    """Writes OUT_DIR/SAMPLE.QVB and returns its path."""
    data = bytes((i * 31 + (i >> 9)) & 0xFF for i in range(DATA_PATTERN))
    data += struct.pack("<I", checksum(data))
    with tempfile.TemporaryDirectory() as tmp:
        binary = os.path.join(tmp, "sample.bin")
        subprocess.run(["nasm", "-f", "bin", "-I", os.path.join(HERE, "..", "tools") + "/",
                        "-DDATA_ADDRESS=0x%x" % DATA_ADDRESS,
                        "-DDATA_LENGTH=%d" % len(data), "-o", binary,
                        os.path.join(HERE, "sample.asm")], check=True)
        with open(binary, "rb") as f:
            code = f.read()
    path = os.path.join(out_dir, "SAMPLE.QVB")
    mkqvb.write(path, [
        mkqvb.header(0x30000),
        mkqvb.boot_code(0x10000, code),
        mkqvb.boot_data(0x20000, bytes(16)),
        mkqvb.disk_buffer(0x70000, 64 * 1024),
        mkqvb.Section(kind=5, address=DATA_ADDRESS, data=data),
    ])
    return path


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: pack_sample.py OUTDIR\n")
        sys.exit(2)
    os.makedirs(sys.argv[1], exist_ok=True)
    print(build(sys.argv[1]))
