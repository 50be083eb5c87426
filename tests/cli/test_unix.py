"""What a Unix user meets first with the POSIX build: reproducible images
under SOURCE_DATE_EPOCH, read-only commands on read-only targets, the
answers to common mistakes (exit status, stream, exact first line), the
question before a block device is written, --info --json in every case,
and the progress bar on a terminal."""
import ast
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import threading
import time
import unittest

import harness
from harness import TempDirTest, mkfs, run, sample_app
from test_install import BOOT_MBR

import fusedisk  # noqa: E402  (tests/tools is on the path through harness)

# The first user of the machine that is not root, for the cases whose
# answer depends on permissions.
NOBODY_UID = 65534


def fat_stamp(image, name):
    """(date, time) of the root directory entry name (11 bytes, 8.3 form)
    of a FAT12 floppy image."""
    boot = harness.read(image, 0, 512)
    bps = int.from_bytes(boot[11:13], "little")
    reserved = int.from_bytes(boot[14:16], "little")
    fats = boot[16]
    entries = int.from_bytes(boot[17:19], "little")
    fat_size = int.from_bytes(boot[22:24], "little")
    root = harness.read(image, (reserved + fats * fat_size) * bps, entries * 32)
    for i in range(0, len(root), 32):
        if root[i:i + 11] == name:
            return int.from_bytes(root[i + 24:i + 26], "little"), int.from_bytes(root[i + 22:i + 24], "little")
    raise AssertionError(f"{name} not in the root directory")


