"""--info reads back what a volume boots and says why it would not; --dry-run
carries out an install on an overlay in memory and prints its plan."""
import json
import os
import re
import struct
import subprocess
import unittest

import harness
import mkqvb
from harness import TempDirTest, fsck_clean, mkfs, read, run, sh
from test_install import LOADER

KIND_NAMES = {mkqvb.BOOT_CODE: "boot code", mkqvb.BOOT_DATA: "boot data", mkqvb.HEADER: "header",
              mkqvb.DISK_BUFFER: "disk buffer"}
MBR_BIN = "/usr/lib/syslinux/mbr/mbr.bin"


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def loader_banner():
    """The banner line of the built-in loader's start message."""
    data = read(LOADER)
    return data[281:data.index(b"\n", 281)].decode()


def geometry(image, base=0):
    """(hidden, data start, sectors per cluster, root directory sector or
    None on FAT32) of the FAT volume at byte base of image."""
    boot = read(image, base, 512)
    spc, reserved, fats, root_entries = boot[13], *struct.unpack_from("<HBH", boot, 14)
    fat16 = struct.unpack_from("<H", boot, 22)[0]
    fat_size = fat16 or struct.unpack_from("<I", boot, 36)[0]
    hidden = struct.unpack_from("<I", boot, 28)[0]
    root_sectors = (root_entries * 32 + 511) // 512
    data = reserved + fats * fat_size + root_sectors
    return hidden, data, spc, (reserved + fats * fat_size if fat16 else None)


def start_sector(image, name):
    """First sector (from the start of the drive) of a file in the fixed
    root directory of a FAT12/16 image."""
    hidden, data, spc, root = geometry(image)
    entries = read(image, root * 512, (data - root) * 512)
    key = name.split(".")[0].ljust(8).encode() + name.split(".")[1].ljust(3).encode()
    for at in range(0, len(entries), 32):
        if entries[at:at + 11] == key:
            cluster = struct.unpack_from("<H", entries, at + 26)[0]
            return hidden + data + (cluster - 2) * spc
    raise KeyError(name)


def image_start(image, base=0):
    return struct.unpack_from("<I", read(image, base, 512), 480)[0]


def expected_info(target, app, start, size, hidden="hidden sectors: 0\n", extra=""):
    lines = [f"target: {target}",
             "loader boot sector: yes (built-in loader)",
             f"loader version: {loader_banner()}",
             f"image start sector: {start}",
             f"file at sector {start}: DEMO.QVA, {size} bytes, {size} bytes in one run from there",
             f"boot image: {size} bytes (1 loader sector, header, sections), all in the file's first run",
             "sections:"]
    for i, s in enumerate(app.sections):
        # The sizes as the section table of the application file has them.
        flags, file_size, mem_size, address = struct.unpack_from("<B3xIII", app.entry_bytes(i))
        kind = KIND_NAMES.get(s.kind, f"kind {s.kind}")
        in_file = flags & 0x20 or s.kind == mkqvb.HEADER
        lines.append(f"  {kind:<12} address 0x{address:08x}  size {file_size}"
                     f"  memory {mem_size}" + ("" if in_file else "  (not in the file)"))
    lines += ["BIOS drive: 0xff (the drive the BIOS boots from)",
              f"disk buffer: segment 0x{app.disk_buffer.address // 16:04x}, {app.disk_buffer.mem_size // 512} sectors",
              f"segments: boot code 0x{app.boot_code.address // 16:04x}, boot data 0x{app.boot_data.address // 16:04x}"]
    return "\n".join(lines) + "\n" + hidden + "saved boot sector: BOOTSECT.QVT, 512 bytes\n" + extra


