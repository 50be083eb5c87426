"""FAT entries of a 1.44 MB floppy image poked by hand, to build the shapes
that other programs and stops leave (cross-linked or freed chains)."""
import struct


def set_fat12_entry(image, cluster, value):
    """Writes value into the FAT entry of cluster in both FATs of a 1.44 MB
    floppy (one reserved sector, FATs of 9 sectors)."""
    with open(image, "r+b") as f:
        for fat in (1, 10):
            at = fat * 512 + cluster * 3 // 2
            f.seek(at)
            pair = struct.unpack("<H", f.read(2))[0]
            pair = (pair & 0x000F) | (value << 4) if cluster & 1 else (pair & 0xF000) | value
            f.seek(at)
            f.write(struct.pack("<H", pair))
