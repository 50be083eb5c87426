"""The Windows build's whole install road under Wine on one FAT volume:
drive Q: is a FUSE file system (fat_drive.py) that keeps its files in a FAT
image through mtools, and Q:: is that same image, so the exe creates,
writes and closes its temporary file, finds its clusters in the FAT it reads
raw, renames, sets attributes and writes sector 0 all on one volume.

Each case runs the POSIX build on a copy of the same fresh image with the
same arguments: the exe's output is the banner and the POSIX build's lines
(in CR LF), its status, root directory and sector 0 the same. After each,
fsck.fat -n finds the volume clean, the POSIX build's --info reads it
without a warning, and an installed volume boots the sample application in
QEMU to its end (status 1: its sections arrived intact). A floppy image is
drive A: (the exe takes A: and B: for floppies), a FAT16 volume drive Q:.
Under this Wine the x86_64 build runs where 32-bit Wine cannot (winehelp.py
says which)."""
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

from winehelp import BANNER, PROGRAM, WINE, WineCase, under_test, windows_path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import fusedisk  # noqa: E402
import mkqvb  # noqa: E402
from core_texts import core_wording  # noqa: E402
from floppy_fat import set_fat12_entry  # noqa: E402

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
POSIX = os.environ.get("VORLAKEN", os.path.join(SOURCE, "build", "host", "vorlaken"))
SAMPLE = os.environ.get("VORLAKEN_SAMPLE", os.path.join(SOURCE, "build", "host", "sample", "SAMPLE.QVB"))
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, env=ENV).stdout


def floppy(path):
    sh("mkfs.fat", "-C", "-i", "12345678", path, "1440")


def fat16(path):
    sh("mkfs.fat", "-C", "-F", "16", "-i", "12345678", path, "16384")


# Where the partition of a disk image starts: sector 2048.
PARTITION = 2048 * 512
SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin"


