#!/usr/bin/env python3
"""Puts the DOS program into a Windows PE program as its DOS part.

    put_dos_part.py PROGRAM.EXE VORLK16.EXE

A PE file starts with an MZ header whose only fields Windows reads are the
signature and e_lfanew, the offset of the PE header. DOS reads the other
fields: it loads the bytes from (header paragraphs * 16) up to the image
size as the program. So the PE file is left where it is, the DOS program's
load module is appended behind it (PE loaders ignore bytes behind the last
section), and the MZ header at the front is rewritten so that DOS sees
everything in front of the load module as header:

    [MZ header 64, e_lfanew kept][PE headers, sections ...][pad to 16][DOS load module]

The DOS program must have no relocations (VORLK16.EXE has none: it finds its
data segment in SS). Running the step again replaces the DOS part that an
earlier run appended. The PE checksum is recomputed when the linker set one.
"""
import struct
import sys

MZ = b"MZ"
MZ_HEADER_SIZE = 64
E_LFANEW = 0x3C


class Refused(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def mz_image_size(data):
    """Bytes of the file that belong to the MZ image (header included)."""
    last_page, pages = u16(data, 2), u16(data, 4)
    return pages * 512 - ((512 - last_page) if last_page else 0)


def dos_load_module(dos):
    if dos[:2] != MZ or len(dos) < 28:
        raise Refused("the DOS program is not an MZ executable")
    if u16(dos, 6) != 0:
        raise Refused("the DOS program has relocations; it cannot be moved behind a PE file")
    header = u16(dos, 8) * 16
    end = mz_image_size(dos)
    if not header < end <= len(dos):
        raise Refused("the DOS program's header does not match its length")
    return dos[header:end]


def pe_layout(pe):
    """Offset of the PE header, and the end of what the PE file needs: its
    headers, its sections' raw data and its COFF symbol table."""
    if pe[:2] != MZ or len(pe) < MZ_HEADER_SIZE:
        raise Refused("not an MZ file")
    lfanew = u32(pe, E_LFANEW)
    if lfanew < MZ_HEADER_SIZE or pe[lfanew:lfanew + 4] != b"PE\0\0":
        raise Refused("no PE header")
    coff = lfanew + 4
    sections = u16(pe, coff + 2)
    symbols, symbol_count = u32(pe, coff + 8), u32(pe, coff + 12)
    optional_size = u16(pe, coff + 16)
    optional = coff + 20
    magic = u16(pe, optional)
    if magic not in (0x10B, 0x20B):
        raise Refused("unknown optional header")
    size_of_headers = u32(pe, optional + 60)
    end = size_of_headers
    table = optional + optional_size
    for i in range(sections):
        entry = table + 40 * i
        raw_size, raw_offset = u32(pe, entry + 16), u32(pe, entry + 20)
        if raw_size:
            end = max(end, raw_offset + raw_size)
    if symbols:
        string_table = symbols + 18 * symbol_count
        end = max(end, string_table + u32(pe, string_table))
    # When an earlier run appended a DOS part, the MZ header says where it
    # starts; the PE part ends there at the latest.
    header = u16(pe, 8) * 16
    if header > lfanew:
        end = max(end, min(header, len(pe)))
        end = min(end, header)
    if end > len(pe):
        raise Refused("the PE file is truncated")
    return lfanew, optional, end


def pe_checksum(data, checksum_offset):
    total = 0
    padded = data + b"\0" * (len(data) & 1)
    for i in range(0, len(padded), 2):
        if i == checksum_offset or i == checksum_offset + 2:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def put_dos_part(pe, dos):
    module = dos_load_module(dos)
    lfanew, optional, pe_end = pe_layout(pe)
    front = bytearray(pe[:pe_end])
    front += b"\0" * (-len(front) % 16)
    total = len(front) + len(module)
    if len(front) // 16 > 0xFFFF or (total + 511) // 512 > 0xFFFF:
        raise Refused("the PE file is too large for an MZ header to span it")
    # The DOS program's own header supplies memory, stack and entry; only the
    # header size and the image size change.
    header = bytearray(front[:MZ_HEADER_SIZE])
    header[0:28] = dos[0:28]
    struct.pack_into("<HH", header, 2, total % 512, (total + 511) // 512)
    struct.pack_into("<H", header, 6, 0)                 # no relocations
    struct.pack_into("<H", header, 8, len(front) // 16)  # header paragraphs
    struct.pack_into("<H", header, 0x18, MZ_HEADER_SIZE) # relocation table offset
    struct.pack_into("<I", header, E_LFANEW, lfanew)
    front[:MZ_HEADER_SIZE] = header
    # The old DOS stub between the MZ header and the PE header never runs now.
    front[MZ_HEADER_SIZE:lfanew] = b"\0" * (lfanew - MZ_HEADER_SIZE)
    out = bytes(front) + module
    checksum_offset = optional + 64
    if u32(out, checksum_offset):
        out = bytearray(out)
        struct.pack_into("<I", out, checksum_offset, pe_checksum(bytes(out), checksum_offset))
        out = bytes(out)
    return out


def main(argv):
    if len(argv) != 3:
        print("usage: put_dos_part.py PROGRAM.EXE DOSPROG.EXE", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        pe = f.read()
    with open(argv[2], "rb") as f:
        dos = f.read()
    try:
        out = put_dos_part(pe, dos)
    except Refused as e:
        print(f"put_dos_part.py: {argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[1], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
