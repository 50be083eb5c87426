#!/usr/bin/python3
"""Presents a FAT image as a directory on a FUSE mount, for Wine's drive Q:
whose raw volume Q:: is the same image. Every operation goes to the image
through mtools, a FAT implementation that is not this program's:

    fat_drive.py IMAGE MOUNTPOINT --control DIR [--offset BYTES]

- A file's data lives in a host file of DIR while it is open, and reaches
  the image (mcopy -o) when Wine flushes, syncs or closes it: a program that
  closed a file then finds its clusters when it reads the FAT raw.
- The DOS attributes Wine keeps in the extended attribute user.DOSATTRIB
  (hidden and system; Wine reports the archive bit without keeping it) and
  the read-only bit (the write permission bits) are mattrib's flags.
- A file grows as on a FAT driver that allocates at write time: a write
  beyond the room the volume has fails with ENOSPC when it is made, and a
  file written in one go lands in the first free run that holds it whole
  (mtools alone fills the first free clusters), by way of a plug file over
  the shorter runs before it for the one mcopy. A full volume or root
  directory is ENOSPC.
- statfs reports the volume's own free space, as mdir counts it.
- --offset: a volume inside a disk image (mtools' IMAGE@@OFFSET).
- Names are the volume's 8.3 names, looked up without regard to case; a new
  name is written in upper case, so the volume gets no long name entries.

Anything it cannot map (a name that is no 8.3 name, an extended attribute
other than user.DOSATTRIB, an owner change, a time change, an mtools command
that fails) is refused with EIO and written to standard error, and counted:
on unmount DIR/refused holds the count, so a test sees it.

DIR/events gets "ready\\n" once the file system is mounted. Runs under
Debian's /usr/bin/python3 (python3-fusepy installs the module `fusepy`).
Ends when the mount point is unmounted.
"""
import argparse
import errno
import os
import re
import stat
import struct
import subprocess
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
DOSATTRIB = "user.DOSATTRIB"
# Windows' attribute bits and mattrib's flags for them. Wine keeps the
# hidden and system bits in user.DOSATTRIB and reports the archive bit of
# every file without keeping it: a value without it leaves it as it is.
HIDDEN, SYSTEM, ARCHIVE = 0x02, 0x04, 0x20
FLAGS = ((HIDDEN, "h"), (SYSTEM, "s"))
SHORT = re.compile(r"^[A-Z0-9$%'\-_@~`!(){}^#&]{1,8}(\.[A-Z0-9$%'\-_@~`!(){}^#&]{1,3})?$")
# The file that takes the free clusters a file must not land in, for as
# long as one mcopy runs.
PLUG = "PLUG$$$$.$$$"
ENTRY = re.compile(r"^(\S{1,8}) +(\S{0,3}) +(<DIR>|\d+) +(\d{4})-(\d\d)-(\d\d) +(\d\d?):(\d\d)")


class Refused(Exception):
    pass


class Open:
    """A file open through Wine: its data in a host file of the control
    directory, shared by every handle of the same name."""

    def __init__(self, host):
        self.host = host
        self.fd = os.open(host, os.O_RDWR | os.O_CREAT, 0o600)
        self.handles = 0
        self.dirty = False
        self.gone = False
        self.room = None  # bytes the file may have on the volume, once asked


