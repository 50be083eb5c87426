#!/usr/bin/env python3
"""Makes the seed corpora of the fuzz targets in corpus/<target>/.

Small application image files, alternate loader EXEs and FAT volume images
(made with mkfs.fat and mtools, cut behind their last sector that is not all
zeros: the FAT harness reads the missing rest of the volume as zeros).
mkfs.fat and mtools stamp dates, so a new run gives bytes that differ from
the committed seeds: run it after a change to what the seeds should cover,
and commit only the seeds that change. The fuzzer adds to the corpora on its
own (run.sh --merge keeps them small).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SERIAL = "12345678"


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- Application image files (.QVB) ---------------------------------------

def section(flags, link, size, mem_size, address):
    return (flags, link, size, mem_size, address)


def qvb(sections, header_index, data=None, version=3, extra=0, magic=b"Quva02\0", header_size=24):
    """A file of the layout the reader expects: 24-byte file header, the
    present sections' data back to back, then the AppHeader block."""
    block_len = 60 + 16 * len(sections) + extra
    table = b""
    for i, (flags, link, size, mem_size, address) in enumerate(sections):
        if i == header_index:
            size = block_len
        table += struct.pack("<BBHIII", flags, link, 0, size, mem_size, address)
    block = bytes([0, 0, version, len(sections)]) + bytes(56) + table + bytes(extra)
    body = b""
    for i, (flags, link, size, _, _) in enumerate(sections):
        if not flags & 0x20:
            continue
        if i == header_index:
            body += block
        else:
            body += (data or {}).get(i, bytes([0x90 + i]) * size)
    head = struct.pack("<I8sII4s", header_size, magic.ljust(8, b"\0")[:8], 24 + len(body), len(block), b"")
    return head + body + block


MINIMAL = [
    section(0x20 | 1, 0, 100, 0x1000, 0x10000),   # boot code
    section(0x20 | 2, 0, 600, 0x1000, 0x20000),   # boot data
    section(0x20 | 9, 0, 0, 0x200, 0x30000),      # the header block itself
    section(17, 0, 0, 0x4000, 0x8000),            # disk buffer, no data
]


def make_qvb_seeds():
    put("fuzz_appimage", "minimal.qvb", qvb(MINIMAL, 2))
    linked = MINIMAL + [
        section(8, 1, 0, 0, 0),                       # takes entry 1's kind
        section(16, 4, 0, 0, 0),                      # through entry 4
        section(0x20 | 5, 0, 513, 0x400, 0x40000),    # another kind, two sectors
    ]
    put("fuzz_appimage", "links.qvb", qvb(linked, 2, extra=40))
    put("fuzz_appimage", "old_version.qvb", qvb(MINIMAL, 2, version=2))
    put("fuzz_appimage", "bad_magic.qvb", qvb(MINIMAL, 2, magic=b"Quva01\0"))
    put("fuzz_appimage", "no_disk_buffer.qvb", qvb(MINIMAL[:3], 2))
    put("fuzz_appimage", "low_address.qvb", qvb([section(0x21, 0, 16, 16, 0x5FF)] + MINIMAL[1:], 2))


# ---- Alternate loader EXEs -------------------------------------------------

def exe(module, header_paragraphs=2, relocations=0, last_page=None, pages=None):
    total = header_paragraphs * 16 + len(module)
    if pages is None:
        pages = (total + 511) // 512
    if last_page is None:
        last_page = total % 512
    header = struct.pack("<HHHHH", 0x5A4D, last_page, pages, relocations, header_paragraphs)
    header = header.ljust(header_paragraphs * 16, b"\0")
    return header + module


def make_exe_seeds():
    boot = bytearray(512)
    boot[0:3] = b"\xEB\x58\x90"
    boot[3:11] = b"VORLAKEN"
    boot[510:512] = b"\x55\xAA"
    put("fuzz_loader", "one_sector.exe", exe(bytes(boot), header_paragraphs=4))
    put("fuzz_loader", "two_sectors.exe", exe(bytes(boot) + bytes(range(256)) * 2, header_paragraphs=32))
    put("fuzz_loader", "partial_page.exe", exe(bytes(boot) + b"\xCC" * 432, header_paragraphs=32))
    put("fuzz_loader", "relocations.exe", exe(bytes(boot), relocations=1))
    put("fuzz_loader", "short_module.exe", exe(bytes(boot), pages=3))


