#!/usr/bin/env python3
"""Builds application image files (.QVB) for tests.

A .QVB file, all values little-endian:

    0   ImageFileHeader, 24 bytes: u32 header_size (24), 8 bytes magic
        ("Quva02" NUL and one byte that is not examined), u32
        app_header_offset, u32 app_header_size, 4 bytes not examined
    24  the data of every present section, in table order, back to back
    app_header_offset
        the AppHeader block: 2 bytes, u8 version (3), u8 section_count,
        56 bytes, then section_count 16-byte entries {u8 flags (kind in
        bits 0..4, 0x20 = data present), u8 link, 2 bytes, u32 file_size,
        u32 mem_size, u32 address}

The entry of kind 9 describes the AppHeader block itself: it is present, its
data in the section data area are the block, and its file_size is the
block's length.

Use as a module:

    import mkqvb
    image = mkqvb.build([
        mkqvb.header(0x30000),
        mkqvb.boot_code(0x10000, code),
        mkqvb.boot_data(0x20000, b"\\0" * 16),
        mkqvb.disk_buffer(0x80000, 64 * 1024),
        mkqvb.Section(kind=5, address=0x200000, data=payload),
    ])

and deliberately broken files through build()'s keyword overrides, for
instance build(sections, magic=b"Quva01\\0\\0") or build(sections, version=2).

Use from the command line with a JSON description:

    mkqvb.py OUT.QVB LAYOUT.json

where LAYOUT is {"sections": [{"kind": 1, "address": 65536, "data_file":
"code.bin"}, ...], ...overrides}; a section takes "data_hex", "data_file"
(relative to LAYOUT) or "fill": [byte, count] for its data, and "mem_size",
"present", "link", "flags", "file_size" like Section.
"""

import json
import os
import struct
import sys
from dataclasses import dataclass
from typing import Optional, Sequence

BOOT_CODE = 1
BOOT_DATA = 2
LINKED_8 = 8          # takes the kind of the entry named by link
HEADER = 9
LINKED_16 = 16        # takes the kind of the entry named by link
DISK_BUFFER = 17

PRESENT = 0x20
MAGIC = b"Quva02\0\0"
IMAGE_FILE_HEADER_SIZE = 24
APP_HEADER_FIXED = 60  # bytes in front of the section table
ENTRY_SIZE = 16
VERSION = 3


@dataclass
class Section:
    """One entry of the section table and, when present, its data.

    mem_size defaults to len(data); file_size defaults to len(data) (for the
    header entry, to the AppHeader block's length). flags, when given,
    replaces kind/present altogether.
    """
    kind: int
    address: int
    data: bytes = b""
    mem_size: Optional[int] = None
    present: bool = True
    link: int = 0
    flags: Optional[int] = None
    file_size: Optional[int] = None


def header(address: int, mem_size: Optional[int] = None) -> Section:
    """The entry that describes the AppHeader block (kind 9, present)."""
    return Section(kind=HEADER, address=address, mem_size=mem_size)


def boot_code(address: int, code: bytes, mem_size: Optional[int] = None) -> Section:
    return Section(kind=BOOT_CODE, address=address, data=code, mem_size=mem_size)


def boot_data(address: int, data: bytes = b"", mem_size: Optional[int] = None) -> Section:
    return Section(kind=BOOT_DATA, address=address, data=data, mem_size=mem_size)


def disk_buffer(address: int, mem_size: int) -> Section:
    """The loader's working memory: kind 17, no data in the file."""
    return Section(kind=DISK_BUFFER, address=address, mem_size=mem_size, present=False)


def entry_flags(s: Section) -> int:
    if s.flags is not None:
        return s.flags
    return (s.kind & 0x1F) | (PRESENT if s.present else 0)