def partitioned_fat16(path):
    """A 32 MiB disk image with an MBR that boots the active partition, and
    in it, from sector 2048, a FAT16 volume whose hidden sectors say so."""
    with open(path, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["sfdisk", "-q", path], input=b"2048,,6,*\n", check=True, capture_output=True)
    sh("mkfs.fat", "-F", "16", "-i", "12345678", "--offset", "2048", "-h", "2048", path,
       str((32 << 20) // 1024 - PARTITION // 1024))
    with open(SYSLINUX_MBR, "rb") as m, open(path, "r+b") as f:
        f.write(m.read(440))


def mtools_image(image, offset=0):
    return image + ("@@%d" % offset if offset else "")


def root_listing(image, offset=0):
    """{NAME: attribute letters} of the root directory."""
    out = subprocess.run(["mattrib", "-i", mtools_image(image, offset), "::*"], capture_output=True, env=ENV).stdout.decode()
    return {name.strip().upper(): flags.strip() for flags, _, name in
            (line.partition("::/") for line in out.splitlines() if "::/" in line)}


def sector0(image, offset=0):
    with open(image, "rb") as f:
        f.seek(offset)
        return f.read(512)


def chain_of(image, name):
    """The clusters of a file, as mtools follows them."""
    out = sh("mshowfat", "-i", image, "::" + name).decode()
    clusters = []
    for part in out.split("<")[1].split(">")[0].split():
        a, _, b = part.partition("-")
        clusters += range(int(a), int(b or a) + 1)
    return clusters


class FatDrive:
    """fat_drive.py serving `image` at workdir/fat-mnt while in a with block."""

    def __init__(self, image, workdir, offset=0):
        self.mountpoint = os.path.join(workdir, "fat-mnt")
        self.control = os.path.join(workdir, "fat-control")
        self.args = [fusedisk.PYTHON, os.path.join(HERE, "fat_drive.py"), image, self.mountpoint, "--control",
                     self.control]
        if offset:
            self.args += ["--offset", str(offset)]
        self.refused = None

    def __enter__(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        shutil.rmtree(self.control, ignore_errors=True)
        os.makedirs(self.control)
        os.mkfifo(os.path.join(self.control, "events"))
        self.daemon = subprocess.Popen(self.args, stdin=subprocess.DEVNULL)
        # Blocks until the daemon is mounted and opens its end; a daemon that
        # fails before that never opens it, and the test's timeout tells.
        with open(os.path.join(self.control, "events")) as events:
            line = events.readline().strip()
        if line != "ready":
            raise AssertionError("fat_drive.py said %r, not 'ready'" % line)
        return self

    def __exit__(self, *exc):
        if subprocess.run(["umount", self.mountpoint], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        self.daemon.wait(timeout=60)
        with open(os.path.join(self.control, "refused")) as f:
            self.refused = int(f.read())
        return False


class WholeRoad(WineCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        why = fusedisk.why_not()
        if why:
            raise unittest.SkipTest(why)
        for path in (POSIX, SAMPLE):
            if not os.path.exists(path):
                raise AssertionError("%s is missing: build the host preset first" % path)
        super().setUpClass()
        print("\n" + under_test(), flush=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def on_drive(self, image, letter, *args, offset=0):
        """Runs VORLAKEN.EXE with letter: served from `image` and letter::
        the image; with an offset, the volume from that byte of the image
        on, letter:: then a FUSE file of the volume alone."""
        with FatDrive(image, self.work, offset) as drive:
            if offset:
                with fusedisk.FuseDisk(image, self.work, name="volume.img", offset=offset) as volume:
                    self.map_drive(letter, directory=drive.mountpoint, device=volume.path)
                    try:
                        result = self.wine(PROGRAM, *args, letter + ":")
                    finally:
                        self.map_drive(letter)
            else:
                self.map_drive(letter, directory=drive.mountpoint, device=image)
                try:
                    result = self.wine(PROGRAM, *args, letter + ":")
                finally:
                    self.map_drive(letter)
        self.assertEqual(drive.refused, 0, "the FAT drive was asked for what it cannot map")
        return result

    def posix(self, image, *args):
        p = subprocess.run([POSIX] + list(args) + [image], capture_output=True, env=ENV, cwd=self.work)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def check_volume(self, image, installed, hard_disk, offset=0):
        volume = image
        if offset:
            volume = self.path("volume.img")
            with open(image, "rb") as f, open(volume, "wb") as out:
                f.seek(offset)
                shutil.copyfileobj(f, out)
        fsck = subprocess.run(["fsck.fat", "-n", volume], capture_output=True, env=ENV)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode() + fsck.stderr.decode())
        self.assertNotIn(b"\n  ", fsck.stdout, fsck.stdout.decode())
        if not installed:
            return
        info = subprocess.run([POSIX, "--info", image + ("@1" if offset else "")], capture_output=True, env=ENV)
        # Where the original boot sector is unknown, that is all it says.
        complaints = [line for line in info.stderr.decode().splitlines()
                      if "BOOTSECT.QVT" in root_listing(image, offset) or not line.startswith("vorlaken: warning: no BOOTSECT.QVT")]
        self.assertEqual((info.returncode, complaints), (0, []), info.stdout.decode())
        self.assertNotIn(b"warning", info.stdout.lower())
        out = self.path("debug.txt")
        drive = (["-drive", "file=%s,if=ide,format=raw" % image, "-boot", "c"] if hard_disk else
                 ["-drive", "file=%s,if=floppy,format=raw" % image, "-boot", "a"])
        status = subprocess.run(["timeout", "120", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "64",
                                 "-debugcon", "file:" + out, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
                                + drive, capture_output=True).returncode
        with open(out, "rb") as f:
            self.assertEqual(status, 1, "the boot did not reach the application's end: %r" % f.read())
        # The log names each case with the program it ran and the boot.
        print("%s: %s, boot PASS" % (self.id().rsplit(".", 1)[-1], under_test()[len("testing "):]), flush=True)

    def road(self, make, steps, hard_disk=False, prepare=None, offset=0):
        """Runs each step (the exe's arguments before the drive) on the FAT
        drive and the POSIX build on a copy, one after the other on the same
        two images. An install says what the POSIX build says; /remove says
        no more than the banner. With an offset, the images are disks whose
        first partition starts there, and the drive is that partition."""
        image, twin = self.path("win.img"), self.path("posix.img")
        for path in (image, twin):
            if os.path.exists(path):
                os.unlink(path)
        make(image)
        if prepare:
            prepare(image)
        shutil.copyfile(image, twin)
        shutil.copyfile(SAMPLE, self.path("SAMPLE.QVB"))
        for step in steps:
            if callable(step):
                step(image)
                step(twin)
                continue
            # (arguments, what the exe says first in place of the POSIX
            # build's stderr), or the arguments alone.
            args, lead = step if isinstance(step[0], tuple) else (step, None)
            with self.subTest(args=args):
                # The exe takes A: and B: for floppies, every other letter
                # for a hard disk.
                letter = "q" if hard_disk else "a"
                out, err, status = self.on_drive(image, letter, *[windows_path(self.path(a)) if a.endswith(".QVB")
                                                                  else a for a in args], offset=offset)
                want_status, want_out, want_err = self.posix(twin + ("@1" if offset else ""), *args)
                # The Windows build says on stdout, without the program's
                # name, what the POSIX build says on stderr.
                if lead is None:
                    want_out += "".join(core_wording(line) for line in want_err.splitlines(True)).replace(
                        "vorlaken: ", "")
                else:
                    want_out = lead(want_out) if callable(lead) else lead + want_out
                removing = args[0] == "/remove"
                if removing:
                    want_out = ""
                self.assertEqual((out, err, status),
                                 (BANNER + want_out.replace("\n", "\r\n"), "", want_status))
                self.assertEqual(root_listing(image, offset), root_listing(twin, offset))
                self.assertEqual(sector0(image, offset), sector0(twin, offset))
                print("%s %s: status %d" % (self.id().rsplit(".", 1)[-1], " ".join(args), status), flush=True)
                self.check_volume(image, want_status == 0 and not removing, hard_disk, offset)

    def test_a_diskette_whose_geometry_is_not_its_formats_is_refused(self):
        # 1440 KiB laid out as 2 heads of 9 sectors: the loader would read it
        # by CHS in the wrong places. Refused before anything is written, in
        # the core's words, where the POSIX build says it in its own.
        def make(image):
            sh("mkfs.fat", "-C", "-g", "2/9", "-i", "12345678", image, "1440")
        before = self.path("before.img")
        text = ("Target drive is a 1440 KiB diskette whose parameter block gives the geometry 2/9 (heads/sectors "
                "per track), but the 1440 KiB format is 2/18: the loader would read the wrong sectors; format it "
                "again, boot sector not changed\n")
        self.road(make, [(("SAMPLE.QVB",), text)], prepare=lambda image: shutil.copyfile(image, before))
        with open(before, "rb") as f, open(self.path("win.img"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "the volume was changed")

    def test_install_reinstall_remove_on_a_floppy(self):
        def old_images(image):
            blob = self.path("old.bin")
            with open(blob, "wb") as f:
                f.write(b"old boot image" * 100)
            sh("mcopy", "-i", image, blob, "::OLD.QVA")
            sh("mattrib", "-i", image, "+r", "+s", "::OLD.QVA")
            sh("mcopy", "-i", image, blob, "::HIDDEN.QVA")
            sh("mattrib", "-i", image, "+h", "::HIDDEN.QVA")
        self.road(floppy, [("SAMPLE.QVB",), ("/y", "SAMPLE.QVB"), ("/remove",)],
                  prepare=old_images)

    def test_install_on_a_fat16_volume(self):
        self.road(fat16, [("/y", "SAMPLE.QVB"), ("/y", "SAMPLE.QVB")], hard_disk=True)

    def test_fat16_partition_of_a_disk(self):
        # The volume device is the partition alone, as Windows shows it;
        # the boot goes from the disk's MBR to the partition's sector 0.
        self.road(partitioned_fat16, [("/y", "SAMPLE.QVB"), ("/y", "SAMPLE.QVB"), ("/remove",)], hard_disk=True,
                  offset=PARTITION)

    def test_two_runs_at_once(self):
        # The first run is held at its first write to the volume device (its
        # file is written and checked by then) until the second, started
        # only then, has ended: the second finds the drive in use and writes
        # nothing; the first then ends its install as the POSIX build does.
        # Ten times, each on a fresh volume.
        shutil.copyfile(SAMPLE, self.path("SAMPLE.QVB"))
        sample = windows_path(self.path("SAMPLE.QVB"))
        image, twin = self.path("win.img"), self.path("posix.img")
        for round in range(10):
            with self.subTest(round=round):
                for path in (image, twin):
                    if os.path.exists(path):
                        os.unlink(path)
                fat16(image)
                shutil.copyfile(image, twin)
                with FatDrive(image, self.work) as drive, \
                        fusedisk.FuseDisk(image, self.work, name="volume.img", hold_write=1) as volume:
                    self.map_drive("q", directory=drive.mountpoint, device=volume.path)
                    try:
                        first = subprocess.Popen([WINE, PROGRAM, "/y", sample, "q:"], stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                                 cwd=self.work)
                        try:
                            volume.wait("held")
                            with open(image, "rb") as f:
                                held = f.read()
                            second = self.wine(PROGRAM, "/y", sample, "q:")
                            with open(image, "rb") as f:
                                self.assertTrue(f.read() == held, "the second run changed the volume")
                        finally:
                            volume.open_gate()
                            out, err = first.communicate(timeout=120)
                    finally:
                        self.map_drive("q")
                self.assertEqual(drive.refused, 0, "the FAT drive was asked for what it cannot map")
                self.assertEqual(second, (BANNER + "Target is in use by another program: Q:\r\n", "", 1))
                want_status, want_out, want_err = self.posix(twin, "/y", "SAMPLE.QVB")
                self.assertEqual((out.decode("latin-1"), err.decode("latin-1"), first.returncode),
                                 (BANNER + want_out.replace("\n", "\r\n"), "", 0))
                self.assertEqual(sector0(image), sector0(twin))
                self.check_volume(image, True, True)

    def test_unknown_original_and_a_full_root(self):
        # The saved boot sector file is gone while sector 0 holds the
        # loader; then the root directory is full but for the old image.
        def lose_saved_sector(image):
            sh("mattrib", "-i", image, "-r", "-s", "::BOOTSECT.QVT")
            sh("mdel", "-i", image, "::BOOTSECT.QVT")

        def fill_root(image):
            blob = self.path("empty.bin")
            open(blob, "wb").close()
            names = len(root_listing(image))
            for i in range(224 - names):
                sh("mcopy", "-i", image, blob, "::E%03d.TXT" % i)
        unknown = ("The original boot sector is unknown: sector 0 already holds the disk loader and "
                   "A:\\BOOTSECT.QVT is missing; installing without it, /remove will not be possible on this drive\n")
        retry = "Retrying with all old .QVA files deleted...\n"
        goes_first = "The old boot image files go first: the drive boots nothing until the install is complete\n"
        self.road(floppy, [("SAMPLE.QVB",), lose_saved_sector, (("SAMPLE.QVB",), unknown), fill_root,
                           (("SAMPLE.QVB",), lambda said: unknown + said.replace(retry, retry + goes_first))])

    def test_leftover_temporary_file(self):
        def leftover(image):
            blob = self.path("tmp.bin")
            with open(blob, "wb") as f:
                f.write(bytes(3000))
            sh("mcopy", "-i", image, blob, "::0001A2B.TMP")
        self.road(floppy, [("SAMPLE.QVB",)], prepare=leftover)

    def test_leftovers_of_this_program(self):
        # A stopped run's temporary file that starts with the loader's
        # second sector (its first, written before it was extended) and an
        # empty one: both are this program's, and both go.
        def leftovers(image):
            scratch = self.path("scratch.img")
            if os.path.exists(scratch):
                os.unlink(scratch)
            floppy(scratch)
            shutil.copyfile(SAMPLE, self.path("SAMPLE.QVB"))
            self.assertEqual(self.posix(scratch, "SAMPLE.QVB")[0], 0)
            head = subprocess.run(["mtype", "-i", scratch, "::SAMPLE.QVA"], capture_output=True, env=ENV).stdout[:512]
            blob, empty = self.path("ours.bin"), self.path("empty.bin")
            with open(blob, "wb") as f:
                f.write(head + bytes(20 * 1024))
            open(empty, "wb").close()
            sh("mcopy", "-i", image, blob, "::0002C3D.TMP")
            sh("mcopy", "-i", image, empty, "::0004E5F.TMP")
        removing = "".join("Removing A:\\%s, left behind by an interrupted run\n" % name
                           for name in ("0002C3D.TMP", "0004E5F.TMP"))
        self.road(floppy, [(("SAMPLE.QVB",), removing)], prepare=leftovers)

    def test_leftovers_that_hold_room(self):
        # An empty temporary file of this program's pattern goes; a
        # full-size one that does not start with the loader's second sector
        # stays, and the refusal names it.
        def leftovers(image):
            zero, empty = self.path("zero.bin"), self.path("empty.bin")
            with open(zero, "wb") as f:
                f.write(bytes(700 * 1024))
            open(empty, "wb").close()
            sh("mcopy", "-i", image, zero, "::0003A4B.TMP")
            sh("mcopy", "-i", image, empty, "::0005C6D.TMP")
            rnd = random.Random(3)
            mkqvb.write(self.path("BIG.QVB"), [
                mkqvb.boot_code(0x10000, rnd.randbytes(700)),
                mkqvb.boot_data(0x20000, rnd.randbytes(100), mem_size=0x1000),
                mkqvb.header(0x30000),
                mkqvb.disk_buffer(0x80000, 64 * 1024),
                mkqvb.Section(kind=5, address=0x200000, data=rnd.randbytes(900 * 1024))])
        # Wine counts free space in units of 4 KB: 720 KB where the volume
        # has 723.
        said = ("Removing A:\\0005C6D.TMP, left behind by an interrupted run\n"
                "Not enough space on target drive: 903 KB needed, 720 KB free (0 KB of it in old .QVA files)\n"
                "A:\\0003A4B.TMP holds 700 KB: a temporary file that this program does not know as its own "
                "(another program's, or one it was stopped writing); delete it when nothing needs it, then "
                "try again\n")
        self.road(floppy, [(("/y", "BIG.QVB"), said)], prepare=leftovers)


    # the old image's freed chain (they start at the same cluster), the old
    # image's chain runs into its 4th cluster, or its chain runs into the
    # old image's last cluster.
    CROSS_SHAPES = ("starts at the old image", "old image runs into its 4th cluster", "it runs into the old image")

    def cross_linked(self, image, shape, name):
        photo = self.path("photo.bin")
        with open(photo, "wb") as f:
            f.write(os.urandom(8 * 1024))
        if name.startswith("SUB/"):
            sh("mmd", "-i", image, "::SUB")
        if shape != "starts at the old image":
            sh("mcopy", "-i", image, photo, "::" + name)
        shutil.copyfile(SAMPLE, self.path("OLD.QVB"))
        self.assertEqual(self.posix(image, "OLD.QVB")[0], 0)
        old = chain_of(image, "OLD.QVA")
        if shape == "starts at the old image":
            for c in old:
                set_fat12_entry(image, c, 0)
            sh("mcopy", "-i", image, photo, "::" + name)
            self.assertEqual(chain_of(image, name)[0], old[0])
        elif shape == "old image runs into its 4th cluster":
            set_fat12_entry(image, old[0], chain_of(image, name)[3])
        else:
            set_fat12_entry(image, chain_of(image, name)[-1], old[-1])

    def test_cross_linked_old_image_stops_before_anything_is_written(self):
        # Windows frees the whole chain with the entry: the install and
        # /remove stop before they write anything, naming both files, and
        # the volume stays byte for byte as it was.
        shutil.copyfile(SAMPLE, self.path("SAMPLE.QVB"))
        for shape in self.CROSS_SHAPES:
            for name in ("PHOTO.JPG", "SUB/PHOTO.JPG"):
                image = self.path("win.img")
                if os.path.exists(image):
                    os.unlink(image)
                floppy(image)
                self.cross_linked(image, shape, name)
                with open(image, "rb") as f:
                    before = f.read()
                said = ("A:\\OLD.QVA shares clusters with %s (cross-linked files): deleting it would free theirs; "
                        "repair the drive first (chkdsk /f, scandisk or fsck.fat -a), boot sector not changed\r\n"
                        % name.replace("/", "\\"))
                for args in (("/y", windows_path(self.path("SAMPLE.QVB"))), ("/remove",)):
                    with self.subTest(shape=shape, file=name, run=args[0]):
                        self.assertEqual(self.on_drive(image, "a", *args), (BANNER + said, "", 1))
                        with open(image, "rb") as f:
                            self.assertTrue(f.read() == before, "the volume was changed")

    def test_retry_once_the_old_image_is_deleted(self):
        # Free space only in single clusters between kept files, and an old
        # boot image between them and a file that fills the rest: the boot
        # image (200 clusters) finds a run only where the old one was, once
        # the retry deleted it; or not even there, and the room check stops
        # the run before anything is written. The 24 free clusters make
        # 12 KB: Wine counts free space in units of 4 KB on every drive.
        for old_clusters in (210, 100):
            with self.subTest(old_clusters=old_clusters):
                def layout(image):
                    one, old, rest = self.path("one.bin"), self.path("old.bin"), self.path("rest.bin")
                    with open(one, "wb") as f:
                        f.write(bytes(512))
                    with open(old, "wb") as f:
                        f.write(b"old boot image" * (old_clusters * 512 // 14) + bytes(old_clusters * 512 % 14))
                    for i in range(48):
                        sh("mcopy", "-i", image, one, "::F%02d.BIN" % i)
                    sh("mcopy", "-i", image, old, "::OLD.QVA")
                    free = int(re.search(r"([\d ]+) bytes free", sh("mdir", "-a", "-i", image, "::").decode())
                               .group(1).replace(" ", ""))
                    with open(rest, "wb") as f:
                        f.write(bytes(free))
                    sh("mcopy", "-i", image, rest, "::REST.BIN")
                    for i in range(0, 48, 2):
                        sh("mdel", "-i", image, "::F%02d.BIN" % i)
                self.road(floppy, [("SAMPLE.QVB",)], prepare=layout)

    def test_fragmented_free_space_before_a_run(self):
        # Free space in single clusters between kept files, then one run at
        # the end of the volume large enough for the boot image.
        def fragment(image):
            one = self.path("one.bin")
            with open(one, "wb") as f:
                f.write(bytes(512))
            for i in range(40):
                sh("mcopy", "-i", image, one, "::F%02d.BIN" % i)
            for i in range(0, 40, 2):
                sh("mdel", "-i", image, "::F%02d.BIN" % i)
        self.road(floppy, [("SAMPLE.QVB",)], prepare=fragment)


if __name__ == "__main__":
    unittest.main()