class InfoFloppy(TempDirTest):
    def setUp(self):
        super().setUp()
        self.img = mkfs(self.path("fl.img"), 1440)
        self.app = harness.sample_app()
        self.app.write(self.path("DEMO.QVB"))

    def install(self):
        out, err, status = run([self.path("DEMO.QVB"), self.img])
        self.assertEqual((err, status), ("", 0), out)
        self.qva = sh(f"mtype -i '{self.img}' ::DEMO.QVA")

    def test_after_an_install_names_the_file_and_what_it_loads(self):
        self.install()
        before = read(self.img)
        start = image_start(self.img)
        self.assertEqual(start, start_sector(self.img, "DEMO.QVA"))
        self.assertEqual(run(["--info", self.img]),
                         (expected_info(self.img, self.app, start, len(self.qva)), "", 0))
        out, err, status = run(["--info", "--json", self.img])
        self.assertEqual((err, status), ("", 0))
        facts = json.loads(out)
        self.assertEqual((facts["bootable"], facts["problems"]), (True, []))
        self.assertEqual(facts["boot_image_file"], {"name": "DEMO.QVA", "size": len(self.qva), "start_sector": start,
                                                    "contiguous_bytes": len(self.qva)})
        self.assertEqual(facts["boot_params"]["image_start_sector"], start)
        self.assertEqual([(s["kind"], s["address"]) for s in facts["sections"]],
                         [(s.kind, s.address) for s in self.app.sections])
        self.assertEqual(read(self.img), before)  # read-only

    def test_a_drive_that_would_not_boot_gives_one_line_per_problem(self):
        def moved(img):
            # Deleted and copied back behind another file: it lands elsewhere.
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mdel -i '{img}' ::DEMO.QVA")
            write_file(self.path("filler"), os.urandom(3000))
            sh(f"mcopy -i '{img}' '{self.path('filler')}' ::FILLER.BIN")
            write_file(self.path("demo.qva"), self.qva)
            sh(f"mcopy -i '{img}' '{self.path('demo.qva')}' ::DEMO.QVA")

        def truncated(img):
            write_file(self.path("demo.qva"), self.qva[:2048])
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mdel -i '{img}' ::DEMO.QVA")
            sh(f"mcopy -i '{img}' '{self.path('demo.qva')}' ::DEMO.QVA")

        def deleted(img):
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mdel -i '{img}' ::DEMO.QVA")

        def diskette_geometry(img):
            # The parameter block says 9 sectors per track on a 1440 KiB
            # diskette (mkfs.fat -g 2/9 makes the same), in the saved boot
            # sector too.
            with open(img, "r+b") as f:
                f.seek(24)
                f.write(b"\x09\x00")
            saved = bytearray(sh(f"mtype -i '{img}' ::BOOTSECT.QVT"))
            saved[24:26] = b"\x09\x00"
            write_file(self.path("saved"), bytes(saved))
            sh(f"mattrib -i '{img}' -r -s -h ::BOOTSECT.QVT")
            sh(f"mcopy -o -i '{img}' '{self.path('saved')}' ::BOOTSECT.QVT")

        def stale(img):
            # Another application in the file, same size and place.
            other = harness.sample_app(seed=2)
            other.boot_code.address = 0x18000
            other.write(self.path("OTHER.QVB"))
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA")
            copy = mkfs(self.path("other.img"), 1440)
            self.assertEqual(run([self.path("OTHER.QVB"), copy])[2], 0)
            write_file(self.path("demo.qva"), sh(f"mtype -i '{copy}' ::OTHER.QVA"))
            sh(f"mcopy -o -i '{img}' '{self.path('demo.qva')}' ::DEMO.QVA")

        def replaced_in_place(img):
            # Other bytes copied over it: mcopy frees the clusters first and
            # takes them again.
            write_file(self.path("other"), os.urandom(len(self.qva)))
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mcopy -o -i '{img}' '{self.path('other')}' ::DEMO.QVA")

        def replaced_elsewhere(img):
            # Another application's boot image copied back behind a file
            # that took the clusters.
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mdel -i '{img}' ::DEMO.QVA")
            write_file(self.path("filler"), os.urandom(3000))
            sh(f"mcopy -i '{img}' '{self.path('filler')}' ::FILLER.BIN")
            other = harness.sample_app(seed=2)
            other.boot_code.address = 0x18000
            other.write(self.path("OTHER.QVB"))
            copy = mkfs(self.path("other.img"), 1440)
            self.assertEqual(run([self.path("OTHER.QVB"), copy])[2], 0)
            write_file(self.path("demo.qva"), sh(f"mtype -i '{copy}' ::OTHER.QVA"))
            sh(f"mcopy -i '{img}' '{self.path('demo.qva')}' ::DEMO.QVA")

        def copied_into_a_directory(img):
            # A copy in a directory and the original deleted: the copy has
            # other clusters.
            write_file(self.path("demo.qva"), self.qva)
            sh(f"mmd -i '{img}' ::SUB && mcopy -i '{img}' '{self.path('demo.qva')}' ::SUB/DEMO.QVA")
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mdel -i '{img}' ::DEMO.QVA")

        cases = [
            ("moved", moved, lambda img, start: f"no boot image file starts at sector {start}, where the loader reads it"
             f" (FILLER.BIN lies there): DEMO.QVA starts at sector {start_sector(img, 'DEMO.QVA')}, it was moved"),
            ("truncated", truncated,
             lambda img, start: f"DEMO.QVA is 2048 bytes, shorter than its boot image of {len(self.qva)} bytes:"
             " it was truncated"),
            ("mdel", deleted, lambda img, start: f"no boot image file starts at sector {start}, where the loader reads it:"
             " it was deleted"),
            ("stale", stale, lambda img, start: "DEMO.QVA holds another loader or application than the boot sector"
             " names: a stale boot image"),
            ("mcopy over it, in place", replaced_in_place,
             lambda img, start: f"DEMO.QVA at sector {start} holds no application header that the boot sector names"),
            ("mcopy over it, elsewhere", replaced_elsewhere,
             lambda img, start: f"no boot image file starts at sector {start}, where the loader reads it"
             f" (FILLER.BIN lies there): DEMO.QVA starts at sector {start_sector(img, 'DEMO.QVA')}, but holds another"
             " image than sector 0 names: it was replaced"),
            ("geometry of another diskette", diskette_geometry,
             lambda img, start: "this 1440 KiB diskette volume's parameter block gives the geometry 2/9 (heads/sectors"
             " per track), but the 1440 KiB format is 2/18: the loader would read the wrong sectors; make the file"
             " system again with mkfs.fat without -g"),
            ("copied into a directory", copied_into_a_directory,
             lambda img, start: f"no boot image file starts at sector {start}, where the loader reads it:"
             f" SUB\\DEMO.QVA starts at sector {start + 5632 // 512 + 1}, it was moved"),
        ]
        self.install()
        installed = read(self.img)
        for name, change, line in cases:
            with self.subTest(name):
                write_file(self.img, installed)
                change(self.img)
                start = image_start(self.img)
                out, err, status = run(["--info", self.img])
                self.assertEqual((err, status), ("vorlaken: " + line(self.img, start) + "\n", 1), out)
                self.assertTrue(out.startswith(f"target: {self.img}\nloader boot sector: yes"), out)
                facts = json.loads(run(["--info", "--json", self.img])[0])
                self.assertEqual((facts["bootable"], facts["problems"]), (False, [line(self.img, start)]))

    def test_a_drive_that_boots_with_something_off_gives_warnings(self):
        def renamed(img):
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mren -i '{img}' ::DEMO.QVA ::KEEP.BIN")

        def moved_into_a_directory(img):
            # mmove moves the directory entry: the clusters stay.
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mmd -i '{img}' ::SUB && mmd -i '{img}' ::SUB/DEEPER")
            sh(f"mmove -i '{img}' ::DEMO.QVA ::SUB/DEEPER/DEMO.QVA")

        def renamed_to_a_long_name(img):
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mren -i '{img}' ::DEMO.QVA '::keep me, it boots.bin'")

        # Sixteen directories of long names: the path keeps the long ones
        # while there is room for short names on every level below.
        deep = [f"Directory number {i:02} with a long name" for i in range(1, 17)]

        def moved_deep_down(img):
            sh(f"mattrib -i '{img}' -r ::DEMO.QVA")
            for level in range(1, 17):
                sh(f"mmd -i '{img}' '::{'/'.join(deep[:level])}'")
            sh(f"mmove -i '{img}' ::DEMO.QVA '::{'/'.join(deep)}/DEMO.QVA'")

        path, room = "", 512
        for level, name in enumerate(deep):
            fits = len(path) + len(name) + 1 + (16 - level) * 13 <= room
            path += (name if fits else "DIRECT~1") + "\\"
        deep_path = path + "DEMO.QVA"

        def no_saved_sector(img):
            sh(f"mattrib -i '{img}' -r ::BOOTSECT.QVT && mdel -i '{img}' ::BOOTSECT.QVT")

        def short_saved_sector(img):
            write_file(self.path("short"), b"\xEB\x3C\x90")
            sh(f"mattrib -i '{img}' -r ::BOOTSECT.QVT")
            sh(f"mcopy -o -i '{img}' '{self.path('short')}' ::BOOTSECT.QVT")

        def hard_disk_number(img):
            # The install says it too, as it goes on.
            write_file(img, fresh)
            self.assertEqual(run([self.path("DEMO.QVB"), img, "0x80"])[1:],
                             ("vorlaken: warning: " + cases[-1][3] + "\n", 0))

        cases = [
            # name, change, the file that holds the boot image, warning
            ("mren", renamed, "KEEP.BIN",
             "the boot image file was renamed to KEEP.BIN: the next install will not remove it"),
            ("mmove into a directory", moved_into_a_directory, "SUB\\DEEPER\\DEMO.QVA",
             "the boot image file was moved to SUB\\DEEPER\\DEMO.QVA, out of the root directory: the next install"
             " will not remove it"),
            ("mren to a long name", renamed_to_a_long_name, "keep me, it boots.bin",
             "the boot image file was renamed to keep me, it boots.bin: the next install will not remove it"),
            ("mmove 16 levels down", moved_deep_down, deep_path,
             f"the boot image file was moved to {deep_path}, out of the root directory: the next install will not"
             " remove it"),
            ("no saved sector", no_saved_sector, "DEMO.QVA",
             "no BOOTSECT.QVT: the original boot sector is unknown, --remove cannot put it back"),
            ("short saved sector", short_saved_sector, "DEMO.QVA",
             "BOOTSECT.QVT (3 bytes) is not a 512-byte copy of this volume's boot sector: --remove has no boot sector"
             " to put back"),
            ("BIOS drive 80h on a floppy", hard_disk_number, "DEMO.QVA",
             "the loader reads BIOS drive 0x80, a hard disk, but this is a floppy volume (media descriptor 0xf0): it"
             " boots only where the BIOS numbers it 0x80"),
        ]
        fresh = read(self.img)
        self.install()
        installed = read(self.img)
        for name, change, holder, line in cases:
            with self.subTest(name):
                write_file(self.img, installed)
                change(self.img)
                start = image_start(self.img)
                out, err, status = run(["--info", self.img])
                self.assertEqual((err, status), (f"vorlaken: warning: {line}\n", 0), out)
                self.assertIn(f"file at sector {start}: {holder}, {len(self.qva)} bytes, {len(self.qva)} bytes in one"
                              " run from there\n", out)
                facts = json.loads(run(["--info", "--json", self.img])[0])
                self.assertEqual((facts["bootable"], facts["problems"], facts["warnings"]), (True, [], [line]))
                self.assertEqual(facts["boot_image_file"]["name"], holder)

    def test_a_long_application_name_is_shown_as_installed(self):
        harness.sample_app().write(self.path("Long Application Name.qvb"))
        self.assertEqual(run([self.path("Long Application Name.qvb"), self.img])[1:], ("", 0))
        out, err, status = run(["--info", self.img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn(f"file at sector {image_start(self.img)}: LONG APPLICATION NAME.QVA, ", out)

    def test_directories_that_loop_end_the_search(self):
        # SUB holds A to N, each pointing back at SUB: a tree without end
        # that branches 14 ways, which the search leaves after its bound,
        # the boot image found behind it, in SUB/Z.
        self.install()
        names = "ABCDEFGHIJKLMN"
        sh(f"mmd -i '{self.img}' ::SUB " + " ".join(f"::SUB/{n}" for n in names) + " ::SUB/Z")
        sh(f"mattrib -i '{self.img}' -r ::DEMO.QVA && mmove -i '{self.img}' ::DEMO.QVA ::SUB/Z/DEMO.QVA")
        hidden, data, spc, root = geometry(self.img)
        sub = (start_sector(self.img, "SUB.") - hidden - data) // spc + 2
        at = (data + (sub - 2) * spc) * 512
        for entry, name in enumerate(names, 2):
            self.assertEqual(read(self.img, at + entry * 32, 1), name.encode())
            harness.poke(self.img, at + entry * 32 + 26, struct.pack("<H", sub))
        out, err, status = run(["--info", self.img])
        self.assertEqual((err, status), ("vorlaken: warning: the boot image file was moved to SUB\\Z\\DEMO.QVA, out of the root"
                                         " directory: the next install will not remove it\n", 0), out)
        self.assertEqual(out, expected_info(self.img, self.app, image_start(self.img), len(self.qva)).replace(
            ": DEMO.QVA,", ": SUB\\Z\\DEMO.QVA,"))
        # Deleted: the whole endless tree is searched, as far as the bound.
        sh(f"mdel -i '{self.img}' ::SUB/Z/DEMO.QVA")
        start = image_start(self.img)
        self.assertEqual(run(["--info", self.img])[1:], (f"vorlaken: no boot image file starts at sector {start}, where the"
                                                         " loader reads it: it was deleted\n", 1))

    def test_sections_of_one_kind_are_judged_as_the_install_lays_them_out(self):
        # Two boot data sections: the later one is loaded, and its segment
        # is the one sector 0 gives.
        app = harness.sample_app()
        app.sections.insert(1, mkqvb.boot_data(0x40000, b"\x11" * 64, mem_size=0x1000))
        app.write(self.path("TWO.QVB"))
        out, err, status = run([self.path("TWO.QVB"), self.img])
        self.assertEqual((err, status), ("", 0), out)
        out, err, status = run(["--info", self.img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn("segments: boot code 0x1000, boot data 0x2000\n", out)
        self.assertIn("  boot data    address 0x00040000  size 64  memory 4096\n", out)

    def test_an_alternate_loader_is_known_by_the_header_it_names(self):
        # A 1025-byte load module: two loader sectors in front of the header.
        from test_refusals import app_sections, exe
        loader = self.path("LOADER.EXE")
        write_file(loader, exe(1, 4, 0, 32, bytes(range(256)) * 4 + b"\x01"))
        mkqvb.write(self.path("APP.QVB"), app_sections(buffer=mkqvb.disk_buffer(0x80000, 2560)))
        out, err, status = run([self.path("APP.QVB"), self.img, "0", loader])
        self.assertEqual((err, status), ("", 0), out)
        out, err, status = run(["--info", self.img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn("loader boot sector: yes (another loader)\n", out)
        size = len(sh(f"mtype -i '{self.img}' ::APP.QVA"))
        self.assertIn(f"boot image: {size} bytes (2 loader sectors, header, sections), all in the file's first run\n",
                      out)
        facts = json.loads(run(["--info", "--json", self.img])[0])
        self.assertEqual((facts["loader"]["builtin"], facts["loader_sectors"], facts["boot_image_size"]),
                         (False, 2, size))

    def test_a_volume_never_installed(self):
        self.assertEqual(run(["--info", self.img]),
                         (f"target: {self.img}\nloader boot sector: no\nhidden sectors: 0\nsaved boot sector: none\n",
                          "vorlaken: no boot sector of this program's loader in sector 0: nothing is installed\n", 1))
        facts = json.loads(run(["--info", "--json", self.img])[0])
        self.assertEqual((facts["loader"]["boot_sector"], facts["boot_params"], facts["sections"]), (False, None, []))


class InfoJsonShape(TempDirTest):
    """Every --info --json answer has problems and warnings, the answer to
    an error too; hidden_sectors is null where no FAT volume gives it."""

    def test_every_answer_has_problems_and_warnings(self):
        fat = mkfs(self.path("fl.img"), 1440)
        noise = self.path("noise.img")
        write_file(noise, bytes((i * 151 + 7) % 256 for i in range(64 * 1024)))  # no FAT, no zeros
        zeros = self.path("zeros.img")
        write_file(zeros, bytes(64 * 1024))
        missing = self.path("missing.img")
        no_loader = "no boot sector of this program's loader in sector 0: nothing is installed"
        cases = [
            # args, status, hidden_sectors, problems (None: as the text form says them)
            ([fat], 1, 0, [no_loader]),
            ([noise], 1, None, None),
            ([zeros], 1, None, None),
            ([missing], 1, "absent", [f"{missing}: No such file or directory"]),
            ([], 2, "absent", ["--info needs a TARGET"]),
        ]
        for args, status, hidden, problems in cases:
            with self.subTest(args=args):
                before = {a: read(a) for a in args if os.path.exists(a)}
                out, err, code = run(["--info", "--json"] + args)
                answer = json.loads(out)
                self.assertEqual((code, type(answer["problems"]), answer["warnings"]), (status, list, []), out)
                self.assertEqual(answer["bootable"], answer["problems"] == [])
                self.assertEqual(answer.get("hidden_sectors", "absent"), hidden)
                if problems is None:
                    # The same lines as the text form prints on stderr.
                    said = run(["--info"] + args)[1]
                    problems = [line[len("vorlaken: "):] for line in said.splitlines()]
                self.assertEqual(answer["problems"], problems)
                if answer["error"] is not None:
                    self.assertEqual(answer["problems"], [answer["error"]])
                self.assertEqual({a: read(a) for a in before}, before)


class InfoLeftovers(TempDirTest):
    """Temporary files of an interrupted run are named, as the next install
    recognises them: a file 000hhhh.TMP in the root directory that holds a
    boot image file of the built-in loader or a saved boot sector on its
    way. The drive boots as it did."""

    LINE = "{} was left behind by an interrupted run: the next install removes it"

    def setUp(self):
        super().setUp()
        self.app = harness.sample_app()
        self.app.write(self.path("DEMO.QVB"))
        # An interrupted install of another application leaves its boot
        # image file under the temporary name: the bytes as written.
        other = harness.sample_app(seed=2)
        other.write(self.path("OTHER.QVB"))
        copy = mkfs(self.path("other.img"), 1440)
        self.assertEqual(run([self.path("OTHER.QVB"), copy])[1:], ("", 0))
        self.other_image = sh(f"mtype -i '{copy}' ::OTHER.QVA")
        self.fresh_sector = read(mkfs(self.path("fresh.img"), 1440), 0, 512)

    def place(self, volume):
        """Puts ours and lookalikes in the root of volume (an mtools image
        name); returns the names of ours, in directory order."""
        from test_crash_safety import put_file
        not_signed = bytes(range(256)) * 2
        files = [
            # name, content, ours
            ("0001234.TMP", self.other_image, True),
            ("000ABCD.TMP", bytes(reversed(self.other_image)), False),  # another program's, same name form
            ("00056EF.TMP", self.fresh_sector, True),                    # a saved boot sector on its way
            ("0000000.TMP", not_signed, False),                          # one sector, no boot signature
            ("000ABCG.TMP", self.other_image, False),                    # not a name this program gives
            ("OTHER.TMP", self.other_image, False),
            ("0009999.TMP", self.other_image[:511], False),              # shorter than a sector
        ]
        for name, data, _ in files:
            put_file(volume, name, data, self.dir)
        return [name for name, _, ours in files if ours]

    def check(self, target, volume, ours, problems="", status=0):
        out, err, status_seen = run(["--info", target])
        warnings = "".join(f"vorlaken: warning: {self.LINE.format(name)}\n" for name in ours)
        self.assertEqual((err, status_seen), (problems + warnings, status), out)
        facts = json.loads(run(["--info", "--json", target])[0])
        self.assertEqual((facts["leftovers"], facts["warnings"]), (ours, [self.LINE.format(n) for n in ours]))
        return out

    def test_ours_are_named_and_the_next_install_removes_them(self):
        img = mkfs(self.path("fl.img"), 1440)
        disk = make_disk(self.dir, 32, 40)
        with open(disk, "r+b") as f, open(MBR_BIN, "rb") as mbr:
            f.write(mbr.read()[:440])
        for target, volume in ((img, img), (disk + "@1", disk + "@@1M")):
            with self.subTest(target):
                self.assertEqual(run([self.path("DEMO.QVB"), target])[1:], ("", 0))
                clean = run(["--info", target])
                self.assertEqual(clean[1:], ("", 0))
                self.assertEqual(json.loads(run(["--info", "--json", target])[0])["leftovers"], [])
                ours = self.place(volume)
                # The facts are those of the drive without them.
                self.assertEqual(self.check(target, volume, ours), clean[0])
                out, err, status = run([self.path("DEMO.QVB"), target])
                self.assertEqual(status, 0, out + err)
                self.assertEqual(err.splitlines(), [f"vorlaken: warning: {target}: {n}: removing it, left behind "
                                                    "by an interrupted run" for n in ours])
                self.check(target, volume, [])

    def test_the_file_sector_0_loads_is_none(self):
        # The boot image file under a temporary name is what the drive
        # boots: renamed, not left behind.
        img = mkfs(self.path("fl.img"), 1440)
        self.assertEqual(run([self.path("DEMO.QVB"), img])[1:], ("", 0))
        sh(f"mattrib -i '{img}' -r ::DEMO.QVA && mren -i '{img}' ::DEMO.QVA ::0001234.TMP")
        renamed = "the boot image file was renamed to 0001234.TMP: the next install will not remove it"
        self.assertEqual(run(["--info", img])[1:], (f"vorlaken: warning: {renamed}\n", 0))
        facts = json.loads(run(["--info", "--json", img])[0])
        self.assertEqual((facts["leftovers"], facts["warnings"]), ([], [renamed]))

    def test_a_first_install_interrupted(self):
        # Nothing installed yet; the leftovers are named all the same.
        img = mkfs(self.path("fl.img"), 1440)
        ours = self.place(img)
        self.check(img, img, ours, "vorlaken: no boot sector of this program's loader in sector 0: nothing is installed\n", 1)


def make_disk(directory, fat, megabytes, hidden=2048):
    disk = os.path.join(directory, f"disk{fat}.img")
    sh(f"truncate -s {megabytes}M '{disk}'")
    sh(f"printf '2048,,{'6' if fat == 16 else 'c'},*\\n' | sfdisk -q '{disk}'")
    sectors = megabytes * 2048 - 2048
    sh(f"mkfs.fat -i 12345678 -F {fat} --offset 2048 -h {hidden} '{disk}' {sectors // 2}")
    return disk


class InfoPartition(TempDirTest):
    def test_mbr_boot_code_active_flag_and_hidden_sectors(self):
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))
        disk = make_disk(self.dir, 16, 20)
        self.assertEqual(run([self.path("DEMO.QVB"), disk + "@1"])[2], 0)
        base = 2048 * 512
        start = image_start(disk, base)
        _, data, spc, _ = geometry(disk, base)
        size = len(harness.sh(f"mtype -i '{disk}@@1M' ::DEMO.QVA"))
        hidden = "hidden sectors: 2048 (the volume starts at sector 2048)\n"
        # sfdisk writes no boot code; the partition is active ("*").
        out, err, status = run(["--info", disk + "@1"])
        self.assertEqual(out, expected_info(disk + ", partition 1", app, start, size, hidden,
                                            "MBR: no boot code, partition 1 active\n").replace(
            f"{size} bytes in one run", f"{-(-size // (spc * 512)) * spc * 512} bytes in one run"))
        self.assertEqual((err, status), (f"vorlaken: the MBR of {disk} has no boot code: the BIOS will not start partition 1\n", 1))
        facts = json.loads(run(["--info", "--json", disk + "@1"])[0])
        self.assertEqual((facts["partition"], facts["hidden_sectors"], facts["volume_start"], facts["mbr"]),
                         (1, 2048, 2048, {"gpt": False, "boot_code": False, "bootable": True}))
        # With boot code in the MBR the disk boots.
        with open(disk, "r+b") as f, open(MBR_BIN, "rb") as mbr:
            f.write(mbr.read()[:440])
        out, err, status = run(["--info", disk + "@1"])
        self.assertEqual((err, status), ("", 0), out)
        self.assertTrue(out.endswith(hidden + "saved boot sector: BOOTSECT.QVT, 512 bytes\n"
                                     "MBR: boot code, partition 1 active\n"), out)
        # A parameter block that counts the wrong hidden sectors, an inactive
        # partition.
        with open(disk, "r+b") as f:
            f.seek(base + 28)
            f.write(struct.pack("<I", 63))
            f.seek(446)
            f.write(b"\x00")
        self.assertEqual(run(["--info", disk + "@1"])[1:],
                         ("vorlaken: hidden sectors is 63, but the volume starts at sector 2048 of its disk\n"
                          f"vorlaken: partition 1 is not marked active in the MBR of {disk}\n", 1))


    def test_a_floppy_drive_number_on_a_hard_disk_volume(self):
        harness.sample_app().write(self.path("DEMO.QVB"))
        disk = make_disk(self.dir, 16, 20)
        with open(disk, "r+b") as f, open(MBR_BIN, "rb") as mbr:
            f.write(mbr.read()[:440])
        line = ("the loader reads BIOS drive 0x00, a floppy drive, but this is a hard-disk volume (media descriptor"
                " 0xf8): it boots only where the BIOS numbers it 0x00")
        self.assertEqual(run([self.path("DEMO.QVB"), disk + "@1", "0"])[1:], (f"vorlaken: warning: {line}\n", 0))
        out, err, status = run(["--info", disk + "@1"])
        self.assertEqual((err, status), (f"vorlaken: warning: {line}\n", 0), out)
        self.assertIn("BIOS drive: 0x00\n", out)
        facts = json.loads(run(["--info", "--json", disk + "@1"])[0])
        self.assertEqual((facts["bootable"], facts["warnings"]), (True, [line]))


    def test_a_boot_image_beyond_chs_reach_boots_only_with_the_disk_extensions(self):
        # The partition starts where CHS stops: with the parameter block's
        # 16 heads x 63 at cylinder 1024, with 255 x 63 as well further on.
        harness.sample_app().write(self.path("DEMO.QVB"))
        cases = [
            ("within both", 2048, False),
            ("beyond 16 x 63", 1024 * 16 * 63, True),
            ("beyond 255 x 63", 1024 * 255 * 63, True),
        ]
        for name, first, warned in cases:
            with self.subTest(name):
                disk = self.path("far.img")
                sh(f"rm -f '{disk}' && truncate -s {(first + 40960) * 512} '{disk}'")
                sh(f"printf '{first},,6,*\\n' | sfdisk -q '{disk}'")
                sh(f"mkfs.fat -i 12345678 -F 16 -g 16/63 --offset {first} -h {first} '{disk}' 20480")
                with open(disk, "r+b") as f, open(MBR_BIN, "rb") as mbr:
                    f.write(mbr.read()[:440])
                out, err, status = run([self.path("DEMO.QVB"), disk + "@1"])
                start = image_start(disk, first * 512)
                info_out, info_err, info_status = run(["--info", disk + "@1"])
                self.assertEqual((status, info_status), (0, 0), err + info_err)
                if not warned:
                    self.assertEqual((err, info_err), ("", ""))
                    continue
                line = re.fullmatch(r"vorlaken: warning: (the boot image ends at sector (\d+), beyond what CHS reaches with "
                                    r"the parameter block's 16 x 63 \(heads x sectors\) or with 255 x 63: it boots only on a BIOS with "
                                    r"the disk extensions)\n", info_err)
                self.assertIsNotNone(line, info_err)
                self.assertGreater(int(line.group(2)), start)
                self.assertEqual(err, f"vorlaken: warning: {line.group(1)}\n")


class DryRun(TempDirTest):
    """The image stays byte for byte the same, every message is the real
    one, and the plan is what a real install then does."""

    def check(self, app_path, target, image, base=0, retry=False, hidden_was=None, options=(), name=None):
        """name: the boot image file's final name, when not the application
        file's base name in upper case with .QVA."""
        before = read(image)
        out, err, status = run(["--dry-run", *options, app_path, target])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(read(image), before)
        # No progress: the plan says, in the conditional, what would be done.
        progress, plan = out.split(f"dry run: nothing was written to {target.split('@')[0]}\n")
        self.assertEqual(progress, "")
        # The real install gives the same warnings.
        out, real_err, status = run([*options, app_path, target])
        self.assertEqual((real_err, status), (err, 0), out)
        name = name or os.path.basename(app_path).rsplit(".", 1)[0].upper() + ".QVA"
        mtools_image = f"{image}@@{base}" if base else image
        size = len(subprocess.run(["mtype", "-i", mtools_image, "::" + name], env=harness.ENV, check=True,
                                  capture_output=True).stdout)
        hidden = struct.unpack_from("<I", read(image, base, 512), 28)[0]
        fix = (f"leave the hidden sectors at {hidden}" if hidden_was is None
               else f"set the hidden sectors to {hidden} (the boot sector says {hidden_was})")
        self.assertEqual(plan, "an install would:\n"
                               + ("  find no contiguous room at first, and delete the old boot image files to make it\n"
                                  if retry else "")
                               + f"  write the boot image file {name}, {size} bytes from sector "
                                 f"{image_start(image, base)} on\n"
                               f"  {fix}\n"
                               "  save the boot sector in BOOTSECT.QVT unless it is saved already\n"
                               "  write the loader's boot sector\n"
                               + ("  write this program's boot MBR and make partition 1 the only active one\n"
                                  if "--mbr" in options else ""))
        ok, report = fsck_clean(image, offset=base)
        self.assertTrue(ok, report)

    def test_floppy(self):
        img = mkfs(self.path("fl.img"), 1440)
        harness.sample_app().write(self.path("DEMO.QVB"))
        self.check(self.path("DEMO.QVB"), img, img)

    def test_every_name_the_install_takes(self):
        # The plan names the file the install then makes, long names too.
        cases = [
            # application argument, file on the host, final name
            ("DEMO", "DEMO.QVB", "DEMO.QVA"),
            ("demo", "demo.qvb", "DEMO.QVA"),
            ("LONGAPPNAME", "LONGAPPNAME.qvb", "LONGAPPNAME.QVA"),
            ("my app", "my app.qvb", "MY APP.QVA"),
            ("MY.APP.qvb", "MY.APP.qvb", "MY.APP.QVA"),
            ("MY.APP", "MY.APP", "MY.QVA"),
            ("Mixed.Case.Name", "Mixed.Case.Name.qvb", "MIXED.CASE.NAME.QVA"),
            ("a+b", "a+b.qvb", "A+B.QVA"),
            ("ABCDEFGH", "ABCDEFGH.qvb", "ABCDEFGH.QVA"),
        ]
        app = harness.sample_app()
        for argument, host_file, final in cases:
            with self.subTest(argument):
                img = mkfs(self.path("fl.img"), 1440)
                app.write(self.path(host_file))
                self.check(os.path.join(self.dir, argument), img, img, name=final)
                listing = subprocess.run(["mdir", "-a", "-b", "-i", img, "::"], env=harness.ENV, check=True,
                                         capture_output=True).stdout.decode()
                self.assertIn(f"::/{final}\n", listing)
                os.remove(self.path(host_file))
        # In a FAT32 root, which lies in the data area, the long name's
        # entries are kept while the file's data are discarded.
        with self.subTest("FAT32 partition"):
            disk = make_disk(self.dir, 32, 40)
            app.write(self.path("A very long application name.qvb"))
            self.check(self.path("A very long application name"), disk + "@1", disk, base=2048 * 512,
                       name="A VERY LONG APPLICATION NAME.QVA")

    def test_fragmented_floppy_needs_the_retry(self):
        img = mkfs(self.path("fl.img"), 1440)
        blob = self.path("blob")
        write_file(blob, os.urandom(400 * 1024))
        sh(f"mcopy -i '{img}' '{blob}' ::OLD.QVA")
        write_file(blob, os.urandom(8 * 1024))
        names = [f"::F{i:03}.BIN" for i in range(200)]
        for name in names:
            if subprocess.run(["mcopy", "-i", img, blob, name], env=harness.ENV, capture_output=True).returncode:
                break
        sh(f"mdel -i '{img}' " + " ".join(names[::2]) + " 2>/dev/null || true")
        harness.sample_app(section_bytes=60 * 1024).write(self.path("DEMO.QVB"))
        self.check(self.path("DEMO.QVB"), img, img, retry=True)

    def test_fat32_partition_with_a_large_application(self):
        # The FAT32 root lies in the data area: its sectors must be kept
        # while the megabytes of file data are discarded.
        disk = make_disk(self.dir, 32, 40)
        harness.sample_app(section_bytes=3 * 1024 * 1024).write(self.path("BIG.QVB"))
        self.check(self.path("BIG.QVB"), disk + "@1", disk, base=2048 * 512)

    def test_boot_mbr(self):
        disk = make_disk(self.dir, 16, 20)
        harness.sample_app().write(self.path("DEMO.QVB"))
        self.check(self.path("DEMO.QVB"), disk + "@1", disk, base=2048 * 512, options=("--mbr",))
        self.assertEqual(run(["--info", disk + "@1"])[1:], ("", 0))

    def test_partition_whose_hidden_sectors_get_fixed(self):
        # mkfs.fat --offset without -h leaves 0 hidden sectors: the install
        # counts from the partition's real start and writes that.
        disk = make_disk(self.dir, 16, 20, hidden=0)
        harness.sample_app().write(self.path("DEMO.QVB"))
        self.check(self.path("DEMO.QVB"), disk + "@1", disk, base=2048 * 512, hidden_was=0)
        self.assertEqual(run(["--info", disk + "@1"])[1:],
                         (f"vorlaken: the MBR of {disk} has no boot code: the BIOS will not start partition 1\n", 1))


if __name__ == "__main__":
    unittest.main()
