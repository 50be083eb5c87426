// The lower bound of an install, for the benchmarks: writes a list of
// sector ranges, each once and in one transfer, into an image, with a
// given number of fsync barriers spread evenly over them (the last one
// after the last range).
//
//   vorlaken_replay PLAN IMAGE BARRIERS
//
// PLAN holds records of "<u64 byte offset> <u64 length>" in little-endian
// binary followed by the length's bytes; it is read whole before the first
// write, so that only the writes and barriers are timed with the run.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void fail(const char* what) {
    perror(what);
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PLAN IMAGE BARRIERS\n", argv[0]);
        return 2;
    }
    int plan = open(argv[1], O_RDONLY);
    struct stat st;
    if (plan < 0 || fstat(plan, &st) != 0) fail(argv[1]);
    std::vector<uint8_t> data(size_t(st.st_size));
    size_t have = 0;
    while (have < data.size()) {
        ssize_t n = read(plan, data.data() + have, data.size() - have);
        if (n <= 0) fail(argv[1]);
        have += size_t(n);
    }
    close(plan);

    struct Range {
        uint64_t offset, length;
        const uint8_t* bytes;
    };
    std::vector<Range> ranges;
    uint64_t total = 0;
    for (size_t at = 0; at + 16 <= data.size();) {
        Range r = {le64(&data[at]), le64(&data[at + 8]), &data[at + 16]};
        if (r.length > data.size() - at - 16) {
            fprintf(stderr, "%s: record at %zu runs past the end\n", argv[1], at);
            return 1;
        }
        ranges.push_back(r);
        total += r.length;
        at += 16 + r.length;
    }
    long barriers = strtol(argv[3], nullptr, 10);
    if (barriers < 1) barriers = 1;

    int fd = open(argv[2], O_RDWR);
    if (fd < 0) fail(argv[2]);
    // A barrier each time another 1/barriers of the bytes is out.
    uint64_t written = 0;
    long done = 0;
    for (const Range& r : ranges) {
        uint64_t put = 0;
        while (put < r.length) {
            ssize_t n = pwrite(fd, r.bytes + put, size_t(r.length - put), off_t(r.offset + put));
            if (n <= 0) fail("pwrite");
            put += uint64_t(n);
        }
        written += r.length;
        while (done + 1 < barriers && written * uint64_t(barriers) >= total * uint64_t(done + 1)) {
            if (fsync(fd) != 0) fail("fsync");
            ++done;
        }
    }
    for (; done < barriers; ++done)
        if (fsync(fd) != 0) fail("fsync");
    close(fd);
    return 0;
}