# ---- FAT volume images ------------------------------------------------------

def run(*cmd):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)


def trimmed(path):
    with open(path, "rb") as f:
        data = f.read()
    end = len(data)
    while end > 512 and not any(data[end - 512:end]):
        end -= 512
    return data[:end]


def fat_image(tmp, name, kib, options, files=(), fragment=False, zeros=False):
    img = os.path.join(tmp, name)
    run("mkfs.fat", "-i", SERIAL, *options, "-C", img, str(kib))
    for i, (fname, size) in enumerate(files):
        host = os.path.join(tmp, "payload")
        with open(host, "wb") as f:
            f.write(bytes([0 if zeros else 0x41 + i]) * size)
        run("mcopy", "-o", "-i", img, host, "::" + fname)
    if fragment:
        # Delete every other small file and write a large one over the gaps.
        for fname, _ in files[::2]:
            run("mdel", "-i", img, "::" + fname)
        host = os.path.join(tmp, "payload")
        with open(host, "wb") as f:
            f.write(b"\x5A" * 6000)
        run("mcopy", "-o", "-i", img, host, "::000A1B2.TMP")
    return trimmed(img)


def make_fat_seeds():
    tmp = tempfile.mkdtemp()
    try:
        put("fuzz_fat", "fat12_floppy.img",
            fat_image(tmp, "a.img", 1440, [], [("000A1B2.TMP", 3000), ("BOOTSECT.QVT", 512)]))
        put("fuzz_fat", "fat12_fragmented.img",
            fat_image(tmp, "b.img", 360, ["-s", "1"], [("F%d.BIN" % i, 700) for i in range(6)], fragment=True))
        # One file of 1100 clusters: its FAT12 entries cross the sector
        # boundaries at an odd entry (341) and at an even one (682).
        put("fuzz_fat", "fat12_long_run.img",
            fat_image(tmp, "h.img", 1440, ["-s", "1"], [("000A1B2.TMP", 1100 * 512)], zeros=True))
        put("fuzz_fat", "fat16.img",
            fat_image(tmp, "c.img", 8192, ["-F", "16", "-s", "1", "-r", "64"], [("000A1B2.TMP", 5000), ("DEMO.QVA", 100)]))
        put("fuzz_fat", "fat32.img",
            fat_image(tmp, "d.img", 34000, ["-F", "32", "-s", "1", "-f", "1"],
                      [("F%02d.BIN" % i, 10) for i in range(20)] + [("000A1B2.TMP", 2000)]))
        # The install's own cases: a second install over an earlier one, a
        # disk too full for the boot image, and free space only in pieces.
        img = os.path.join(tmp, "e.img")
        run("mkfs.fat", "-i", SERIAL, "-C", img, "360")
        for name, size in (("BOOTSECT.QVT", 512), ("OLD.QVA", 4000), ("APP.QVA", 700)):
            host = os.path.join(tmp, "payload")
            with open(host, "wb") as f:
                f.write(b"\x33" * size)
            run("mcopy", "-o", "-i", img, host, "::" + name)
            run("mattrib", "-i", img, "+r", "+s", "::" + name)
        put("fuzz_install", "fat12_second_install.img", trimmed(img))
        put("fuzz_install", "fat12_full.img",
            fat_image(tmp, "f.img", 160, [], [("BIG.BIN", 120 * 1024)], zeros=True))
        put("fuzz_install", "fat12_fragmented.img",
            fat_image(tmp, "g.img", 160, ["-s", "1"], [("F%d.BIN" % i, 1500) for i in range(40)], fragment=True))
        for name in ("fat12_floppy.img", "fat16.img", "fat32.img"):
            shutil.copy(os.path.join(CORPUS, "fuzz_fat", name), os.path.join(CORPUS, "fuzz_install", name))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    make_qvb_seeds()
    make_exe_seeds()
    make_fat_seeds()
    for target in sorted(os.listdir(CORPUS)):
        d = os.path.join(CORPUS, target)
        sizes = sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))
        print("%s: %d files, %d bytes" % (target, len(os.listdir(d)), sizes), file=sys.stderr)
