#!/usr/bin/python3
"""Serves one disk image as a single file on a FUSE mount, for tests that
need a disk which does something at a known point.

    fuse_disk.py BACKING MOUNTPOINT [--name NAME] [--size BYTES]
                 [--offset BYTES] [--keep BYTES --mode drop|wrap]
                 [--gate-after BYTES] [--hold-write N] --control DIR

The file MOUNTPOINT/NAME has --size bytes (the backing file's size by
default) and reaches BACKING with direct_io, so no page cache of the kernel
answers for it: every read and write of the program under test comes here.
--offset makes it the part of BACKING from that byte on (a partition of a
disk image, as a volume device shows it).

--keep and --mode make a disk that claims more than it keeps, as counterfeit
cards do: past --keep bytes, "drop" loses writes and reads FFh, "wrap" maps
every offset to offset mod --keep.

--gate-after holds the first write that puts a non-zero byte at or beyond
that offset, --hold-write the Nth write request (counting from 1): the daemon
writes "held\\n" to DIR/events and waits for a line on DIR/gate before it
lets the write (and every later one) through. A test can so stop the program
at a known point, without a sleep. On unmount, DIR/writes gets the number of
write requests served, for a test that spreads its stops over a whole run.

DIR/events also gets "ready\\n" once the file system is mounted; it stays
open for the daemon's life. Runs under
Debian's /usr/bin/python3, whose python3-fusepy installs the module
`fusepy`. Ends when the mount point is unmounted.
"""
import argparse
import errno
import os
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class Disk(Operations):
    def __init__(self, args):
        self.fd = os.open(args.backing, os.O_RDWR)
        self.name = "/" + args.name
        self.base = args.offset
        self.size = args.size if args.size is not None else os.fstat(self.fd).st_size - self.base
        self.keep = args.keep
        self.mode = args.mode
        self.gate_after = args.gate_after
        self.hold_write = args.hold_write
        self.writes = 0
        self.control = args.control
        self.guard = threading.Lock()

    def tell(self, line):
        self.events.write(line + "\n")
        self.events.flush()

    def init(self, path):
        # Opened once and kept: each event is a line of one stream, which the
        # test reads as it comes (a FIFO opened anew per event could meet the
        # last writer's close and read an end instead of the line).
        self.events = open(os.path.join(self.control, "events"), "w")
        self.tell("ready")

    def destroy(self, path):
        with open(os.path.join(self.control, "writes"), "w") as f:
            f.write("%d\n" % self.writes)

    def hold(self):
        self.tell("held")
        with open(os.path.join(self.control, "gate")) as gate:
            gate.readline()

    # -- the one file ------------------------------------------------------
    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path != self.name:
            raise FuseOSError(errno.ENOENT)
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=self.size)

    def readdir(self, path, fh):
        return [".", "..", self.name[1:]]

    def open(self, path, flags):
        if path != self.name:
            raise FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        raise FuseOSError(errno.EPERM)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(self.fd)
        return 0

    def release(self, path, fh):
        return 0

    # -- where each byte goes ----------------------------------------------
    def pieces(self, offset, length):
        """(backing offset or None for lost, start in buffer, length)."""
        end = min(offset + length, self.size)
        at = offset
        while at < end:
            if self.keep is None or at < self.keep:
                stop = end if self.keep is None else min(end, self.keep)
                yield at, at - offset, stop - at
            elif self.mode == "drop":
                yield None, at - offset, end - at
                stop = end
            else:  # wrap
                inner = at % self.keep
                stop = min(end, at + (self.keep - inner))
                yield inner, at - offset, stop - at
            at = stop

    def read(self, path, size, offset, fh):
        out = bytearray(b"\xff" * max(0, min(size, self.size - offset)))
        for where, start, count in self.pieces(offset, size):
            if where is not None:
                data = os.pread(self.fd, count, self.base + where)
                out[start:start + len(data)] = data
        return bytes(out)

    def write(self, path, data, offset, fh):
        with self.guard:
            self.writes += 1
            number = self.writes
        if number == self.hold_write:
            self.hold()
        if self.gate_after is not None and offset + len(data) > self.gate_after:
            skip = max(0, self.gate_after - offset)
            if any(data[skip:]):
                self.gate_after = None
                self.hold()
        with self.guard:
            for where, start, count in self.pieces(offset, len(data)):
                if where is not None:
                    os.pwrite(self.fd, data[start:start + count], self.base + where)
        return len(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backing")
    ap.add_argument("mountpoint")
    ap.add_argument("--name", default="disk.img")
    ap.add_argument("--size", type=int)
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--keep", type=int)
    ap.add_argument("--mode", choices=("drop", "wrap"), default="drop")
    ap.add_argument("--gate-after", type=int)
    ap.add_argument("--hold-write", type=int)
    ap.add_argument("--control", required=True)
    ap.add_argument("--fsname", help="the source the mount table shows (as a FUSE file system over an image names "
                                     "the image)")
    args = ap.parse_args()
    extra = {"fsname": args.fsname} if args.fsname else {}
    FUSE(Disk(args), args.mountpoint, foreground=True, nothreads=False, direct_io=True, big_writes=True,
         max_write=1 << 17, **extra)


if __name__ == "__main__":
    sys.exit(main())
