"""The DOS build (VORLK16.EXE) under DOSBox-X at DOS 3.30, 5.0 and 7.10:
its messages and exit statuses against the POSIX build's, and installs and
restores on FAT12, FAT16 and FAT32 images that must leave the same boot
image file and boot sector as the POSIX build writes.

Run by CTest (see tests/CMakeLists.txt); exits with 77 (skipped) when there
is no node to run the emulator."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import doshelp as d

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from core_texts import core_wording  # noqa: E402
from floppy_fat import set_fat12_entry  # noqa: E402

VERSIONS = ("3.30", "5.0", "7.10")

# The sample application: it copies the text screen to port E9h and then
# ends QEMU with status 1 when its sections arrived intact.
SAMPLE_QVB = os.environ.get("VORLAKEN_SAMPLE", os.path.join(d.SOURCE, "build", "host", "sample", "SAMPLE.QVB"))
SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin"

BANNER_32 = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n"
BANNER_16 = "Vorlaken 16-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n"
# The usage text of the DOS and Windows builds.
USAGE = ("Usage: Vorlaken [/y] AppName[.qvb] Drive: [BIOS_ID [Loader]]\n"
         "or     Vorlaken /remove       Drive:\n"
         "Parameters:\n"
         "   /y         Yes. Replace hard disk boot sectors without asking\n"
         "   AppName    Name of application\n"
         "   Drive      Logical target drive (A:, B:, C:, etc.)\n"
         "   BIOS_ID    BIOS device identification (decimal)\n"
         "   Loader     EXE file name of an alternate disk loader\n"
         "   /remove    Restore original boot sector\n"
         "Example:\n"
         "   Vorlaken MyProg A:\n")
PROMPT = ("*** Caution! You have requested to replace the boot sector\n"
          "on your hard disk. You will NOT be able to boot your current OS\n"
          "from disk once this program has completed.\n\n"
          "Do you want to continue (Y = Yes, N = No, press N to abort)? ")


def as_dos(status, stdout, stderr):
    """What the DOS build gives where the POSIX build gave this: its banner
    first, and the program's messages, which the POSIX build puts on stderr,
    on stdout: the install's own warnings (said before anything is written)
    in front of the progress lines, its failures behind them (the POSIX
    build's warnings about the disk around a partition have no DOS
    counterpart). The POSIX build puts "vorlaken: " or "vorlaken: warning: "
    in front of each message, and starts the core's texts below in lower
    case; the DOS build says them as the core words them."""
    lines = [core_wording(l) for l in stderr.splitlines(True)]
    warning = "vorlaken: warning: "
    # Said on the retry road, behind its progress line, before the old
    # boot images go.
    retry_road = warning + "The old boot image files go first: "
    warnings = "".join(l[len(warning):] for l in lines
                       if l.startswith(warning) and l[len(warning)].isupper() and not l.startswith(retry_road))
    on_retry = "".join(l[len(warning):] for l in lines if l.startswith(retry_road))
    if on_retry:
        retry = "Retrying with all old .QVA files deleted...\n"
        at = stdout.index(retry) + len(retry)
        stdout = stdout[:at] + on_retry + stdout[at:]
    messages = "".join(l[len("vorlaken: "):] if l.startswith("vorlaken: ") else l
                       for l in lines if not l.startswith(warning))
    return status, BANNER_16 + warnings + stdout + messages, ""


def bios_byte(text):
    """The BIOS drive byte that the DOS build takes from a "%i" text (the
    POSIX build wants it as a number from 0 to 255)."""
    sign = -1 if text.startswith("-") else 1
    digits = text.lstrip("+-")
    if digits.lower().startswith("0x"):
        value = int(digits[2:], 16)
    elif digits.startswith("0") and len(digits) > 1:
        value = int(digits, 8)
    else:
        value = int(digits)
    return (sign * value) & 0xFF


class DosTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dostest")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, source, name):
        shutil.copyfile(source, self.path(name))
        return self.path(name)


class CommandLineTest(DosTest):
    """Refusals and usage errors: the texts and exit status that the DOS and
    Windows builds share (the POSIX build follows the Unix conventions
    instead); standard output and standard error are compared apart."""

    def test_refusals_and_usage_errors(self):
        d.sample_app(self.path("DEMO.QVB"))
        d.make_floppy(self.path("fl.img"))
        with open(self.path("BADLDR.EXE"), "wb") as f:
            f.write(b"This is no loader" + bytes(100))
        # (arguments, standard output after the banner, standard error, how
        # much of standard error must match: "all" or "prefix", the part
        # before the C library's text of errno).
        not_found = "QVB file not found\n"
        no_boot_code = "no boot code found\n"
        cases = [
            ("", USAGE, "", "all"),
            ("DEMO", USAGE, "", "all"),
            ("DEMO A: 1 2 3 4", USAGE, "", "all"),
            ("/y /Y A:", USAGE, "", "all"),
            ("NOAPP A:", not_found, "", "all"),
            ("noapp a", not_found, "", "all"),
            ("NOAPP A:\\ANYTHING", not_found, "", "all"),
            ("DEMO A: abc", USAGE, "", "all"),
            ("/remove A:", no_boot_code, "", "all"),
            ("/y /RESTORE a:", no_boot_code, "", "all"),
            # No such drive: the saved boot sector file is looked for first.
            ("/remove J:", no_boot_code, "", "all"),
            ("DEMO A: 0 NOLDR.EXE", "", "NOLDR.EXE: No such file or directory\n", "all"),
            ("DEMO A: 0x80 BADLDR.EXE", "", "Invalid disk loader signature: ", "prefix"),
            ("DEMO CD", USAGE, "", "all"),
        ]
        files = {"VORLK16.EXE": d.VORLK16, "DEMO.QVB": self.path("DEMO.QVB"),
                 "BADLDR.EXE": self.path("BADLDR.EXE"), "fl.img": self.path("fl.img")}
        commands = [{"line": f"VORLK16.EXE {args}".rstrip(), "stderr": True} for args, _, _, _ in cases]
        for version in VERSIONS:
            runs = d.run_dos(version, files, commands, setup=["imgmount a fl.img -t floppy"])
            for (args, stdout, stderr, stderr_part), run in zip(cases, runs):
                with self.subTest(version=version, args=args):
                    self.assertEqual((run.status, run.stdout), (1, BANNER_16 + stdout))
                    if stderr_part == "prefix":
                        self.assertTrue(run.stderr.startswith(stderr), run.stderr)
                        self.assertTrue(run.stderr.endswith("\n"))
                    else:
                        self.assertEqual(run.stderr, stderr)

    def test_hard_disk_needs_a_yes(self):
        # C: is the emulator's own directory here: a refusal never touches it.
        d.sample_app(self.path("DEMO.QVB"))
        files = {"VORLK16.EXE": d.VORLK16, "DEMO.QVB": self.path("DEMO.QVB")}
        answers = ["n\r\n", "\r\n", "", "no\r\n"]
        commands = [{"line": "VORLK16.EXE DEMO C:", "stdin": a} for a in answers]
        runs = d.run_dos("7.10", files, commands)
        for answer, run in zip(answers, runs):
            with self.subTest(answer=answer):
                self.assertEqual(run.stdout, BANNER_16 + PROMPT + "Boot sector not changed.\n")
                self.assertEqual(run.status, 1)

    def test_application_found_beside_the_program(self):
        # Argument 0 is the program's path as DOS gives it: a name not found
        # where given is looked for in the program's own directory.
        d.sample_app(self.path("DEMO.QVB"))
        d.make_floppy(self.path("fl.img"))
        files = {"BIN/VORLK16.EXE": d.VORLK16, "BIN/DEMO.QVB": self.path("DEMO.QVB"), "fl.img": self.path("fl.img")}
        runs = d.run_dos("5.0", files, ["BIN\\VORLK16.EXE demo A:"], setup=["imgmount a fl.img -t floppy"],
                         read=["fl.img"], out_dir=self.dir)
        self.assertEqual(runs[0].status, 0, runs[0])
        self.assertIsNotNone(d.read_file(self.path("fl.img"), "DEMO.QVA"))


class InstallTest(DosTest):
    """Install and /remove end to end. Two copies of the fresh volume take
    part in one session: the first keeps what the install left, the second
    is installed and then restored."""

    def check_install(self, version, kind, make, drive, app_size=3000, bios_id="0x80"):
        fresh = self.path("fresh.img")
        make(fresh)
        # Boot image files of earlier installs: the install deletes those the
        # search finds (read-only and system ones too), not a hidden one.
        with open(self.path("old.bin"), "wb") as f:
            f.write(b"old boot image" * 100)
        target = d.mtools_target(fresh)
        d.sh(f"mcopy -i {target} {self.path('old.bin')} ::OLD.QVA && mattrib -i {target} +r +s ::OLD.QVA")
        d.sh(f"mcopy -i {target} {self.path('old.bin')} ::HIDDEN.QVA && mattrib -i {target} +h ::HIDDEN.QVA")
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=app_size)
        kept = self.copy(fresh, "kept.img")
        undone = self.copy(fresh, "undone.img")
        second = chr(ord(drive) + 1)
        posix_img = self.copy(fresh, "posix.img")
        posix_status, posix_stdout, posix_stderr = d.posix_run(
            ["/y", "DEMO.QVB", d.posix_target(posix_img), str(bios_byte(bios_id))], cwd=self.dir)
        self.assertEqual(posix_status, 0, posix_stdout + posix_stderr)

        mount_type = "floppy" if drive in "AB" else "hdd"
        files = {"VORLK16.EXE": d.VORLK16, "DEMO.QVB": self.path("DEMO.QVB"), "kept.img": kept,
                 "undone.img": undone}
        commands = [{"line": f"VORLK16.EXE /y DEMO {drive}: {bios_id}", "stderr": True},
                    {"line": f"VORLK16.EXE /Y DEMO.QVB {second}:", "stderr": True},
                    {"line": f"VORLK16.EXE /remove {second}:", "stderr": True}]
        runs = d.run_dos(version, files, commands,
                         setup=[f"imgmount {drive} kept.img -t {mount_type}",
                                f"imgmount {second} undone.img -t {mount_type}"],
                         read=["kept.img", "undone.img"], out_dir=self.dir)
        install, _, restore = runs

        self.assertEqual((install.status, install.stdout, install.stderr), (0, BANNER_16 + posix_stdout, ""))
        self.assertEqual(d.sector0(kept), d.sector0(posix_img), f"{kind} at DOS {version}: boot sector")
        self.assertEqual(d.read_file(kept, "DEMO.QVA"), d.read_file(posix_img, "DEMO.QVA"))
        self.assertEqual(d.read_file(kept, "BOOTSECT.QVT"), d.sector0(fresh))
        # Same names and attributes: no temporary file is left behind.
        self.assertEqual(d.root_listing(kept), d.root_listing(posix_img))
        self.assertNotIn("OLD.QVA", d.root_listing(kept))
        self.assertIn("HIDDEN.QVA", d.root_listing(kept))
        self.assertEqual(d.fsck_problems(kept), [])

        self.assertEqual((restore.status, restore.stdout, restore.stderr), (0, BANNER_16, ""))
        self.assertEqual(d.sector0(undone), d.sector0(fresh))
        self.assertIsNone(d.read_file(undone, "DEMO.QVA"))
        self.assertEqual(d.read_file(undone, "BOOTSECT.QVT"), d.sector0(fresh))

    # The BIOS id in each of the forms "%i" reads: it lands in sector 0.
    def test_fat12_floppy(self):
        for version, bios_id in zip(VERSIONS, ("0", "0x80", "-1")):
            with self.subTest(version=version):
                self.check_install(version, "FAT12", d.make_floppy, "A", bios_id=bios_id)

    def test_fat16_hard_disk(self):
        # 30 MB: within what the register form of DOS 3.30 reaches.
        for version, bios_id in zip(VERSIONS, ("0200", "129", "300")):
            with self.subTest(version=version):
                self.check_install(version, "FAT16", lambda p: d.make_disk(p, 30, 16), "D", bios_id=bios_id)

    def test_fat32_hard_disk(self):
        self.check_install("7.10", "FAT32", lambda p: d.make_disk(p, 40, 32, "-s 1"), "D", bios_id="0x81")

    def test_section_larger_than_the_copy_buffer(self):
        # 100,000 bytes go through a buffer of at most 32 KiB in pieces; the
        # file must still hold the section and its zero fill in one piece.
        self.check_install("5.0", "FAT16", lambda p: d.make_disk(p, 30, 16), "D", app_size=100000)


class LargeVolumeTest(DosTest):
    def test_dos_330_stops_beyond_32_mb(self):
        fresh = self.path("fresh.img")
        d.make_disk(fresh, 48, 16)
        d.sample_app(self.path("DEMO.QVB"))
        big = self.copy(fresh, "big.img")
        files = {"VORLK16.EXE": d.VORLK16, "DEMO.QVB": self.path("DEMO.QVB"), "big.img": big}
        runs = d.run_dos("3.30", files, [{"line": "VORLK16.EXE /y DEMO D:", "stderr": True}],
                         setup=["imgmount d big.img -t hdd"], read=["big.img"], out_dir=self.dir)
        self.assertEqual((runs[0].status, runs[0].stdout, runs[0].stderr),
                         (1, BANNER_16 + "need at least DOS version 4 to access partitions > 32MB\n", ""))
        self.assertEqual(d.sector0(big), d.sector0(fresh))

    def test_dos_5_installs_beyond_32_mb(self):
        InstallTest.check_install(self, "5.0", "FAT16", lambda p: d.make_disk(p, 48, 16), "D")


class HiddenSectorsTest(DosTest):
    """The hidden sectors that DOS uses for the drive (440Dh, get device
    parameters) win over the boot sector's, with one warning line, as the
    POSIX build takes the partition's start. DOSBox-X answers with the boot
    sector's own value, so it never presents a partition whose boot sector
    is wrong: PARTAT.EXE tells the program that the partition starts at
    2048, the true start of these images, and reports what DOS answered."""

    WARNING = ("Warning: the volume's boot sector gives 0 hidden sectors, but the partition starts at sector "
               f"{d.PARTITION_START}; using {d.PARTITION_START}\n")

    def test_boot_sector_that_says_0_on_a_partition_at_2048(self):
        cases = [
            # DOS version, FAT, boot sector's hidden sectors, PARTAT operand, warned
            ("5.0", 16, 0, str(d.PARTITION_START), True),
            ("7.10", 16, 0, str(d.PARTITION_START), True),
            ("7.10", 32, 0, str(d.PARTITION_START), True),
            ("7.10", 16, d.PARTITION_START, str(d.PARTITION_START), False),  # matching: no warning
            ("3.30", 16, d.PARTITION_START, "-", False),                    # as DOSBox-X says
        ]
        d.sample_app(self.path("DEMO.QVB"))
        for version, fat, hidden, told, warned in cases:
            with self.subTest(version=version, fat=fat, hidden=hidden, told=told):
                fresh = self.path("fresh.img")
                d.make_disk(fresh, 40 if fat == 32 else 30, fat, "-s 1" if fat == 32 else "", hidden=hidden)
                disk = self.copy(fresh, "disk.img")
                posix_img = self.copy(fresh, "posix.img")
                status, posix_out, posix_err = d.posix_run(["/y", "DEMO.QVB", d.posix_target(posix_img)],
                                                           cwd=self.dir)
                self.assertEqual(status, 0, posix_err)
                # (It also warns that the image's MBR holds no boot code.)
                self.assertEqual([line + "\n" for line in posix_err.splitlines() if "hidden sectors" in line],
                                 ["vorlaken: warning: " + self.WARNING[len("Warning: "):]] if warned else [])
                files = {"VORLK16.EXE": d.VORLK16, "PARTAT.EXE": d.PARTAT, "DEMO.QVB": self.path("DEMO.QVB"),
                         "disk.img": disk}
                run, = d.run_dos(version, files, [f"PARTAT {told} VORLK16.EXE /y DEMO D:"],
                                 setup=["imgmount d disk.img -t hdd"], read=["disk.img"], out_dir=self.dir)
                expected = posix_out
                # The start is settled before anything is written: the
                # warning comes first.
                if warned:
                    expected = self.WARNING + expected
                asked = f"[device parameters: asked 1, carry 0, hidden sectors {hidden}]\n"
                self.assertEqual((run.status, run.stdout), (0, BANNER_16 + expected + asked))
                # Both the BIOS parameter block and image_start_sector count
                # from the partition's real start, as the POSIX build's do.
                sector = d.sector0(disk)
                self.assertEqual(struct.unpack_from("<I", sector, 28)[0], d.PARTITION_START)
                self.assertEqual(sector, d.sector0(posix_img))
                self.assertEqual(d.read_file(disk, "DEMO.QVA"), d.read_file(posix_img, "DEMO.QVA"))


class RoomTest(DosTest):
    """The room on the volume is counted before anything is written, with the
    free space that DOS reports (INT 21h 36h): the same outcome and the same
    text as the POSIX build's, which counts in the FAT itself."""

    def run_both(self, version, image, drive, lines):
        posix_img = self.copy(image, "posix.img")
        dos_img = self.copy(image, "dos.img")
        expected = []
        for line in lines:
            args = line.split()
            args[args.index(drive + ":")] = d.posix_target(posix_img)
            expected.append(as_dos(*d.posix_run(args, cwd=self.dir)))
        mount_type = "floppy" if drive in "AB" else "hdd"
        files = {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img}
        files.update({name: self.path(name) for name in os.listdir(self.dir) if name.endswith(".QVB")})
        runs = d.run_dos(version, files, [{"line": "VORLK16.EXE " + line, "stderr": True} for line in lines],
                         setup=[f"imgmount {drive} dos.img -t {mount_type}"], read=["dos.img"], out_dir=self.dir)
        self.assertEqual([(r.status, r.stdout, r.stderr) for r in runs], expected)
        return posix_img, dos_img, expected

    def test_application_larger_than_the_volume_changes_nothing(self):
        cases = [("5.0", "FAT12", d.make_floppy, "A", 1600 * 1024),
                 ("7.10", "FAT32", lambda p: d.make_disk(p, 40, 32, "-s 1"), "D", 40 * 1024 * 1024)]
        for version, kind, make, drive, payload in cases:
            with self.subTest(kind):
                fresh = self.path("fresh.img")
                make(fresh)
                d.sample_app(self.path("BIG.QVB"), payload_bytes=payload)
                posix_img, dos_img, expected = self.run_both(version, fresh, drive, [f"/y BIG {drive}:"])
                self.assertEqual(expected[0][0], 1)
                self.assertIn("\nNot enough space on target drive: ", expected[0][1])
                with open(fresh, "rb") as f, open(dos_img, "rb") as g:
                    self.assertTrue(f.read() == g.read(), f"{kind}: the volume was changed")

    def test_fits_only_after_the_old_images_go(self):
        # A first install leaves OLD.QVA behind the saved boot sector file;
        # the second application fits only once OLD.QVA is deleted, which
        # the retry does.
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        d.sample_app(self.path("OLD.QVB"), payload_bytes=700 * 1024, seed=2)
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=900 * 1024, seed=3)
        posix_img, dos_img, expected = self.run_both("7.10", fresh, "A", ["/y OLD A:", "/y DEMO A:"])
        self.assertEqual([status for status, _, _ in expected], [0, 0])
        self.assertEqual(expected[1][1].count("Retrying with all old .QVA files deleted"), 1)
        self.assertEqual(d.read_file(dos_img, "DEMO.QVA"), d.read_file(posix_img, "DEMO.QVA"))
        self.assertEqual(d.root_listing(dos_img), d.root_listing(posix_img))
        self.assertEqual(d.fsck_problems(dos_img), [])


    def test_leftovers_that_hold_room(self):
        # An empty temporary file of this program's pattern goes; a full-size
        # one whose first sector is not the loader's (a run stopped before
        # it wrote its head, or another program's) stays, and the refusal
        # names it, as the POSIX build does.
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        with open(self.path("zero.bin"), "wb") as f:
            f.write(bytes(700 * 1024))
        open(self.path("empty.bin"), "wb").close()
        d.sh(f"mcopy -i {fresh} {self.path('zero.bin')} ::0003A4B.TMP")
        d.sh(f"mcopy -i {fresh} {self.path('empty.bin')} ::0005C6D.TMP")
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=900 * 1024, seed=3)
        posix_img = self.copy(fresh, "posix.img")
        self.assertEqual(d.posix_run(["/y", "DEMO.QVB", posix_img], cwd=self.dir)[0], 1)
        dos_img = self.copy(fresh, "dos.img")
        run, = d.run_dos("7.10", {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img, "DEMO.QVB": self.path("DEMO.QVB")},
                         [{"line": "VORLK16.EXE /y DEMO A:", "stderr": True}],
                         setup=["imgmount A dos.img -t floppy"], read=["dos.img"], out_dir=self.dir)
        self.assertEqual((run.status, run.stdout, run.stderr), (1, BANNER_16 +
                         "Removing A:\\0005C6D.TMP, left behind by an interrupted run\n"
                         "Not enough space on target drive: 903 KB needed, 723 KB free (0 KB of it in old .QVA files)\n"
                         "A:\\0003A4B.TMP holds 700 KB: a temporary file that this program does not know as its own "
                         "(another program's, or one it was stopped writing); delete it when nothing needs it, then "
                         "try again\n", ""))
        self.assertEqual(list(d.root_listing(dos_img)), ["0003A4B.TMP"])
        self.assertEqual(d.root_listing(dos_img), d.root_listing(posix_img))
        self.assertEqual(d.fsck_problems(dos_img), [])

    def test_full_root_with_an_old_image(self):
        # Every entry of a small root taken, one of them OLD.QVA: the new
        # file finds no entry, and the retry deletes OLD.QVA, whose entry it
        # then takes. DOS's rename needs a free entry of its own (DOSBox-X
        # reports success and drops the file without one), so the new file
        # is written under its final name there; the end is the POSIX
        # build's: the same files, the same sector 0, a volume fsck.fat
        # finds clean.
        host = self.path("f")
        with open(host, "wb") as f:
            f.write(b"x")
        cases = [("7.10", "FAT12", lambda p: d.sh(f"mkfs.fat -C -i 12345678 -r 16 {p} 1440"), "A"),
                 ("5.0", "FAT16", lambda p: d.make_disk(p, 30, 16, "-r 16"), "D")]
        for version, kind, make, drive in cases:
            with self.subTest(kind):
                fresh = self.path("fresh.img")
                d.remove_if_there(fresh)
                make(fresh)
                d.sample_app(self.path("OLD.QVB"), payload_bytes=10 * 1024, seed=2)
                self.assertEqual(d.posix_run(["/y", self.path("OLD.QVB"), d.posix_target(fresh)], cwd=self.dir)[0], 0)
                os.remove(self.path("OLD.QVB"))
                target = d.mtools_target(fresh)
                # mkfs.fat rounds the root up to whole clusters: the rest of
                # it beside BOOTSECT.QVT and OLD.QVA is filled.
                root_entries = int.from_bytes(d.sector0(fresh)[17:19], "little")
                for i in range(root_entries - 2):
                    d.sh(f"mcopy -i {target} {host} ::F{i}.BIN")
                d.sample_app(self.path("NEW.QVB"), payload_bytes=10 * 1024, seed=3)
                posix_img, dos_img, expected = self.run_both(version, fresh, drive, [f"/y NEW {drive}:"])
                self.assertEqual(expected[0][0], 0, expected)
                self.assertIn("Retrying with all old .QVA files deleted", expected[0][1])
                self.assertEqual(d.sector0(dos_img), d.sector0(posix_img))
                self.assertEqual(d.read_file(dos_img, "NEW.QVA"), d.read_file(posix_img, "NEW.QVA"))
                self.assertEqual(d.root_listing(dos_img), d.root_listing(posix_img))
                self.assertNotIn("OLD.QVA", d.root_listing(dos_img))
                self.assertEqual(d.fsck_problems(dos_img), [])

    def test_full_root_where_dos_places_the_file_in_pieces(self):
        # As above on a floppy, with a new file three times the old one: DOS
        # gives it the old image's clusters first and the rest behind the
        # other files, so it is not in one run (the POSIX build places it
        # behind them whole). The file, written under its final name, goes
        # again; the drive boots its original boot sector, which
        # BOOTSECT.QVT keeps, and the volume is clean.
        fresh = self.path("fresh.img")
        d.remove_if_there(fresh)
        d.sh(f"mkfs.fat -C -i 12345678 -r 16 {fresh} 1440")
        original0 = d.sector0(fresh)
        d.sample_app(self.path("OLD.QVB"), payload_bytes=10 * 1024, seed=2)
        self.assertEqual(d.posix_run(["/y", self.path("OLD.QVB"), fresh], cwd=self.dir)[0], 0)
        host = self.path("f")
        with open(host, "wb") as f:
            f.write(b"x")
        for i in range(14):
            d.sh(f"mcopy -i {fresh} {host} ::F{i}.BIN")
        d.sample_app(self.path("NEW.QVB"), payload_bytes=30 * 1024, seed=3)
        dos_img = self.copy(fresh, "dos.img")
        run, = d.run_dos("7.10", {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img, "NEW.QVB": self.path("NEW.QVB")},
                         [{"line": "VORLK16.EXE /y NEW A:", "stderr": True}],
                         setup=["imgmount A dos.img -t floppy"], read=["dos.img"], out_dir=self.dir)
        self.assertEqual(run.status, 1, run.stdout)
        self.assertTrue(run.stdout.endswith("checking disk integrity...\n"
                                            "QVA file not contiguous. Delete all files on target drive and try again\n"),
                        run.stdout)
        self.assertEqual(d.sector0(dos_img), original0)
        self.assertEqual(d.read_file(dos_img, "BOOTSECT.QVT"), original0)
        self.assertEqual([n for n in d.root_listing(dos_img) if n.endswith((".TMP", ".QVA"))], [])
        self.assertEqual(d.fsck_problems(dos_img), [])