def app_header_block(sections: Sequence[Section], *, version: int = VERSION,
                     section_count: Optional[int] = None, tail: bytes = b"") -> bytes:
    """The AppHeader block: 60 bytes, the section table, then `tail`."""
    length = APP_HEADER_FIXED + ENTRY_SIZE * len(sections) + len(tail)
    count = len(sections) if section_count is None else section_count
    block = bytearray(APP_HEADER_FIXED)
    block[2] = version & 0xFF
    block[3] = count & 0xFF
    for s in sections:
        is_header = (s.flags if s.flags is not None else s.kind) & 0x1F == HEADER
        if s.file_size is not None:
            file_size = s.file_size
        elif is_header:
            file_size = length
        else:
            file_size = len(s.data)
        mem_size = s.mem_size if s.mem_size is not None else (length if is_header else len(s.data))
        block += struct.pack("<BBHIII", entry_flags(s), s.link & 0xFF, 0, file_size & 0xFFFFFFFF,
                             mem_size & 0xFFFFFFFF, s.address & 0xFFFFFFFF)
    block += tail
    return bytes(block)


def build(sections: Sequence[Section], *, magic: bytes = MAGIC,
          header_size: int = IMAGE_FILE_HEADER_SIZE, version: int = VERSION,
          section_count: Optional[int] = None, app_header_tail: bytes = b"",
          app_header_offset: Optional[int] = None, app_header_size: Optional[int] = None,
          truncate: Optional[int] = None) -> bytes:
    """The bytes of a .QVB file holding `sections` in table order.

    Every keyword argument overrides one field so that tests can make broken
    files: magic (8 bytes), header_size, version, section_count (the
    AppHeader's count byte; the table keeps every entry), app_header_tail
    (extra bytes at the end of the block), app_header_offset and
    app_header_size (the ImageFileHeader's fields; the block still goes at
    the end of the file), truncate (cut the file to this many bytes).
    """
    if len(magic) != 8:
        raise ValueError("magic is 8 bytes")
    block = app_header_block(sections, version=version, section_count=section_count,
                             tail=app_header_tail)
    data = bytearray()
    for s in sections:
        if entry_flags(s) & PRESENT:
            is_header = entry_flags(s) & 0x1F == HEADER
            data += block if is_header and not s.data else s.data
    at = IMAGE_FILE_HEADER_SIZE + len(data)
    offset = at if app_header_offset is None else app_header_offset
    size = len(block) if app_header_size is None else app_header_size
    image = struct.pack("<I8sII4s", header_size, magic, offset, size, b"\0" * 4) + bytes(data) + block
    return image if truncate is None else image[:truncate]


def write(path: str, sections: Sequence[Section], **overrides) -> bytes:
    """build() and write the result to `path`; returns the bytes."""
    image = build(sections, **overrides)
    with open(path, "wb") as f:
        f.write(image)
    return image


def _section_from_json(entry: dict, base: str) -> Section:
    if "data_hex" in entry:
        data = bytes.fromhex(entry["data_hex"])
    elif "data_file" in entry:
        with open(os.path.join(base, entry["data_file"]), "rb") as f:
            data = f.read()
    elif "fill" in entry:
        value, count = entry["fill"]
        data = bytes([value]) * count
    else:
        data = b""
    return Section(kind=entry["kind"], address=entry["address"], data=data,
                   mem_size=entry.get("mem_size"), present=entry.get("present", entry["kind"] != DISK_BUFFER),
                   link=entry.get("link", 0), flags=entry.get("flags"), file_size=entry.get("file_size"))


def main(argv: Sequence[str]) -> int:
    if len(argv) != 3:
        sys.stderr.write("usage: mkqvb.py OUT.QVB LAYOUT.json\n")
        return 2
    with open(argv[2]) as f:
        layout = json.load(f)
    base = os.path.dirname(os.path.abspath(argv[2]))
    sections = [_section_from_json(s, base) for s in layout.pop("sections")]
    if "magic" in layout:
        layout["magic"] = layout["magic"].encode("latin-1")
    if "app_header_tail" in layout:
        layout["app_header_tail"] = bytes.fromhex(layout["app_header_tail"])
    write(argv[1], sections, **layout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