class FatDrive(Operations):
    def __init__(self, args):
        self.image = args.image
        self.offset = args.offset
        self.target = args.image + ("@@%d" % args.offset if args.offset else "")
        self.control = args.control
        self.guard = threading.RLock()
        self.open_files = {}  # upper-case path -> Open
        self.handles = {}  # fh -> upper-case path
        self.next_fh = 1
        self.refused = 0
        self.listings = {}  # directory -> (image stamp, entries)
        info = self.mtools("minfo", "::").decode("latin-1")
        self.cluster = int(re.search(r"cluster size: (\d+) sectors", info).group(1)) * 512
        sectors = int(re.search(r"small size: (\d+) sectors", info).group(1))
        if sectors == 0:
            sectors = int(re.search(r"big size: (\d+) sectors", info).group(1))
        self.clusters = sectors * 512 // self.cluster

    # -- mtools ---------------------------------------------------------------
    def mtools(self, command, *args, check=True):
        if command not in ("mdir", "minfo", "mattrib") or any(a[:1] in "+-" for a in args):
            # The image's time stamp moves in steps coarser than two
            # commands can follow each other: a change of ours drops what
            # was listed.
            self.listings.clear()
        p = subprocess.run([command, "-i", self.target] + list(args), capture_output=True, env=ENV,
                           stdin=subprocess.DEVNULL)
        if check and p.returncode != 0:
            raise Refused("%s %s: %s" % (command, " ".join(args), (p.stderr or p.stdout).decode("latin-1").strip()))
        return p.stdout

    def refuse(self, what):
        self.refused += 1
        sys.stderr.write("fat_drive: refused: %s\n" % what)
        sys.stderr.flush()
        raise FuseOSError(errno.EIO)

    def refuse_unless_full(self, e):
        """A volume without a free cluster or root directory entry is what
        a FAT driver reports as a full disk."""
        if "Disk full" in str(e) or "No directory slots" in str(e):
            raise FuseOSError(errno.ENOSPC)
        self.refuse(str(e))

    def stamp(self):
        st = os.stat(self.image)
        return st.st_mtime_ns, st.st_size

    def listing(self, directory):
        """{NAME: (is directory, size, mtime, attributes)} of a directory,
        or None when it is none."""
        stamp = self.stamp()
        cached = self.listings.get(directory)
        if cached and cached[0] == stamp:
            return cached[1]
        p = subprocess.run(["mdir", "-a", "-i", self.target, "::" + directory], capture_output=True, env=ENV)
        if p.returncode != 0:
            return None
        entries = {}
        for line in p.stdout.decode("latin-1").splitlines():
            m = ENTRY.match(line)
            if not m or m.group(1) in (".", ".."):
                continue
            name = m.group(1).upper() + ("." + m.group(2).upper() if m.group(2) else "")
            when = time.mktime((int(m.group(4)), int(m.group(5)), int(m.group(6)), int(m.group(7)),
                                int(m.group(8)), 0, 0, 0, -1))
            is_dir = m.group(3) == "<DIR>"
            entries[name] = [is_dir, 0 if is_dir else int(m.group(3)), when, 0]
        if entries:
            pattern = "::" + directory.rstrip("/") + "/*"
            for line in self.mtools("mattrib", pattern, check=False).decode("latin-1").splitlines():
                flags, _, path = line.partition("::")
                name = path.rsplit("/", 1)[-1].upper()
                if name in entries:
                    bits = 0
                    for letter, bit in (("A", 0x20), ("S", 0x04), ("H", 0x02), ("R", 0x01)):
                        if letter in flags:
                            bits |= bit
                    entries[name][3] = bits
        self.listings[directory] = (stamp, entries)
        return entries

    def split(self, path):
        directory, _, name = path.upper().rpartition("/")
        return directory or "/", name

    def entry(self, path):
        directory, name = self.split(path)
        entries = self.listing(directory)
        if entries is None or name not in entries:
            raise FuseOSError(errno.ENOENT)
        return entries[name]

    def new_name(self, path):
        name = self.split(path)[1]
        if not SHORT.match(name) or name.count(".") > 1:
            self.refuse("%s is no 8.3 name" % path)
        return path.upper()

    # -- looking ----------------------------------------------------------------
    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        with self.guard:
            is_dir, size, when, attributes = self.entry(path)
            held = self.open_files.get(path.upper())
            if held:
                size = os.fstat(held.fd).st_size
        if is_dir:
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_mtime=when, st_ctime=when, st_atime=when)
        mode = 0o444 if attributes & 0x01 else 0o644
        return dict(st_mode=stat.S_IFREG | mode, st_nlink=1, st_size=size, st_mtime=when, st_ctime=when,
                    st_atime=when, st_blocks=(size + 511) // 512)

    def readdir(self, path, fh):
        with self.guard:
            entries = self.listing(path.upper() if path != "/" else "/")
        if entries is None:
            raise FuseOSError(errno.ENOTDIR)
        return [".", ".."] + sorted(entries)

    def statfs(self, path):
        with self.guard:
            out = self.mtools("mdir", "-a", "::").decode("latin-1")
        free = int(re.search(r"([\d ]+) bytes free", out).group(1).replace(" ", ""))
        return dict(f_bsize=self.cluster, f_frsize=self.cluster, f_blocks=self.clusters,
                    f_bfree=free // self.cluster, f_bavail=free // self.cluster, f_namemax=12)

    # -- attributes ---------------------------------------------------------------
    def getxattr(self, path, name, position=0):
        if name != DOSATTRIB:
            raise FuseOSError(errno.ENODATA)
        with self.guard:
            attributes = self.entry(path)[3] & (HIDDEN | SYSTEM)
        return ("0x%x" % attributes).encode()

    def listxattr(self, path):
        self.getattr(path)
        return [DOSATTRIB]

    def setxattr(self, path, name, value, options, position=0):
        if name != DOSATTRIB:
            self.refuse("extended attribute %s of %s" % (name, path))
        try:
            attributes = int(value.rstrip(b"\0").decode(), 16)
        except ValueError:
            self.refuse("%s of %s is %r" % (name, path, value))
        self.attrib(path, [("+" if attributes & bit else "-") + f for bit, f in FLAGS] +
                    (["+a"] if attributes & ARCHIVE else []))
        return 0

    def removexattr(self, path, name):
        if name != DOSATTRIB:
            self.refuse("extended attribute %s of %s" % (name, path))
        self.attrib(path, ["-" + f for _, f in FLAGS])
        return 0

    def chmod(self, path, mode):
        self.attrib(path, ["-r" if mode & 0o222 else "+r"])
        return 0

    def attrib(self, path, flags):
        with self.guard:
            self.entry(path)
            self.commit(path.upper())
            try:
                self.mtools("mattrib", *flags, "::" + path.upper())
            except Refused as e:
                self.refuse(str(e))

    def chown(self, path, uid, gid):
        if uid in (-1, 0, 0xFFFFFFFF) and gid in (-1, 0, 0xFFFFFFFF):
            return 0
        self.refuse("owner change of %s" % path)

    def utimens(self, path, times=None):
        self.refuse("time change of %s" % path)

    # -- files ----------------------------------------------------------------------
    def handle(self, key):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = key
        self.open_files[key].handles += 1
        return fh

    def hold(self, key, fetch):
        held = self.open_files.get(key)
        if held is None:
            host = os.path.join(self.control, "file%d" % self.next_fh)
            if os.path.exists(host):
                os.unlink(host)
            if fetch:
                self.mtools("mcopy", "-n", "::" + key, host)
            held = self.open_files[key] = Open(host)
        return held

    def create(self, path, mode, fi=None):
        with self.guard:
            key = self.new_name(path)
            directory, name = self.split(path)
            entries = self.listing(directory)
            if entries is None:
                raise FuseOSError(errno.ENOENT)
            if name in entries:
                raise FuseOSError(errno.EEXIST)
            held = self.hold(key, False)
            try:
                self.mtools("mcopy", held.host, "::" + key)
            except Refused as e:
                del self.open_files[key]
                self.refuse_unless_full(e)
            return self.handle(key)

    def open(self, path, flags):
        with self.guard:
            is_dir = self.entry(path)[0]
            if is_dir:
                raise FuseOSError(errno.EISDIR)
            key = path.upper()
            try:
                held = self.hold(key, not flags & os.O_TRUNC)
            except Refused as e:
                self.refuse(str(e))
            if flags & os.O_TRUNC:
                os.ftruncate(held.fd, 0)
                held.dirty = True
            return self.handle(key)

    def read(self, path, size, offset, fh):
        with self.guard:
            return os.pread(self.open_files[self.handles[fh]].fd, size, offset)

    def write(self, path, data, offset, fh):
        with self.guard:
            key = self.handles[fh]
            held = self.open_files[key]
            self.make_room(key, held, offset + len(data))
            held.dirty = True
            return os.pwrite(held.fd, data, offset)

    def make_room(self, key, held, size):
        """Refuses with ENOSPC a file larger than the volume can hold, when
        the program writes it (as a FAT driver allocates), not when its data
        reaches the image."""
        if size <= os.fstat(held.fd).st_size:
            return
        if held.room is None:
            fat = self.fat()
            first = self.first_cluster(key)
            chain, c = 0, first
            while 2 <= c < len(fat) and chain < len(fat):
                chain += 1
                c = fat[c]
            held.room = (fat[2:].count(0) + chain) * self.cluster
        if size > held.room:
            raise FuseOSError(errno.ENOSPC)

    def truncate(self, path, length, fh=None):
        with self.guard:
            key = path.upper()
            if fh is None and key not in self.open_files:
                held = self.hold(key, True)
                os.ftruncate(held.fd, length)
                held.dirty = True
                self.commit(key)
                os.close(held.fd)
                os.unlink(held.host)
                del self.open_files[key]
                return 0
            held = self.open_files[key]
            self.make_room(key, held, length)
            os.ftruncate(held.fd, length)
            held.dirty = True
            return 0

    def commit(self, key):
        """The data of an open file into the image, keeping its attributes."""
        held = self.open_files.get(key)
        if held is None or not held.dirty or held.gone:
            return
        attributes = self.entry(key)[3]
        plug = self.plug_for(key, os.fstat(held.fd).st_size)
        try:
            if plug:
                with open(os.path.join(self.control, "plug"), "wb") as f:
                    f.truncate(plug * self.cluster)
                self.mtools("mcopy", "-o", os.path.join(self.control, "plug"), "::" + PLUG)
            self.mtools("mcopy", "-o", held.host, "::" + key)
            if plug:
                self.mtools("mdel", "::" + PLUG)
            if attributes & ~ARCHIVE:
                self.mtools("mattrib", *["+" + f for bit, f in FLAGS + ((0x01, "r"),) if attributes & bit],
                            "::" + key)
        except Refused as e:
            self.refuse_unless_full(e)
        held.dirty = False
        held.room = None

    # -- where a file's clusters go ------------------------------------------------
    def fat(self):
        """The cluster entries of the first FAT, read from the image."""
        with open(self.image, "rb") as f:
            f.seek(self.offset)
            boot = f.read(512)
            per_cluster, reserved, fats, root_entries, total16 = struct.unpack_from("<BHBHH", boot, 13)
            fat_sectors = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
            total = total16 or struct.unpack_from("<I", boot, 32)[0]
            f.seek(self.offset + reserved * 512)
            table = f.read(fat_sectors * 512)
        data = total - reserved - fats * fat_sectors - (root_entries * 32 + 511) // 512
        count = data // per_cluster + 2
        if count < 4085 + 2:
            return [(struct.unpack_from("<H", table, n * 3 // 2)[0] >> (4 * (n & 1))) & 0xFFF for n in range(count)]
        if count < 65525 + 2:
            return list(struct.unpack_from("<%dH" % count, table))
        return [e & 0x0FFFFFFF for e in struct.unpack_from("<%dI" % count, table)]

    def plug_for(self, key, size):
        """How many free clusters a plug file must take before mcopy places
        a file of `size` bytes, so that it lands as Windows' FAT driver
        puts a file extended in one go: in the first free run that holds it
        whole. A file that already has clusters keeps its first one, as that
        driver never moves them; where its run cannot grow, mcopy places it
        as it does (first fit). 0: no plug."""
        need = -(-size // self.cluster)
        if need <= 1:
            return 0
        fat = self.fat()
        data_clusters = len(fat)
        first = self.first_cluster(key)
        chain = set()
        c = first
        while 2 <= c < data_clusters and c not in chain:
            chain.add(c)
            c = fat[c]
        free = [fat[n] == 0 or n in chain for n in range(data_clusters)]
        start = None
        if first >= 2:
            if all(first + i < data_clusters and free[first + i] for i in range(need)):
                start = first
        else:
            run = 0
            for n in range(2, data_clusters):
                run = run + 1 if free[n] else 0
                if run == need:
                    start = n - need + 1
                    break
        if start is None:
            return 0
        return sum(1 for n in range(2, start) if free[n] and n not in chain)

    def first_cluster(self, key):
        """The first cluster of a file on the volume (0: none), as mshowfat says."""
        out = self.mtools("mshowfat", "::" + key, check=False).decode("latin-1")
        m = re.search(r"<(\d+)", out)
        return int(m.group(1)) if m else 0

    def flush(self, path, fh):
        with self.guard:
            self.commit(self.handles[fh])
        return 0

    def fsync(self, path, datasync, fh):
        return self.flush(path, fh)

    def release(self, path, fh):
        with self.guard:
            key = self.handles.pop(fh)
            self.commit(key)
            held = self.open_files[key]
            held.handles -= 1
            if held.handles == 0:
                os.close(held.fd)
                os.unlink(held.host)
                del self.open_files[key]
        return 0

    # -- names ------------------------------------------------------------------------
    def unlink(self, path):
        with self.guard:
            attributes = self.entry(path)[3]
            if attributes & 0x01:
                raise FuseOSError(errno.EACCES)
            try:
                self.mtools("mdel", "::" + path.upper())
            except Refused as e:
                self.refuse(str(e))
            held = self.open_files.pop(path.upper(), None)
            if held:
                # Still open (its release comes late): nothing more of it
                # reaches the volume, and a new file may take the name.
                held.gone = True
                self.rekey(path.upper(), "\0gone %d" % held.fd, held)
        return 0

    def rename(self, old, new):
        with self.guard:
            self.entry(old)
            key = self.new_name(new)
            if self.split(old)[0] != self.split(new)[0]:
                self.refuse("move of %s to another directory (%s)" % (old, new))
            self.commit(old.upper())
            try:
                self.entry(new)
                exists = True
            except FuseOSError:
                exists = False
            try:
                if exists:
                    self.mtools("mdel", "::" + key)
                self.mtools("mren", "::" + old.upper(), "::" + key.rsplit("/", 1)[-1])
            except Refused as e:
                self.refuse(str(e))
            # The kernel tells a close after the program goes on (release
            # comes late): handles still open follow the file to its name.
            held = self.open_files.pop(old.upper(), None)
            if held:
                self.rekey(old.upper(), key, held)
        return 0

    def rekey(self, old, new, held):
        self.open_files[new] = held
        for fh, name in self.handles.items():
            if name == old:
                self.handles[fh] = new

    def mkdir(self, path, mode):
        with self.guard:
            key = self.new_name(path)
            try:
                self.mtools("mmd", "::" + key)
            except Refused as e:
                self.refuse(str(e))
        return 0

    def rmdir(self, path):
        with self.guard:
            try:
                self.mtools("mrd", "::" + path.upper())
            except Refused as e:
                self.refuse(str(e))
        return 0

    def symlink(self, target, source):
        self.refuse("symbolic link %s" % target)

    def link(self, target, source):
        self.refuse("hard link %s" % target)

    def mknod(self, path, mode, dev):
        self.refuse("special file %s" % path)

    # -- life -------------------------------------------------------------------------
    def init(self, path):
        self.events = open(os.path.join(self.control, "events"), "w")
        self.events.write("ready\n")
        self.events.flush()

    def destroy(self, path):
        with open(os.path.join(self.control, "refused"), "w") as f:
            f.write("%d\n" % self.refused)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("mountpoint")
    ap.add_argument("--control", required=True)
    ap.add_argument("--offset", type=int, default=0)
    args = ap.parse_args()
    FUSE(FatDrive(args), args.mountpoint, foreground=True, nothreads=True, direct_io=True, attr_timeout=0,
         entry_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    sys.exit(main())