class DisketteGeometryTest(DosTest):
    def test_a_diskette_whose_geometry_is_not_its_formats_is_refused(self):
        # 1440 KiB laid out as 2 heads of 9 sectors: the loader would read it
        # by CHS in the wrong places. Refused before anything is written.
        fresh = self.path("fresh.img")
        d.remove_if_there(fresh)
        d.sh(f"mkfs.fat -C -g 2/9 -i 12345678 {fresh} 1440")
        d.sample_app(self.path("DEMO.QVB"))
        dos_img = self.copy(fresh, "dos.img")
        runs = d.run_dos("5.0", {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img, "DEMO.QVB": self.path("DEMO.QVB")},
                         [{"line": "VORLK16.EXE DEMO A:", "stderr": True}], setup=["imgmount a dos.img -t floppy"],
                         read=["dos.img"], out_dir=self.dir)
        text = ("Target drive is a 1440 KiB diskette whose parameter block gives the geometry 2/9 (heads/sectors "
                "per track), but the 1440 KiB format is 2/18: the loader would read the wrong sectors; format it "
                "again, boot sector not changed\n")
        self.assertEqual([(r.status, r.stdout, r.stderr) for r in runs], [(1, BANNER_16 + text, "")])
        with open(fresh, "rb") as f, open(dos_img, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the volume was changed")


class LoadedImageGoneTest(DosTest):
    def test_install_after_the_boot_image_was_deleted(self):
        # Sector 0 holds the loader, but its boot image file was deleted on
        # the host: the install puts the original boot sector back before
        # it writes anything, like the POSIX build, and says so.
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        original = d.sector0(fresh)
        d.sample_app(self.path("OLD.QVB"), payload_bytes=200 * 1024, seed=2)
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=100 * 1024, seed=3)
        self.assertEqual(d.posix_run(["/y", "OLD.QVB", d.posix_target(fresh)], cwd=self.dir)[0], 0)
        d.sh(f"mattrib -i {d.mtools_target(fresh)} -r -s ::OLD.QVA && mdel -i {d.mtools_target(fresh)} ::OLD.QVA")
        posix_img, dos_img, expected = RoomTest.run_both(self, "7.10", fresh, "A", ["/y DEMO A:"])
        self.assertEqual(expected[0][0], 0)
        self.assertIn("\nThe boot image that sector 0 loads is gone; putting the original boot sector back first\n",
                      expected[0][1])
        self.assertEqual(d.sector0(dos_img), d.sector0(posix_img))
        self.assertEqual(d.read_file(dos_img, "DEMO.QVA"), d.read_file(posix_img, "DEMO.QVA"))
        self.assertEqual(d.read_file(dos_img, "BOOTSECT.QVT"), original)
        self.assertEqual(d.fsck_problems(dos_img), [])