class ReproducibleImages(TempDirTest):
    def test_two_installs_with_source_date_epoch_give_identical_images(self):
        app = self.path("app.qvb")
        sample_app().write(app)
        base = mkfs(self.path("base.img"), 1440)
        images = []
        for i in range(2):
            img = self.path(f"fl{i}.img")
            shutil.copyfile(base, img)
            env = dict(harness.ENV, SOURCE_DATE_EPOCH="1700000000")  # 2023-11-14 22:13:20 UTC
            p = subprocess.run([harness.PROGRAM, app, img], capture_output=True, env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            images.append(img)
            if i == 0:
                time.sleep(2.5)  # more than the 2 s of a FAT time stamp
        cmp = subprocess.run(["cmp", "-l", *images], capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, "the images differ:\n" + cmp.stdout[:2000])
        # Every stamp is SOURCE_DATE_EPOCH's, in UTC, whatever the time zone.
        day = ((2023 - 1980) << 9) | (11 << 5) | 14
        tod = (22 << 11) | (13 << 5) | (20 // 2)
        for name in (b"APP     QVA", b"BOOTSECTQVT"):
            self.assertEqual(fat_stamp(images[0], name), (day, tod), name)

    def test_without_it_the_clock_stamps(self):
        app = self.path("app.qvb")
        sample_app().write(app)
        img = mkfs(self.path("fl.img"), 1440)
        env = {k: v for k, v in harness.ENV.items() if k != "SOURCE_DATE_EPOCH"}
        p = subprocess.run([harness.PROGRAM, app, img], capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        date, _ = fat_stamp(img, b"APP     QVA")
        self.assertEqual((date >> 9) + 1980, time.localtime().tm_year)


def as_normal_user():
    """preexec_fn that runs the child as nobody when the tests run as root
    (None when they run as a normal user already)."""
    if os.getuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(NOBODY_UID)
        os.setuid(NOBODY_UID)
    return drop


def can_drop_privileges():
    if os.getuid() != 0:
        return True, ""
    p = subprocess.run(["true"], preexec_fn=as_normal_user(), capture_output=True)
    return p.returncode == 0, "cannot run a child as nobody"


class Mistakes(TempDirTest):
    """What a person gets wrong first, and the first line of the answer:
    (exit status, the stream it is on, that line exactly)."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # nobody reaches the files
        self.app = self.path("demo.qvb")
        sample_app().write(self.app)
        self.img = mkfs(self.path("fl.img"), 1440)

    def make(self, name, data=None, mode=0o644, size=None):
        path = self.path(name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        if size is not None:
            os.truncate(path, size)
        os.chmod(path, mode)
        return path

    def images(self):
        """The bytes of every image in the test's directory, by name."""
        return {name: harness.read(self.path(name)) for name in sorted(os.listdir(self.dir))
                if name.endswith(".img") and os.path.isfile(self.path(name))}

    def check(self, cases, preexec=None, unchanged=()):
        """Runs each case; one that fails, or whose first line is in
        unchanged, leaves every image as it was."""
        for args, status, stream, first_line, other in cases:
            with self.subTest(args=args):
                before = self.images()
                p = subprocess.run([harness.PROGRAM] + args, capture_output=True, env=harness.ENV, cwd=self.dir,
                                   preexec_fn=preexec, timeout=60)
                out, err = p.stdout.decode(), p.stderr.decode()
                said, rest = (out, err) if stream == "stdout" else (err, out)
                self.assertEqual((p.returncode, said.split("\n")[0]), (status, first_line), out + err)
                if other is not None:
                    self.assertEqual(rest, other)
                if status != 0 or first_line in unchanged:
                    after = self.images()
                    self.assertEqual([name for name in before if after.get(name) != before[name]], [],
                                     "changed by the run")

    def test_as_any_user(self):
        zeros = self.make("zeros.img", bytes(64 * 1024))
        noise = self.make("noise.img", random_bytes(64 * 1024))
        ext = self.path("ext.img")
        harness.sh(f"truncate -s 4M '{ext}' && mkfs.ext2 -q '{ext}'")
        short = mkfs(self.path("short.img"), 1440)
        os.truncate(short, 20000)
        shutil.copyfile(self.app, self.path("myapp"))
        shutil.copyfile(self.app, self.path("\u00dcn\u00ef.qvb"))
        missing = self.path("missing.img")
        plain = mkfs(self.path("plain.img"), 1440)
        big_sectors = mkfs(self.path("4096.img"), 8192, "-S 4096")
        again = f"{self.img}: sector 0 already holds the saved boot sector from BOOTSECT.QVT; nothing to do"
        cases = [
            # args, status, stream, first line, the other stream
            ([self.app, zeros], 1, "stderr", f"vorlaken: {zeros} holds no FAT volume", ""),
            ([self.app, noise], 1, "stderr", f"vorlaken: {noise} holds no FAT volume", ""),
            ([self.app, ext], 1, "stderr", f"vorlaken: {ext} holds no FAT volume", ""),
            ([self.app, self.app], 1, "stderr", f"vorlaken: {self.app} holds no FAT volume", ""),
            (["--dry-run", self.app, zeros], 1, "stderr", f"vorlaken: {zeros} holds no FAT volume", ""),
            ([self.img, self.app], 2, "stderr",
             f"vorlaken: {self.img} is no application image, but {self.app} is: APP comes before TARGET", ""),
            ([self.app, missing], 1, "stderr", f"vorlaken: {missing}: No such file or directory", ""),
            ([ext, self.img], 1, "stderr", f"vorlaken: {ext} is no Quvantel-32 application image", ""),
            ([self.app, short], 1, "stderr",
             f"vorlaken: {short} is shorter than the FAT volume it holds (20000 of 1474560 bytes)", None),
            # An existing file is used as given, without an extension too.
            (["myapp", self.img], 0, "stdout", "writing boot loader to disk...", ""),
            (["\u00dcn\u00ef.qvb", plain], 1, "stderr",
             "vorlaken: \u00dcn\u00ef.qvb: the boot image file on the volume is named after the application, and a "
             "name with characters other than plain ASCII would not be stored right; rename the file", ""),
            (["--remove", plain], 1, "stderr", f"vorlaken: nothing to remove: no BOOTSECT.QVT on {plain}", ""),
            (["-q", self.app, plain], 0, "stdout", "", ""),
            (["--remove", self.img], 0, "stdout", f"{self.img}: boot sector restored from BOOTSECT.QVT", ""),
            (["--remove", self.img], 0, "stdout", again, ""),
            ([self.app, big_sectors], 1, "stderr",
             f"vorlaken: {big_sectors}: the FAT volume has 4096-byte sectors, but the loader reads 512-byte sectors; "
             "make the file system again with 512-byte sectors (mkfs.fat -S 512)", ""),
            (["--dry-run", self.app, big_sectors], 1, "stderr",
             f"vorlaken: {big_sectors}: the FAT volume has 4096-byte sectors, but the loader reads 512-byte sectors; "
             "make the file system again with 512-byte sectors (mkfs.fat -S 512)", ""),
            (["--info", "--json", missing], 1, "stdout", "{", f"vorlaken: {missing}: No such file or directory\n"),
            (["--info", "--json"], 2, "stdout", "{", None),
        ]
        self.check(cases, unchanged=(again,))
        self.assertEqual(fsck_messages(plain), "")

    def test_permissions_as_a_normal_user(self):
        ok, why = can_drop_privileges()
        if not ok:
            self.skipTest(why)
        secret = self.make("rootowned.img", harness.read(self.img), mode=0o600)
        readable = self.make("readonly.img", harness.read(self.img), mode=0o444 if os.getuid() else 0o644)
        writable = self.make("open.img", harness.read(self.img), mode=0o666)
        unreadable_app = self.make("secret.qvb", harness.read(self.app), mode=0o600)
        before = harness.read(readable)
        if os.getuid() != 0:
            os.chmod(secret, 0)
            os.chmod(unreadable_app, 0)
        cases = [
            # An application the user may not read is not called no application.
            ([unreadable_app, writable], 1, "stderr", f"vorlaken: {unreadable_app}: Permission denied", ""),
            ([self.app, secret], 1, "stderr", f"vorlaken: {secret}: Permission denied", ""),
            (["--info", secret], 1, "stderr", f"vorlaken: {secret}: Permission denied", ""),
            (["--remove", secret], 1, "stderr", f"vorlaken: {secret}: Permission denied", ""),
            (["--dry-run", self.app, secret], 1, "stderr", f"vorlaken: {secret}: Permission denied", ""),
            # Reading needs read access only.
            (["--info", readable], 1, "stdout", f"target: {readable}",
             "vorlaken: no boot sector of this program's loader in sector 0: nothing is installed\n"),
            (["--dry-run", self.app, readable], 0, "stdout", f"dry run: nothing was written to {readable}", ""),
            ([self.app, readable], 1, "stderr", f"vorlaken: {readable}: Permission denied", ""),
        ]
        self.check(cases, preexec=as_normal_user())
        self.assertEqual(harness.read(readable), before)

    def test_root_only_block_device(self):
        ok, why = can_drop_privileges()
        if not ok:
            self.skipTest(why)
        disk = self.path("disk.img")
        harness.sh(f"truncate -s 8M '{disk}' && printf '2048,,6,*\\n' | sfdisk -q '{disk}'")
        p = subprocess.run(["losetup", "-f", "--show", disk], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        if os.stat(device).st_mode & 0o006:
            self.skipTest(f"{device} is open to every user here")
        hint = f"vorlaken: {device}: Permission denied: only root may {{}} this device (try sudo)"
        self.check([
            (["-y", self.app, device + "@1"], 1, "stderr", hint.format("write"), ""),
            (["--info", device + "@1"], 1, "stderr", hint.format("read"), ""),
        ], preexec=as_normal_user())


    # Partitions of a disk that the kernel shows as loop devices: the
    # device names, what is mounted and where.
    def attach(self, disk):
        p = subprocess.run(["losetup", "-f", "--show", disk], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        p = subprocess.run(["partx", "-a", device], capture_output=True, text=True)
        # The partitions go before the device, or their nodes stay.
        self.addCleanup(subprocess.run, ["partx", "-d", device], capture_output=True)
        if p.returncode != 0 or not os.path.exists(device + "p2"):
            self.skipTest("no partition devices: " + p.stderr.strip())
        return device

    def mount(self, device):
        mnt = self.path("mnt")
        os.makedirs(mnt, exist_ok=True)
        p = subprocess.run(["mount", device, mnt], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot mount here: " + p.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mnt])
        return mnt

    def test_partitions_named_and_mounts_shown(self):
        if os.getuid() != 0:
            self.skipTest("loop devices need root")
        # Partition 1 FAT, partition 2 ext2.
        disk = self.path("disk.img")
        harness.sh(f"truncate -s 16M '{disk}' && printf '2048,8192,6,*\\n10240,,83\\n' | sfdisk -q '{disk}' && "
                   f"mkfs.fat -i 12345678 --offset 2048 -h 2048 '{disk}' 4096 >/dev/null")
        loop = self.attach(disk)
        harness.sh(f"mkfs.ext2 -q {loop}p2")
        restored = f"{loop}@1: boot sector restored from BOOTSECT.QVT"
        again = f"{loop}@1: sector 0 already holds the saved boot sector from BOOTSECT.QVT; nothing to do"
        self.check([
            (["-y", "--mbr", self.app, loop + "p1"], 1, "stderr",
             f"vorlaken: --mbr writes the MBR of a partitioned disk, and {loop}p1 is partition 1 of {loop}: name it "
             f"as {loop}@1", ""),
            (["-y", "-q", self.app, loop + "@1"], 0, "stdout", "", None),
            (["--remove", loop + "@1"], 0, "stdout", restored, ""),
            (["--remove", loop + "@1"], 0, "stdout", again, ""),
        ], unchanged=(again,))
        mnt = self.mount(loop + "p2")
        # Partition 2 is mounted: its own device refuses, and the kernel
        # lets nobody write the disk while it is.
        held = ("{}: {}p2, on the same disk, is mounted on {}, and the kernel lets no program write a disk while a "
                "part of it is mounted; unmount it first")
        self.check([
            (["-y", self.app, loop + "@2"], 1, "stderr",
             f"vorlaken: {loop}@2 is mounted on {mnt} as {loop}p2: unmount it first", ""),
            (["-y", self.app, disk + "@2"], 1, "stderr",
             f"vorlaken: {disk}@2 is mounted on {mnt} as {loop}p2: unmount it first", ""),
            (["-y", self.app, loop + "@1"], 1, "stderr", "vorlaken: " + held.format(loop + "@1", loop, mnt), ""),
            (["-y", "--mbr", self.app, disk + "@1"], 1, "stderr", "vorlaken: " + held.format(disk + "@1", loop, mnt),
             ""),
            (["--remove", loop + "@1"], 1, "stderr", "vorlaken: " + held.format(loop + "@1", loop, mnt), ""),
        ])

    def test_image_served_by_fuse_is_mounted(self):
        why = fusedisk.why_not()
        if why:
            self.skipTest(why)
        # A FUSE file system over the image that names it as its source, as
        # one that shows the files of a FAT image does.
        with fusedisk.FuseDisk(self.img, self.dir, fsname=self.img) as disk:
            mounted = f"{self.img} is mounted on {disk.mountpoint} by a FUSE file system (fuse)"
            self.check([
                ([self.app, self.img], 1, "stderr", f"vorlaken: {mounted}: unmount it first", ""),
                (["--remove", self.img], 1, "stderr", f"vorlaken: {mounted}: unmount it first", ""),
                (["--info", self.img], 1, "stderr", f"vorlaken: warning: {mounted}: what is shown may be stale",
                 None),
            ])


class SharedLock(TempDirTest):
    """--info and --dry-run share the target with other readers; a writer
    has it alone."""

    def test_readers_share_writers_do_not(self):
        import fcntl
        img = mkfs(self.path("fl.img"), 1440)
        app = self.path("demo.qvb")
        sample_app().write(app)
        busy = ("", f"vorlaken: {img} is in use by another program\n", 1)
        for held, info_ok, install_ok in ((fcntl.LOCK_SH, True, False), (fcntl.LOCK_EX, False, False)):
            with self.subTest(held="shared" if held == fcntl.LOCK_SH else "exclusive"):
                with open(img, "rb") as f:
                    fcntl.flock(f, held)
                    info = run(["--info", img])
                    dry = run(["--dry-run", app, img])
                    install = run([app, img])
                self.assertEqual(info[2] == 1 and info[0].startswith("target: "), info_ok, info)
                if not info_ok:
                    self.assertEqual(info, busy)
                    self.assertEqual(dry, busy)
                else:
                    self.assertEqual(dry[2], 0, dry)
                self.assertEqual(install, busy)


class ReadOnlyDevice(TempDirTest):
    def test_write_protected_device_says_so_and_reads(self):
        img = mkfs(self.path("fl.img"), 1440)
        sample_app().write(self.path("demo.qvb"))
        p = subprocess.run(["losetup", "-r", "-f", "--show", img], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        self.assertEqual(run(["-y", self.path("demo.qvb"), device]),
                         ("", f"vorlaken: {device}: Operation not permitted: the device is read-only\n", 1))
        out, err, status = run(["--dry-run", self.path("demo.qvb"), device])
        self.assertEqual((out.split("\n")[0], err, status), (f"dry run: nothing was written to {device}", "", 0))


def random_bytes(n):
    import random
    return random.Random(7).randbytes(n)


def fsck_messages(image):
    ok, report = harness.fsck_clean(image)
    return "" if ok else report


class JsonAnswers(TempDirTest):
    """--info --json answers on stdout with a JSON object in every case."""

    def test_every_case(self):
        img = mkfs(self.path("fl.img"), 1440)
        sample_app().write(self.path("demo.qvb"))
        zeros = self.path("zeros.img")
        with open(zeros, "wb") as f:
            f.write(bytes(4096))
        installed = mkfs(self.path("installed.img"), 1440)
        self.assertEqual(run([self.path("demo.qvb"), installed])[2], 0)
        cases = [
            # args, status, error, bootable
            ([img], 1, None, False),
            ([installed], 0, None, True),
            ([zeros], 1, None, False),
            ([self.path("missing.img")], 1, f"{self.path('missing.img')}: No such file or directory", False),
            ([self.dir], 1, f"{self.dir} is neither an image file nor a block device", False),
            ([], 2, "--info needs a TARGET", False),
            ([img, "extra"], 2, "--info takes only TARGET; extra argument 'extra'", False),
        ]
        for args, status, error, bootable in cases:
            with self.subTest(args=args):
                out, err, code = run(["--info", "--json"] + args)
                answer = json.loads(out)
                self.assertEqual((code, answer["format"], answer["error"], answer["bootable"]),
                                 (status, 1, error, bootable), err)
                if error:
                    self.assertTrue(err.startswith(f"vorlaken: {error}\n"), err)


class ProgressThroughAPipe(TempDirTest):
    """Each progress line reaches a pipe when its step starts, not when the
    next line is printed: the system calls of a run, in their order (strace,
    each with its time), show every line of stdout written before the write
    to sector 0 that comes last."""

    def test_lines_are_written_when_their_step_starts(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        app = self.path("demo.qvb")
        sample_app().write(app)
        img = mkfs(self.path("fl.img"), 1440)
        trace = self.path("trace")
        p = subprocess.run(["strace", "-qq", "-tt", "-e", "trace=write,pwrite64", "-e", "signal=none", "-s", "200",
                            "-o", trace, harness.PROGRAM, app, img], capture_output=True, env=harness.ENV, timeout=60)
        if p.returncode != 0 and b"ptrace" in p.stderr:
            self.skipTest("strace cannot trace here: " + p.stderr.decode().strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(trace) as f:
            calls = f.read().splitlines()
        sector0 = [i for i, c in enumerate(calls) if re.search(r" pwrite64\(\d+, .*, 512, 0\) += 512$", c)]
        self.assertTrue(sector0, "\n".join(calls))
        said = [ast.literal_eval(m.group(1)) for c in calls[:sector0[-1]]
                if (m := re.search(r" write\(1, (\".*\"), \d+\) += \d+$", c))]
        self.assertEqual("".join(said), p.stdout.decode())
        self.assertTrue("".join(said).endswith("writing boot sector...\n"), said)


class HandedOverProcess(TempDirTest):
    """Whatever the process is handed as its standard streams, the target
    gets only what the install writes, the exit status says what the drive
    holds, and a command whose output is its result fails when that output
    is lost."""

    def setUp(self):
        super().setUp()
        self.app = self.path("demo.qvb")
        sample_app().write(self.app)
        self.floppy = mkfs(self.path("fl.img"), 1440)
        self.disk = self.partitioned("disk.img", "2048,,6\n")
        # A disk that boots partition 1 already: its MBR must never change.
        self.booting_disk = self.partitioned("booting.img", "2048,,6,*\n")
        with open(BOOT_MBR, "rb") as f:
            harness.poke(self.booting_disk, 0, f.read())
        self.pristine = {path: harness.read(path) for path in (self.floppy, self.disk, self.booting_disk)}

    def partitioned(self, name, script):
        disk = self.path(name)
        with open(disk, "wb") as f:
            f.truncate(20 * 1024 * 1024)
        subprocess.run(["sfdisk", "-q", disk], input=script.encode(), check=True, capture_output=True)
        harness.sh(f"mkfs.fat -F 16 -i 12345678 --offset 2048 -h 2048 '{disk}' {(20 * 2048 - 2048) // 2}")
        return disk

    def run_with(self, streams, args):
        """Runs the program with its standard streams set up as streams says:
        a shell redirection ("closed stdout" is ">&-"), or "broken pipe" for
        a stdout whose reader is gone before the program starts (its read
        end closed here, so that every write meets no reader). Returns
        (stderr, exit status); stderr is "" where it was not a pipe."""
        command = [harness.PROGRAM] + list(args)
        if streams == "broken pipe":
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                # Popen gives the child the default action of SIGPIPE.
                p = subprocess.run(command, stdout=write_end, stderr=subprocess.PIPE, env=harness.ENV, timeout=120)
            finally:
                os.close(write_end)
        else:
            p = subprocess.run(["sh", "-c", 'exec "$@" ' + streams, "sh"] + command, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=harness.ENV, timeout=120)
        return p.stderr.decode("latin-1"), p.returncode

    def targets(self):
        # target, options, the volume's image and offset, the sectors that
        # stay as they were on failure, those that stay even on success
        volume = 2048 * 512
        return [
            (self.floppy, [], (self.floppy, None), [(self.floppy, 0)], []),
            (self.disk + "@1", ["--mbr"], (self.disk, volume), [(self.disk, 0), (self.disk, volume)], []),
            (self.booting_disk + "@1", [], (self.booting_disk, volume),
             [(self.booting_disk, 0), (self.booting_disk, volume)], [(self.booting_disk, 0)]),
        ]

    def assert_unchanged(self, sectors):
        for path, offset in sectors:
            self.assertEqual(harness.read(path, offset, 512), self.pristine[path][offset:offset + 512],
                             f"{path} at byte {offset}")

    def test_installs_with_the_streams_they_are_handed(self):
        cases = [
            # streams, the application's path (a missing one fails after the target is open), exit status
            (">&-", self.app, 0),
            ("2>&-", self.app, 0),
            ("<&-", self.app, 0),
            (">&- 2>&- <&-", self.app, 0),
            ("broken pipe", self.app, 0),
            (">/dev/full", self.app, 0),
            (">&-", self.path("missing.qvb"), 1),
            ("2>&-", self.path("missing.qvb"), 1),
            ("2>/dev/full", self.path("missing.qvb"), 1),
        ]
        for streams, app, status in cases:
            for target, options, (image, offset), kept_on_failure, kept in self.targets():
                with self.subTest(streams=streams, target=target, fails=status != 0):
                    for path, data in self.pristine.items():
                        with open(path, "wb") as f:
                            f.write(data)
                    err, code = self.run_with(streams, ["-y", *options, app, target])
                    self.assertEqual(code, status, err)
                    self.assert_unchanged(kept_on_failure if status else kept)
                    if status:
                        continue
                    out, err, code = run(["--info", target])
                    self.assertEqual((err, code), ("", 0), out)
                    self.assertTrue(*harness.fsck_clean(image, offset))

    def test_lost_results_fail_with_the_write_error(self):
        out, err, code = run([self.app, self.floppy])
        self.assertEqual((err, code), ("", 0), out)
        for args in (["--info", self.floppy], ["--info", "--json", self.floppy],
                     ["--dry-run", self.app, self.floppy], ["--help"], ["--version"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_with(">/dev/full", args),
                                 ("vorlaken: write error: No space left on device\n", 1))
                # The same command with somewhere to write: status 0.
                self.assertEqual(self.run_with(">/dev/null", args), ("", 0))


def screen_lines(data):
    """The lines a terminal shows for data: carriage return, erase to the
    end of the line (ESC [ K) and line feed are followed; stdout and stderr
    share the terminal, as on a person's screen."""
    lines, line, col = [], [], 0
    text = data.decode("latin-1").replace("\r\n", "\n")
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        if c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        elif c == "\r":
            col = 0
        else:
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
        i += 1
    if line:
        lines.append("".join(line))
    return lines


class ProgressOnATerminal(TempDirTest):
    """A large application on a terminal: the bar on a line of its own, no
    dots beside it, and an interruption on a new line saying what the drive
    boots."""

    BAR = r"^\[#{30}\] 16\.0 of 16\.0 MiB(, [0-9.]+ MiB/s)?$"

    def setUp(self):
        super().setUp()
        self.app = self.path("big.qvb")
        sample_app(section_bytes=16 << 20).write(self.app)
        self.img = mkfs(self.path("vol.img"), 32 * 1024, "-F 16")

    def start(self, target=None):
        """The program on a pty that is its stdin, stdout and stderr."""
        master, slave = pty.openpty()
        p = subprocess.Popen([harness.PROGRAM, self.app, target or self.img], stdin=slave, stdout=slave,
                             stderr=slave, env=harness.ENV, start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        return p, master

    def read_until(self, master, data, stop, timeout=60):
        """Reads the pty into data until stop(data) or its end."""
        end = time.monotonic() + timeout
        while not stop(data) and time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program has ended and closed its side
                break
            if not chunk:
                break
            data += chunk
        return data

    def test_bar_has_a_line_of_its_own(self):
        p, master = self.start()
        data = self.read_until(master, b"", lambda d: False)
        self.assertEqual(p.wait(timeout=60), 0, data)
        lines = screen_lines(data)
        at = lines.index("writing application to disk")
        self.assertRegex(lines[at + 1], self.BAR)
        self.assertEqual(lines[at + 2:], ["checking disk integrity...", lines[at + 3], "writing boot sector..."])
        self.assertRegex(lines[at + 3], r"^boot image file starts at physical sector \d+$")

    def test_interruption_starts_a_new_line_and_says_what_the_drive_boots(self):
        why = fusedisk.why_not()
        if why:
            self.skipTest(why)
        before = harness.read(self.img, 0, 512)
        # The volume is served through FUSE, which holds the copy's first
        # write of application data past 8 MiB: the interruption lands
        # there, inside the copy, however fast or slow the machine is.
        with fusedisk.FuseDisk(self.img, self.dir, gate_after=8 << 20) as disk:
            p, master = self.start(disk.path)
            # The pty is drained all along, so that no write of the bar
            # waits for the test.
            screen = []
            reader = threading.Thread(target=lambda: screen.append(self.read_until(master, b"", lambda d: False)))
            reader.start()
            disk.wait("held")
            p.send_signal(signal.SIGINT)
            disk.open_gate()
            status = p.wait(timeout=60)
            reader.join()
            data = screen[0]
            self.assertEqual(status, 128 + signal.SIGINT, data)
        lines = screen_lines(data)
        self.assertEqual(lines[-2:], ["vorlaken: interrupted before the boot sector was written",
                                      f"vorlaken: {disk.path} still boots what it booted before; "
                                      "of this run only BOOTSECT.QVT is left on it, the copy of its own boot "
                                      "sector, which stays"])
        self.assertRegex(lines[-3], r"^\[#*\.+\] [0-9.]+ of 16\.0 MiB")
        self.assertEqual(lines[-4], "writing application to disk")
        self.assertEqual(harness.read(self.img, 0, 512), before)

    def test_quiet_draws_no_bar(self):
        master, slave = pty.openpty()
        p = subprocess.run([harness.PROGRAM, "--quiet", self.app, self.img], stdin=slave, stdout=slave,
                           stderr=slave, env=harness.ENV, timeout=60)
        os.close(slave)
        data = self.read_until(master, b"", lambda d: False, timeout=5)
        os.close(master)
        self.assertEqual((p.returncode, data), (0, b""))


if __name__ == "__main__":
    unittest.main()
