// The lower bound of an install, for the benchmarks: writes a list of
// sector ranges, each once and in one transfer, into an image, with a
// given number of fsync barriers spread evenly over them (the last one
// after the last range).
//
//   vorlaken_replay PLAN IMAGE BARRIERS
//
// PLAN holds records of "<u64 byte offset> <u64 length>" in little-endian
// binary followed by the length's bytes; it is mapped, not read. Prints the
// seconds from the first write to the end of the last barrier, the figure
// the benchmark takes: the bound counts nothing but writes and barriers.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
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
    if (plan < 0 || fstat(plan, &st) != 0 || st.st_size == 0) fail(argv[1]);
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, plan, 0);
    if (map == MAP_FAILED) fail("mmap");
    const uint8_t* bytes = static_cast<const uint8_t*>(map);
    size_t size = size_t(st.st_size);

    struct Range {
        uint64_t offset, length;
        const uint8_t* bytes;
    };
    std::vector<Range> ranges;
    uint64_t total = 0;
    for (size_t at = 0; at + 16 <= size;) {
        Range r = {le64(bytes + at), le64(bytes + at + 8), bytes + at + 16};
        if (r.length > size - at - 16) {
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
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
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
    clock_gettime(CLOCK_MONOTONIC, &end);
    close(fd);
    printf("%.6f\n", double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9);
    return 0;
}