class FoundVolumeTest(DosTest):
    def test_unknown_original_and_a_leftover(self):
        # Sector 0 holds the loader, BOOTSECT.QVT is gone, and an
        # interrupted run left its temporary boot image file: the DOS build
        # takes the same road as the POSIX build (the leftover goes, the
        # install goes on without a copy and says so, /remove refuses).
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        d.sample_app(self.path("OLD.QVB"), payload_bytes=50 * 1024, seed=2)
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=40 * 1024, seed=3)
        self.assertEqual(d.posix_run(["/y", "OLD.QVB", d.posix_target(fresh)], cwd=self.dir)[0], 0)
        target = d.mtools_target(fresh)
        leftover = self.path("left.bin")
        with open(leftover, "wb") as f:
            f.write(d.read_file(fresh, "OLD.QVA")[:4096])
        d.sh(f"mattrib -i {target} -r -s ::BOOTSECT.QVT && mdel -i {target} ::BOOTSECT.QVT")
        d.sh(f"mcopy -i {target} {leftover} ::0001234.TMP")
        # DOS allocates clusters its own way (here the new file may need
        # the retry), so the outcome is compared, not every line.
        dos_img = self.copy(fresh, "dos.img")
        runs = d.run_dos("7.10", {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img,
                                  "DEMO.QVB": self.path("DEMO.QVB")},
                         [{"line": "VORLK16.EXE /y DEMO A:", "stderr": True},
                          {"line": "VORLK16.EXE /remove A:", "stderr": True}],
                         setup=["imgmount a dos.img -t floppy"], read=["dos.img"], out_dir=self.dir)
        install, remove = runs
        self.assertEqual(install.status, 0, install.stdout)
        self.assertIn("Removing A:\\0001234.TMP, left behind by an interrupted run\n", install.stdout)
        self.assertIn("The original boot sector is unknown: sector 0 already holds the disk loader and "
                      "A:\\BOOTSECT.QVT is missing; installing without it, /remove will not be possible on this "
                      "drive\n", install.stdout)
        # /remove has no saved boot sector to write back: the fixed text.
        self.assertEqual((remove.status, remove.stdout, remove.stderr), (1, BANNER_16 + "no boot code found\n", ""))
        posix_img = self.copy(fresh, "posix.img")
        self.assertEqual(d.posix_run(["/y", "DEMO.QVB", d.posix_target(posix_img)], cwd=self.dir)[0], 0)
        demo = d.read_file(dos_img, "DEMO.QVA")
        self.assertEqual(demo, d.read_file(posix_img, "DEMO.QVA"))
        self.assertEqual(list(d.root_listing(dos_img)), ["DEMO.QVA"])
        start = int.from_bytes(d.sector0(dos_img)[480:484], "little")
        with open(dos_img, "rb") as f:
            f.seek(start * 512)
            self.assertEqual(f.read(len(demo)), demo)
        self.assertEqual(d.fsck_problems(dos_img), [])


    def test_cross_linked_old_image_stops_before_anything_is_written(self):
        # OLD.QVA's second cluster is PHOTO.JPG's fourth: DOS would free
        # the whole chain with the entry, PHOTO.JPG's tail with it. Install
        # and /remove stop before they write anything, naming both files.
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        target = d.mtools_target(fresh)
        photo = self.path("photo.bin")
        with open(photo, "wb") as f:
            f.write(os.urandom(8 * 1024))
        d.sh(f"mcopy -i {target} {photo} ::PHOTO.JPG")
        d.sample_app(self.path("OLD.QVB"), payload_bytes=20 * 1024, seed=2)
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=10 * 1024, seed=3)
        self.assertEqual(d.posix_run(["/y", "OLD.QVB", d.posix_target(fresh)], cwd=self.dir)[0], 0)

        def chain(name):
            out = d.sh(f"mshowfat -i {target} ::{name}").decode()
            clusters = []
            for part in out.split("<")[1].split(">")[0].split():
                a, _, b = part.partition("-")
                clusters += range(int(a), int(b or a) + 1)
            return clusters

        # FAT12, in both copies: the entry of the old image's first cluster
        # names the photo's fourth.
        c, value = chain("OLD.QVA")[0], chain("PHOTO.JPG")[3]
        set_fat12_entry(fresh, c, value)
        dos_img = self.copy(fresh, "dos.img")
        runs = d.run_dos("7.10", {"VORLK16.EXE": d.VORLK16, "dos.img": dos_img, "DEMO.QVB": self.path("DEMO.QVB")},
                         [{"line": "VORLK16.EXE /y DEMO A:", "stderr": True},
                          {"line": "VORLK16.EXE /remove A:", "stderr": True}],
                         setup=["imgmount a dos.img -t floppy"], read=["dos.img"], out_dir=self.dir)
        message = ("A:\\OLD.QVA shares clusters with PHOTO.JPG (cross-linked files): deleting it would free theirs; "
                   "repair the drive first (chkdsk /f, scandisk or fsck.fat -a), boot sector not changed\n")
        for run in runs:
            self.assertEqual(run.status, 1, run.stdout)
            self.assertIn(message, run.stdout)
        with open(fresh, "rb") as f, open(dos_img, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the volume was changed")

    def test_temporary_files_carry_the_name_every_build_recognises(self):
        # A run that stops leaves its temporary file behind: the next run
        # removes it only by its name, 000hhhh.TMP. The renamed files leave
        # their old entries, marked deleted, in the root directory.
        d.sample_app(self.path("DEMO.QVB"))
        for version in ("3.30", "7.10"):
            with self.subTest(version=version):
                image = self.path("fl.img")
                d.make_floppy(image)
                runs = d.run_dos(version, {"VORLK16.EXE": d.VORLK16, "DEMO.QVB": self.path("DEMO.QVB"),
                                           "fl.img": image},
                                 [{"line": "VORLK16.EXE /y DEMO A:", "stderr": True}],
                                 setup=["imgmount a fl.img -t floppy"], read=["fl.img"], out_dir=self.dir)
                self.assertEqual(runs[0].status, 0, runs[0].stdout)
                with open(image, "rb") as f:
                    f.seek(19 * 512)  # the root directory of a 1.44 MB floppy
                    root = f.read(14 * 512)
                deleted = [root[i + 1:i + 11] for i in range(0, len(root), 32) if root[i] == 0xE5]
                self.assertTrue(deleted)
                for name in deleted:
                    self.assertRegex(name, rb"^00[0-9A-F]{4} TMP$")
                self.assertEqual(sorted(d.root_listing(image)), ["BOOTSECT.QVT", "DEMO.QVA"])


class BeyondTheDataSegmentTest(DosTest):
    def test_header_block_and_loader_beyond_64_kib(self):
        # The 32-bit builds take them (tests/cli); this build keeps all its
        # data in one 64 KiB segment and stops with the allocation's own
        # message before anything is written.
        image = self.path("fl.img")
        d.make_floppy(image)
        tail = bytes(70000)
        d.mkqvb.write(self.path("BIGHDR.QVB"), [
            d.mkqvb.boot_code(0x10000, bytes(100)), d.mkqvb.boot_data(0x20000, bytes(16)),
            d.mkqvb.header(0x30000), d.mkqvb.disk_buffer(0x80000, 128 * 1024)], app_header_tail=tail)
        d.sample_app(self.path("DEMO.QVB"))
        body = bytes(70000)
        with open(self.path("BIGLDR.EXE"), "wb") as f:
            size = 512 + len(body)
            f.write(b"MZ" + struct.pack("<HHHH", size % 512, (size + 511) // 512, 0, 32) + bytes(502) + body)
        files = {"VORLK16.EXE": d.VORLK16, "BIGHDR.QVB": self.path("BIGHDR.QVB"), "DEMO.QVB": self.path("DEMO.QVB"),
                 "BIGLDR.EXE": self.path("BIGLDR.EXE"), "fl.img": image}
        runs = d.run_dos("5.0", files, [{"line": "VORLK16.EXE BIGHDR A:", "stderr": True},
                                        {"line": "VORLK16.EXE DEMO A: 0 BIGLDR.EXE", "stderr": True}],
                         setup=["imgmount a fl.img -t floppy"], read=["fl.img"], out_dir=self.dir)
        self.assertEqual([(r.status, r.stdout, r.stderr) for r in runs],
                         [(1, BANNER_16 + "Unable to allocate application header\n", ""),
                          (1, BANNER_16 + "Out of memory", "")])
        fresh = self.path("fresh.img")
        d.make_floppy(fresh)
        with open(fresh, "rb") as f, open(image, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the volume was changed")


class TransferFailureTest(DosTest):
    def test_refused_write_stops_the_program(self):
        # A read-only drive: /remove reads the saved boot sector through the
        # file system, then DOS refuses the write of sector 0 in each form.
        image = self.path("ro.img")
        d.make_floppy(image)
        with open(self.path("bootsect.bin"), "wb") as f:
            f.write(d.sector0(image))
        d.sh(f"mcopy -i {image} {self.path('bootsect.bin')} ::BOOTSECT.QVT")
        files = {"VORLK16.EXE": d.VORLK16, "ro.img": image}
        for version in VERSIONS:
            with self.subTest(version=version):
                runs = d.run_dos(version, files, [{"line": "VORLK16.EXE /remove A:", "stderr": True}],
                                 setup=["imgmount a ro.img -t floppy -ro"])
                self.assertEqual((runs[0].status, runs[0].stderr), (1, ""))
                self.assertRegex(runs[0].stdout, "^" + re.escape(BANNER_16) +
                                 r"Sector write failed on drive A:, sector 0, DOS error [0-9A-F]{4}h\n$")


class DurabilityOrderTest(DosTest):
    """The order in which the DOS build hands its changes to DOS, as
    CALLLOG.EXE sees the calls: every file it writes is committed before it
    is closed, DOS's buffers are written out before sector 0 is written (on
    a hard disk at 7.10, inside the volume lock) and again after it, and the
    saved boot sector reaches the disk before it gets its name."""

    def marks(self, run):
        return "".join(re.findall(r"\{([NCXRADWLU])\}", run.stdout))

    def check_order(self, marks, locked):
        unlocked = marks.replace("L", "").replace("U", "")
        self.assertEqual(unlocked.count("W"), 1, marks)
        at = unlocked.index("W")
        self.assertEqual(unlocked[at - 1:at + 2], "DWD", marks)
        # Each file opened for writing is committed, right before a close
        # (the application file, only read, is closed in between).
        self.assertEqual(unlocked.count("C"), unlocked.count("N"), marks)
        self.assertEqual(unlocked.count("CX"), unlocked.count("C"), marks)
        if locked:
            # The reset before the write lies inside the lock of the open
            # device: more locks than unlocks have been asked for up to it.
            reset = [i for i, m in enumerate(marks) if m == "D"][-2]
            self.assertGreater(marks[:reset].count("L"), marks[:reset].count("U"), marks)

    def test_commits_and_disk_resets_come_before_sector_0(self):
        d.sample_app(self.path("DEMO.QVB"))
        for version, drive, make in (("3.30", "A", d.make_floppy), ("7.10", "D", lambda p: d.make_disk(p, 30, 16))):
            with self.subTest(version=version):
                image = self.path("vol.img")
                make(image)
                fresh0 = d.sector0(image)
                files = {"VORLK16.EXE": d.VORLK16, "CALLLOG.EXE": d.CALLLOG, "DEMO.QVB": self.path("DEMO.QVB"),
                         "vol.img": image}
                mount_type = "floppy" if drive == "A" else "hdd"
                install, remove = d.run_dos(version, files, [f"CALLLOG.EXE VORLK16.EXE /y DEMO {drive}:",
                                                             f"CALLLOG.EXE VORLK16.EXE /remove {drive}:"],
                                            setup=[f"imgmount {drive.lower()} vol.img -t {mount_type}"],
                                            read=["vol.img"], out_dir=self.dir)
                self.assertEqual((install.status, remove.status), (0, 0), (install, remove))
                marks = self.marks(install)
                self.check_order(marks, locked=drive != "A")
                # The saved boot sector: written under another name,
                # committed, closed, the buffers written out, then renamed.
                unlocked = marks.replace("L", "").replace("U", "")
                self.assertEqual(unlocked[:unlocked.index("R") + 1][-5:], "NCXDR", marks)
                removed = self.marks(remove).replace("L", "").replace("U", "")
                self.assertEqual(removed.count("W"), 1, removed)
                self.assertEqual(removed[removed.index("W") + 1], "D", removed)
                self.assertEqual(d.sector0(image), fresh0)
                self.assertEqual(d.fsck_problems(image), [])


class SectorRequestTest(DosTest):
    """The absolute-sector reads of an install, counted by CALLLOG.EXE: the
    FAT sectors of the file's run come in requests of several sectors, and
    the root walks end at the end of the directory, in the register form
    (3.30, floppy), the packet form (5.0) and 7305h (7.10). The read-back
    behind sector 0 reads the file through the copy's buffer, each piece in
    one request (not split at a 64 KiB boundary of memory)."""

    def test_runs_of_sectors_come_in_few_requests(self):
        d.sample_app(self.path("DEMO.QVB"), payload_bytes=1024 * 1024)
        for version, drive, make, most in (("3.30", "A", d.make_floppy, 12),
                                           ("5.0", "D", lambda p: d.make_disk(p, 30, 16), 12),
                                           ("7.10", "D", lambda p: d.make_disk(p, 40, 32, "-s 1"), 16)):
            with self.subTest(version=version):
                image = self.path("vol.img")
                make(image)
                files = {"VORLK16.EXE": d.VORLK16, "CALLLOG.EXE": d.CALLLOG, "DEMO.QVB": self.path("DEMO.QVB"),
                         "vol.img": image}
                mount_type = "floppy" if drive == "A" else "hdd"
                install, = d.run_dos(version, files, [f"CALLLOG.EXE VORLK16.EXE /y DEMO {drive}:"],
                                     setup=[f"imgmount {drive.lower()} vol.img -t {mount_type}"],
                                     read=["vol.img"], out_dir=self.dir)
                self.assertEqual(install.status, 0, install)
                # Up to the write of sector 0; the read-back of the file from
                # the medium follows it, in pieces of the size its buffer has.
                reads = install.stdout[:install.stdout.index("{W}")].count("{G}")
                read_back = install.stdout[install.stdout.index("{W}"):].count("{G}")
                print(f"{version}: {reads} reads, {read_back} in the read-back", file=sys.stderr)
                self.assertLessEqual(reads, most, install.stdout)
                # The copy's buffer takes what the heap has left, over
                # 16 KiB, and its larger part on either side of a 64 KiB
                # boundary is read in one request: 8 KiB or more at a time
                # (split at the boundary, 16 KiB took three). The FAT, the
                # directory entries and the saved boot sector take a few
                # requests more.
                self.assertLessEqual(read_back, 1024 * 1024 // (8 * 1024) + 16, install.stdout)
                self.assertEqual(d.fsck_problems(image), [])


class BootTest(DosTest):
    """What the DOS build installs boots: the sample application runs from a
    floppy and from a hard-disk partition."""

    def boot(self, image, floppy):
        out = self.path("debug.txt")
        drive = ["-drive", f"file={image},if=floppy,format=raw", "-boot", "a"] if floppy else \
            ["-drive", f"file={image},if=ide,format=raw", "-boot", "c"]
        status = subprocess.run(["timeout", "60", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "64",
                                 "-debugcon", "file:" + out, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
                                + drive, capture_output=True).returncode
        with open(out, "rb") as f:
            return status, f.read()

    def test_sample_boots(self):
        if not shutil.which("qemu-system-i386") or not os.path.exists(SYSLINUX_MBR):
            self.skipTest("QEMU or syslinux's MBR is missing")
        floppy = self.path("fl.img")
        d.make_floppy(floppy)
        disk = self.path("hd.img")
        d.make_disk(disk, 30, 16)
        files = {"VORLK16.EXE": d.VORLK16, "SAMPLE.QVB": SAMPLE_QVB, "fl.img": floppy, "hd.img": disk}
        runs = d.run_dos("7.10", files, ["VORLK16.EXE SAMPLE A:", "VORLK16.EXE /y SAMPLE D: 0x80"],
                         setup=["imgmount a fl.img -t floppy", "imgmount d hd.img -t hdd"],
                         read=["fl.img", "hd.img"], out_dir=self.dir)
        self.assertEqual([r.status for r in runs], [0, 0], runs)
        # The MBR's boot code goes in afterwards: DOSBox-X mounts the disk
        # only while its first sector holds nothing but the partition table.
        with open(SYSLINUX_MBR, "rb") as f, open(disk, "r+b") as out:
            out.write(f.read()[:440])
        for image, is_floppy in ((floppy, True), (disk, False)):
            with self.subTest(image=os.path.basename(image)):
                status, screen = self.boot(image, is_floppy)
                self.assertEqual(status, 1, screen.decode("latin1"))


if __name__ == "__main__":
    if not d.node_ready():
        print("node and npm are needed to run DOSBox-X: the DOS tests are skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
