// The POSIX file services on real FAT images: made by mkfs.fat, filled and
// fragmented with mtools, read back with mtools and the placement check,
// and checked with fsck.fat after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "disk/device_posix.h"
#include "fat/fat.h"
#include "files/fatfs_posix.h"
#include "fat/rootdir.h"

using namespace testing_support;

// The test binary is linked with --wrap around the device's writes: each
// write is recorded, and one that starts inside a chosen window of sectors
// can be made to fail once, as a failing disk would.
extern "C" {
bool __real__Z15posix_dev_writejPKv(uint32_t sector, const void* buf);
bool __real__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf);
bool __real__Z15posix_dev_flushv();
}

namespace {

struct WriteRecord {
    uint32_t sector, count;
};
std::vector<WriteRecord> recorded_writes;
uint32_t fail_from = 1, fail_to = 0;  // [fail_from, fail_to]: empty

bool device_write(uint32_t sector, uint32_t count) {
    recorded_writes.push_back({sector, count});
    if (sector >= fail_from && sector <= fail_to) {
        fail_from = 1;
        fail_to = 0;
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {
bool __wrap__Z15posix_dev_writejPKv(uint32_t sector, const void* buf) {
    return device_write(sector, 1) && __real__Z15posix_dev_writejPKv(sector, buf);
}
bool __wrap__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf) {
    return device_write(sector, count) && __real__Z19posix_dev_write_runjjPKv(sector, count, buf);
}
// A barrier is recorded as a write of no sectors.
bool __wrap__Z15posix_dev_flushv() {
    recorded_writes.push_back({0, 0});
    return __real__Z15posix_dev_flushv();
}
}

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a command and gives its exit status and output (both streams).
int run_status(const std::string& command, std::string* out) {
    FILE* p = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fsck.fat -n finds nothing to report, and all FAT copies are the same.
void expect_clean(const std::string& img) {
    std::string out;
    int status = run_status("fsck.fat -n '" + img + "'", &out);
    EXPECT_EQ(status, 0) << out;
    static const std::regex ok_line(R"(fsck\.fat \S+ \(.*\)|.*: \d+ files, \d+/\d+ clusters|)");
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, ok_line)) << "fsck.fat reports: " << out;
        start = end + 1;
    }
    Bytes boot = peek(img, 0, 512);
    uint32_t reserved = rd16(&boot[14]);
    uint32_t fat_size = rd16(&boot[22]) ? rd16(&boot[22]) : rd32(&boot[36]);
    Bytes first = peek(img, uint64_t(reserved) * 512, fat_size * 512);
    for (uint32_t i = 1; i < boot[16]; ++i)
        EXPECT_TRUE(first == peek(img, uint64_t(reserved + i * fat_size) * 512, fat_size * 512)) << "FAT " << i << " differs";
}

Bytes mtype(const std::string& img, const std::string& name) {
    std::string out = run("mtype -i '" + img + "' '::" + name + "'");
    return Bytes(out.begin(), out.end());
}

std::string mdir(const std::string& img) { return run("mdir -a -i '" + img + "' ::"); }

// The free bytes mdir reports.
uint64_t free_bytes(const std::string& img) {
    std::smatch m;
    std::string out = mdir(img);
    std::string flat = std::regex_replace(out, std::regex(" "), "");
    EXPECT_TRUE(std::regex_search(flat, m, std::regex(R"((\d+)bytesfree)"))) << out;
    return m.empty() ? 0 : std::stoull(m[1]);
}

std::string temp_path(const std::string& name) { return "A:\\" + name; }

// Writes a whole file the way the install does: extend to full size with
// one byte at the end, go back, write the contents in pieces.
bool write_like_install(const std::string& path, const Bytes& data, size_t piece) {
    TFile* f = tfile_open_write(path.c_str());
    if (!f) return false;
    uint8_t zero = 0;
    bool ok = tfile_seek(f, uint32_t(data.size() - 1)) && tfile_write(f, &zero, 1) && tfile_seek(f, 0);
    for (size_t at = 0; ok && at < data.size(); at += piece)
        ok = tfile_write(f, data.data() + at, uint32_t(std::min(piece, data.size() - at)));
    return tfile_close(f) && ok;
}

Bytes read_all(const std::string& path, size_t piece) {
    Bytes out;
    TFile* f = tfile_open_read(path.c_str());
    EXPECT_NE(f, nullptr) << path;
    if (!f) return out;
    Bytes buf(piece);
    for (;;) {
        uint32_t got = tfile_read(f, buf.data(), uint32_t(piece));
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece) break;
    }
    tfile_close(f);
    return out;
}

// First cluster of a root directory entry, read by the placement check's
// own root search.
uint32_t first_cluster_of(const std::string& img, const std::string& name) {
    open_volume(img);
    DirEntry e;
    find_root_entry(&e, temp_path(name).c_str());
    return e.first_cluster_low.get() | (uint32_t(e.first_cluster_high.get()) << 16);
}

void use(const std::string& img) {
    static std::string keep;
    keep = img;
    posix_set_target(keep.c_str(), 0, 0);
}

struct Kind {
    const char* name;
    const char* options;
    unsigned kib;
};
const Kind kinds[] = {
    {"FAT12", "", 1440},                  // 1.44 MB floppy, 1 sector per cluster
    {"FAT16", "-F 16 -s 4", 16384},       // 2 KiB clusters
    {"FAT32", "-F 32 -s 1", 34000},       // 512-byte clusters, 1-sector root clusters
};

class PerKind : public ::testing::TestWithParam<Kind> {
protected:
    std::string img;
    void SetUp() override {
        img = make_image("v.img", GetParam().options, GetParam().kib);
        use(img);
    }
};

}  // namespace

TEST(TempFile, UniqueEmptyFilesNamed000hhhhTmp) {
    std::string img = make_image("t.img", "", 1440);
    use(img);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        char path[32];
        ASSERT_TRUE(tfile_create_temp('B', path, sizeof path));
        EXPECT_TRUE(std::regex_match(path, std::regex(R"(B:\\000[0-9A-F]{4}\.TMP)"))) << path;
        for (auto& n : names) EXPECT_NE(n, path);
        names.push_back(path);
        EXPECT_EQ(mtype(img, std::string(path + 3)).size(), 0u);
    }
    char small[10];
    EXPECT_FALSE(tfile_create_temp('A', small, sizeof small));
    expect_clean(img);
}

TEST_P(PerKind, WritesReadBackByteForByte) {
    // Many clusters; on FAT12 the file passes the entries that straddle FAT
    // sectors (clusters 341, 682, ...).
    Bytes data = pattern(GetParam().kib > 2000 ? 3000000 : 700000, 7);
    ASSERT_TRUE(write_like_install("A:\\BIG.DAT", data, 7777));
    EXPECT_TRUE(mtype(img, "BIG.DAT") == data);
    EXPECT_TRUE(read_all("A:\\big.dat", 5000) == data);
    // The install's placement check sees the file in one run.
    open_volume(img);
    EXPECT_GE(locate_contiguous_file("A:\\BIG.DAT", boot_sector_buffer, uint32_t(data.size())), 2);

    // Appending, a seek past the end (the gap reads as zeros, though the
    // free clusters it lands on hold old data) and overwriting in the middle
    // of an existing file.
    mcopy_in(img, Bytes(20000, 0xAA), "JUNK.BIN");
    run("mdel -i '" + img + "' ::JUNK.BIN");
    TFile* f = tfile_open_write("A:\\SMALL.TXT");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tfile_write(f, "abc", 3));
    EXPECT_TRUE(tfile_seek(f, 5000));
    EXPECT_TRUE(tfile_write(f, "xyz", 3));
    EXPECT_TRUE(tfile_seek(f, 1));
    EXPECT_TRUE(tfile_write(f, "B", 1));
    EXPECT_TRUE(tfile_close(f));
    Bytes expect(5003, 0);
    memcpy(expect.data(), "aBc", 3);
    memcpy(expect.data() + 5000, "xyz", 3);
    EXPECT_TRUE(mtype(img, "SMALL.TXT") == expect);

    // Reading from an offset, and at the end.
    f = tfile_open_read("A:\\SMALL.TXT");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_TRUE(tfile_seek(f, 4999));
    EXPECT_EQ(tfile_read(f, buf, 8), 4u);
    EXPECT_EQ(std::string(buf, 4), std::string("\0xyz", 4));
    EXPECT_EQ(tfile_read(f, buf, 8), 0u);
    EXPECT_TRUE(tfile_close(f));
    expect_clean(img);
}

TEST_P(PerKind, NothingIsCachedBetweenCalls) {
    // mtools changes the volume between two writes to an open file: the
    // second write must see the clusters mtools took.
    TFile* f = tfile_open_write("A:\\GROW.DAT");
    ASSERT_NE(f, nullptr);
    Bytes a = pattern(20000, 1), b = pattern(30000, 2), other = pattern(25000, 3);
    ASSERT_TRUE(tfile_write(f, a.data(), uint32_t(a.size())));
    EXPECT_TRUE(mtype(img, "GROW.DAT") == a) << "written data must be on the volume before close";
    mcopy_in(img, other, "OTHER.DAT");
    ASSERT_TRUE(tfile_write(f, b.data(), uint32_t(b.size())));
    EXPECT_TRUE(tfile_close(f));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_TRUE(mtype(img, "GROW.DAT") == both);
    EXPECT_TRUE(mtype(img, "OTHER.DAT") == other);
    expect_clean(img);
}

TEST_P(PerKind, TruncatingFreesTheOldChain) {
    uint64_t empty = free_bytes(img);
    mcopy_in(img, pattern(50000, 4), "OLD.BIN");
    TFile* f = tfile_open_write("A:\\old.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tfile_close(f));
    EXPECT_EQ(free_bytes(img), empty);
    EXPECT_EQ(mtype(img, "OLD.BIN").size(), 0u);
    expect_clean(img);
    open_volume(img);
    EXPECT_EQ(first_cluster_of(img, "OLD.BIN"), 0u) << "an empty file has no first cluster";

    f = tfile_open_write("A:\\OLD.BIN");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tfile_write(f, "hello", 5));
    EXPECT_TRUE(tfile_close(f));
    EXPECT_EQ(mtype(img, "OLD.BIN"), Bytes({'h', 'e', 'l', 'l', 'o'}));
    expect_clean(img);
}

TEST_P(PerKind, DiskFullWritesWhatFitsAndStaysClean) {
    uint64_t empty = free_bytes(img);
    Bytes data = pattern(size_t(empty) + 100000, 5);
    TFile* f = tfile_open_write("A:\\FULL.DAT");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(tfile_write(f, data.data(), uint32_t(data.size())));
    EXPECT_TRUE(tfile_close(f));
    Bytes got = mtype(img, "FULL.DAT");
    EXPECT_EQ(got.size(), empty);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(free_bytes(img), 0u);
    expect_clean(img);
    // A new file cannot grow, but can be created empty.
    f = tfile_open_write("A:\\MORE.DAT");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(tfile_write(f, "x", 1));
    EXPECT_TRUE(tfile_close(f));
    EXPECT_TRUE(tfile_remove("A:\\FULL.DAT"));
    EXPECT_TRUE(flush_target()) << "frees the removed file's chain";
    EXPECT_EQ(free_bytes(img), empty);
    expect_clean(img);
}

TEST_P(PerKind, LongNamesGetAliasesAndEntries) {
    mcopy_in(img, pattern(1000, 6), "A.BIN");
    mcopy_in(img, pattern(2000, 7), "B.BIN");
    mcopy_in(img, pattern(3000, 8), "C.BIN");
    mcopy_in(img, pattern(4000, 9), "D.BIN");
    mcopy_in(img, pattern(5000, 10), "E.BIN");
    struct Case {
        const char* from;
        const char* to;
        const char* short_name;  // as mdir shows it: base padded to 8, extension
        const char* long_name;   // "" when there are no long-name entries
    } cases[] = {
        {"A.BIN", "LONGAPPNAME.QVA", "LONGAP~1 QVA", "LONGAPPNAME.QVA"},
        {"B.BIN", "LongAppName2.qva", "LONGAP~2 QVA", "LongAppName2.qva"},
        {"C.BIN", "MY.APP.QVA", "MYAPP~1  QVA", "MY.APP.QVA"},
        {"D.BIN", "demo.qva", "DEMO     QVA", "demo.qva"},
        {"E.BIN", "PLAIN.QVA", "PLAIN    QVA", ""},
    };
    for (auto& c : cases) EXPECT_TRUE(tfile_rename(temp_path(c.from).c_str(), temp_path(c.to).c_str())) << c.to;
    std::string dir = mdir(img);
    for (auto& c : cases) {
        std::string line = std::string(c.short_name) + R"( +\d+ \S+ +\S+)" + (c.long_name[0] ? std::string(" +") + c.long_name : " *") + "\n";
        EXPECT_TRUE(std::regex_search(dir, std::regex(line))) << c.to << " in\n" << dir;
        EXPECT_EQ(mtype(img, c.to).size(), 1000u * size_t(&c - cases + 1));
    }
    expect_clean(img);

    // An existing name, short or long, in any case, refuses the rename.
    for (const char* taken : {"longappname.qva", "LONGAP~1.QVA", "my.app.qva", "DEMO.QVA", "Demo.Qva"})
        EXPECT_FALSE(tfile_rename("A:\\PLAIN.QVA", temp_path(taken).c_str())) << taken;
    EXPECT_FALSE(tfile_rename("A:\\NOSUCH.QVA", "A:\\X.QVA"));
    EXPECT_FALSE(tfile_rename("A:\\DEMO.QVA", "A:\\SUB\\X.QVA"));
    EXPECT_EQ(mtype(img, "LONGAPPNAME.QVA").size(), 1000u);
    EXPECT_EQ(mtype(img, "DEMO.QVA").size(), 4000u);

    // Renaming back to a plain name drops the long-name entries.
    EXPECT_TRUE(tfile_rename("A:\\my.app.qva", "A:\\BACK.BIN"));
    dir = mdir(img);
    EXPECT_TRUE(std::regex_search(dir, std::regex(R"(BACK     BIN +3000 \S+ +\S+ *\n)"))) << dir;
    EXPECT_EQ(dir.find("MY.APP"), std::string::npos) << dir;
    expect_clean(img);
}

TEST_P(PerKind, RenameToAShortNameKeepsTheEntryInPlace) {
    // A free slot in front of the file: a renamed entry written there while
    // the old one is deleted by a second write would leave, should the run
    // stop in between, two entries naming one chain.
    mcopy_in(img, pattern(1000, 12), "FIRST.BIN");
    mcopy_in(img, pattern(2000, 13), "0001234.TMP");
    run("mdel -i '" + img + "' ::FIRST.BIN");
    use(img);
    uint32_t before = posix_dev_write_count;
    ASSERT_TRUE(tfile_rename("A:\\0001234.TMP", "A:\\DEMO.QVA"));
    EXPECT_EQ(posix_dev_write_count - before, 1u) << "the directory sector is written once";
    EXPECT_TRUE(mtype(img, "DEMO.QVA") == pattern(2000, 13));
    EXPECT_EQ(mdir(img).find("0001234"), std::string::npos);
    expect_clean(img);
}

TEST_P(PerKind, RemovingALongNamedFileFreesEverything) {
    uint64_t empty = free_bytes(img);
    ASSERT_TRUE(write_like_install("A:\\LONGAPPNAME.QVA", pattern(40000, 11), 4096));
    EXPECT_TRUE(tfile_set_attr("A:\\LONGAPPNAME.QVA", 0x25));
    EXPECT_FALSE(tfile_remove("A:\\LONGAPPNAME.QVA")) << "read-only files stay";
    EXPECT_TRUE(tfile_set_attr("A:\\LONGAPPNAME.QVA", 0));
    EXPECT_TRUE(tfile_remove("A:\\longappname.qva"));
    EXPECT_TRUE(flush_target());
    EXPECT_EQ(free_bytes(img), empty);
    std::string dir = mdir(img);
    EXPECT_EQ(dir.find("LONGAP"), std::string::npos) << dir;
    EXPECT_FALSE(tfile_remove("A:\\LONGAPPNAME.QVA"));
    expect_clean(img);
    // The freed entries are taken again for the next long name.
    ASSERT_TRUE(write_like_install("A:\\ANOTHERLONGNAME.QVA", pattern(1000, 12), 1000));
    EXPECT_TRUE(std::regex_search(mdir(img), std::regex(R"(ANOTHE~1 QVA +1000 .* ANOTHERLONGNAME\.QVA)")));
    expect_clean(img);
}

TEST_P(PerKind, AttributesKeepTheDirectoryBit) {
    run("mmd -i '" + img + "' ::SUB.QVA");
    mcopy_in(img, pattern(10, 13), "F.TXT");
    uint8_t attr = 0;
    EXPECT_TRUE(tfile_set_attr("A:\\SUB.QVA", 0xFF));
    ASSERT_TRUE(tfile_get_attr("A:\\sub.qva", &attr));
    EXPECT_EQ(attr, 0x10 | 0x27);
    EXPECT_TRUE(tfile_set_attr("A:\\F.TXT", 0x25));
    ASSERT_TRUE(tfile_get_attr("A:\\F.TXT", &attr));
    EXPECT_EQ(attr, 0x25);
    std::string out = run("mattrib -i '" + img + "' ::F.TXT");
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^ *A +S +R +::/F\.TXT)"))) << out;
    EXPECT_FALSE(tfile_set_attr("A:\\NONE.TXT", 0));
    EXPECT_EQ(tfile_open_write("A:\\F.TXT"), nullptr) << "a read-only file is not opened for writing";
    EXPECT_EQ(tfile_open_read("A:\\SUB.QVA"), nullptr) << "a directory is no file";
    EXPECT_FALSE(tfile_remove("A:\\SUB.QVA"));
    expect_clean(img);
}

// Writes and seeks on one file, over free clusters that hold old data: what
// no write covered reads as zeros once the file is closed, and a file that
// is extended to its full length and then filled is written once.
TEST_P(PerKind, BytesNoWriteCoveredReadAsZerosAndEachByteIsWrittenOnce) {
    struct Write {
        uint32_t pos, len;
    };
    struct Case {
        const char* what;
        std::vector<Write> writes;  // in order
        Write zero_before_close;    // must read as zeros before the close
        bool filled;                // the writes cover the whole file
    };
    // Each data write carries its own pattern; the one-byte writes at the
    // end stand for the install's extension.
    const Case cases[] = {
        {"extended, then filled in pieces",
         {{39999, 1}, {0, 7777}, {7777, 7777}, {15554, 7777}, {23331, 16669}},
         {0, 0},
         true},
        {"gaps between sections, and the tail",
         {{29999, 1}, {0, 1000}, {3000, 1500}, {9000, 100}},
         {1000, 2000},
         false},
        {"a write far ahead, then one at the start",
         {{19999, 1}, {12000, 1000}, {0, 500}},
         {500, 11500},
         false},
        {"two growths with gaps, no extension", {{0, 100}, {5000, 100}, {9000, 50}}, {100, 4900}, false},
        {"unaligned pieces across sector ends", {{3000, 1}, {1, 2}, {700, 1200}, {1899, 3}}, {0, 1}, false},
    };
    // Old data in the free clusters.
    mcopy_in(img, Bytes(60000, 0xAA), "JUNK.BIN");
    run("mdel -i '" + img + "' ::JUNK.BIN");
    use(img);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFile* f = tfile_open_write("A:\\GAPS.BIN");
        ASSERT_NE(f, nullptr);
        Bytes expect;
        uint32_t before = posix_dev_write_count;
        unsigned seed = 1;
        for (const Write& w : c.writes) {
            Bytes data = w.len == 1 ? Bytes(1, 0) : pattern(w.len, seed++);
            ASSERT_TRUE(tfile_seek(f, w.pos));
            ASSERT_TRUE(tfile_write(f, data.data(), w.len));
            if (expect.size() < w.pos + w.len) expect.resize(w.pos + w.len, 0);
            std::copy(data.begin(), data.end(), expect.begin() + w.pos);
        }
        if (c.zero_before_close.len) {
            Bytes now = mtype(img, "GAPS.BIN");
            ASSERT_GE(now.size(), size_t(c.zero_before_close.pos + c.zero_before_close.len));
            EXPECT_TRUE(std::all_of(now.begin() + c.zero_before_close.pos,
                                    now.begin() + c.zero_before_close.pos + c.zero_before_close.len,
                                    [](uint8_t b) { return b == 0; }))
                << "the bytes a write jumped past are zeroed at once";
        }
        ASSERT_TRUE(tfile_close(f));
        uint32_t written = posix_dev_write_count - before;
        EXPECT_TRUE(mtype(img, "GAPS.BIN") == expect);
        if (c.filled) {
            // 79 data sectors; the rest is the FAT, the entry and FSInfo.
            EXPECT_LE(written, 79u + 40u) << "the file's sectors are written once, not zero-filled first";
        }
        expect_clean(img);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PerKind, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

TEST(Fat12, EntriesAcrossFatSectorsAreWrittenWhole) {
    // On a 1.44 MB floppy the 12-bit entries of clusters 341 and 682 start
    // in the last byte of a FAT sector. Chains that end and start there.
    std::string img = make_image("f12.img", "", 1440);
    use(img);
    uint64_t empty = free_bytes(img);
    Bytes a = pattern(512 * 340, 1);      // clusters 2..341
    Bytes b = pattern(512 * 340, 2);      // 342..681
    Bytes c = pattern(512 * 3, 3);        // 682..684
    ASSERT_TRUE(write_like_install("A:\\A.BIN", a, 10000));
    ASSERT_TRUE(write_like_install("A:\\B.BIN", b, 10000));
    ASSERT_TRUE(write_like_install("A:\\C.BIN", c, 10000));
    EXPECT_EQ(first_cluster_of(img, "C.BIN"), 682u);
    EXPECT_TRUE(mtype(img, "A.BIN") == a);
    EXPECT_TRUE(mtype(img, "C.BIN") == c);
    expect_clean(img);
    use(img);
    EXPECT_TRUE(tfile_remove("A:\\A.BIN"));
    EXPECT_TRUE(tfile_remove("A:\\C.BIN"));
    EXPECT_TRUE(flush_target());
    EXPECT_EQ(free_bytes(img), empty - b.size());
    expect_clean(img);
}

TEST(Allocation, TakesTheFirstRunThatFitsAfterFragmentation) {
    // FAT12 floppy, 512-byte clusters. Holes of 20 and 60 clusters between
    // files, and no free space behind them: a file of 40 clusters fits only
    // into the second hole.
    std::string img = make_image("frag.img", "", 1440);
    use(img);
    mcopy_in(img, pattern(512 * 3, 1), "K1.BIN");
    mcopy_in(img, pattern(512 * 20, 2), "HOLE1.BIN");
    mcopy_in(img, pattern(512 * 3, 3), "K2.BIN");
    mcopy_in(img, pattern(512 * 60, 4), "HOLE2.BIN");
    mcopy_in(img, pattern(512 * 3, 5), "K3.BIN");
    mcopy_in(img, pattern(size_t(free_bytes(img)), 6), "REST.BIN");
    ASSERT_EQ(free_bytes(img), 0u);
    uint32_t hole2 = first_cluster_of(img, "HOLE2.BIN");
    run("mdel -i '" + img + "' ::HOLE1.BIN ::HOLE2.BIN");
    use(img);

    Bytes data = pattern(512 * 40 - 100, 7);
    ASSERT_TRUE(write_like_install("A:\\FITS.BIN", data, 3000));
    EXPECT_EQ(first_cluster_of(img, "FITS.BIN"), hole2);
    EXPECT_EQ(locate_contiguous_file("A:\\FITS.BIN", boot_sector_buffer, uint32_t(data.size())), int32_t(hole2));
    EXPECT_TRUE(mtype(img, "FITS.BIN") == data);
    expect_clean(img);

    // 35 clusters are left in two holes (20 and 20): a file of 30 must be
    // scattered; the placement check then refuses it, yet it reads back.
    use(img);
    Bytes spread = pattern(512 * 30, 8);
    ASSERT_TRUE(write_like_install("A:\\SPREAD.BIN", spread, 512 * 30));
    open_volume(img);
    EXPECT_EQ(locate_contiguous_file("A:\\SPREAD.BIN", boot_sector_buffer, uint32_t(spread.size())), -1);
    EXPECT_TRUE(mtype(img, "SPREAD.BIN") == spread);
    expect_clean(img);
}

TEST(Allocation, AHeadWrittenFirstLandsWhereTheWholeFileFits) {
    // Holes of 20 and 60 clusters, as above. The install writes the first
    // sector of its file before it extends it: told the whole size, the
    // head takes the start of the hole that holds all of it; not told, the
    // first free cluster. Told a size that no hole holds, it takes nothing,
    // as on a full disk: the install goes on with its retry, and nothing
    // scattered is left to free.
    struct Case {
        bool told;
        uint32_t clusters;
    };
    for (Case c : {Case{true, 40}, Case{false, 40}, Case{true, 70}}) {
        bool told = c.told;
        SCOPED_TRACE(std::string(told ? "size told, " : "size not told, ") + std::to_string(c.clusters) + " clusters");
        std::string img = make_image("head.img", "", 1440);
        use(img);
        mcopy_in(img, pattern(512 * 3, 1), "K1.BIN");
        mcopy_in(img, pattern(512 * 20, 2), "HOLE1.BIN");
        mcopy_in(img, pattern(512 * 3, 3), "K2.BIN");
        mcopy_in(img, pattern(512 * 60, 4), "HOLE2.BIN");
        mcopy_in(img, pattern(512 * 3, 5), "K3.BIN");
        mcopy_in(img, pattern(size_t(free_bytes(img)), 6), "REST.BIN");
        uint32_t hole1 = first_cluster_of(img, "HOLE1.BIN"), hole2 = first_cluster_of(img, "HOLE2.BIN");
        run("mdel -i '" + img + "' ::HOLE1.BIN ::HOLE2.BIN");
        use(img);

        Bytes data = pattern(512 * c.clusters, 7);
        TFile* f = tfile_open_write("A:\\HEAD.BIN");
        ASSERT_NE(f, nullptr);
        if (told) tfile_expect_size(f, uint32_t(data.size()));
        uint8_t zero = 0;
        if (c.clusters > 60) {
            uint64_t free_before = free_bytes(img);
            EXPECT_FALSE(tfile_write(f, data.data(), 512));
            EXPECT_FALSE(tfile_seek(f, uint32_t(data.size() - 1)) && tfile_write(f, &zero, 1));
            ASSERT_TRUE(tfile_close(f));
            EXPECT_EQ(free_bytes(img), free_before);
            EXPECT_TRUE(mtype(img, "HEAD.BIN").empty());
            expect_clean(img);
            continue;
        }
        ASSERT_TRUE(tfile_write(f, data.data(), 512));
        ASSERT_TRUE(tfile_seek(f, uint32_t(data.size() - 1)) && tfile_write(f, &zero, 1) && tfile_seek(f, 512));
        ASSERT_TRUE(tfile_write(f, data.data() + 512, uint32_t(data.size() - 512)));
        ASSERT_TRUE(tfile_close(f));
        EXPECT_EQ(first_cluster_of(img, "HEAD.BIN"), told ? hole2 : hole1);
        EXPECT_EQ(locate_contiguous_file("A:\\HEAD.BIN", boot_sector_buffer, uint32_t(data.size())),
                  told ? int32_t(hole2) : -1);
        EXPECT_TRUE(mtype(img, "HEAD.BIN") == data);
        expect_clean(img);
    }
}

// Where the FAT copies lie: sectors of the first one, its length, how many.
struct FatCopies {
    uint32_t start, size, count;
    bool holds(uint32_t copy, uint32_t sector) const {
        return sector >= start + copy * size && sector < start + (copy + 1) * size;
    }
};

FatCopies fat_copies(const std::string& img) {
    Bytes boot = peek(img, 0, 512);
    return {rd16(&boot[14]), rd16(&boot[22]) ? rd16(&boot[22]) : rd32(&boot[36]), boot[16]};
}

TEST(FatCopies, ChangedSectorsGoOutOncePerRunAndCopyAndComeBackWhenAWriteFails) {
    struct Case {
        const char* what;
        const char* options;
        unsigned kib;
        uint16_t ext_flags;  // FAT32: 0x81 keeps only FAT 1 in use
    };
    const Case cases[] = {
        {"FAT12, two copies", "", 1440, 0},
        {"FAT16, two copies", "-F 16 -s 1", 16384, 0},
        {"FAT32, two copies", "-F 32 -s 1", 34000, 0},
        {"FAT32, only FAT 1 in use", "-F 32 -s 1", 34000, 0x81},
    };
    // 700 clusters of 512 bytes: their entries fill 3 to 6 FAT sectors.
    Bytes data = pattern(700 * 512, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make_image("copies.img", c.options, c.kib);
        if (c.ext_flags) poke(img, 40, {uint8_t(c.ext_flags), uint8_t(c.ext_flags >> 8)});
        FatCopies fat = fat_copies(img);
        Bytes before = peek(img, uint64_t(fat.start) * 512, size_t(fat.count) * fat.size * 512);
        use(img);
        recorded_writes.clear();
        ASSERT_TRUE(write_like_install("A:\\RUN.BIN", data, 100000));
        EXPECT_TRUE(mtype(img, "RUN.BIN") == data);
        for (uint32_t copy = 0; copy < fat.count; ++copy) {
            bool in_use = !c.ext_flags || copy == (c.ext_flags & 0x0F);
            std::vector<WriteRecord> to_copy;
            for (const WriteRecord& w : recorded_writes)
                if (fat.holds(copy, w.sector)) to_copy.push_back(w);
            if (!in_use) {
                EXPECT_TRUE(to_copy.empty()) << "FAT " << copy << " is not in use";
                continue;
            }
            ASSERT_EQ(to_copy.size(), 1u) << "one transfer for the run of changed sectors of FAT " << copy;
            EXPECT_EQ(to_copy[0].sector, fat.start + copy * fat.size) << "the run starts with the first FAT sector";
            EXPECT_GE(to_copy[0].count, 3u);
        }
        if (c.ext_flags) {
            EXPECT_TRUE(peek(img, uint64_t(fat.start) * 512, size_t(fat.size) * 512) ==
                        Bytes(before.begin(), before.begin() + fat.size * 512))
                << "FAT 0 is not in use and stays as it was";
            continue;
        }
        expect_clean(img);

        // The last copy's write fails: every copy gets its old content back
        // and the run ends with the device's report. The image lies outside
        // the test's temporary area, which the ending child would remove.
        char own[] = "/tmp/vorlaken-fatcopies-XXXXXX";
        ASSERT_NE(mkdtemp(own), nullptr);
        img = std::string(own) + "/fail.img";
        run("mkfs.fat -i 12345678 " + std::string(c.options) + " -C '" + img + "' " + std::to_string(c.kib) +
            " >/dev/null");
        use(img);
        TFile* f = tfile_open_write("A:\\RUN.BIN");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(tfile_close(f));
        before = peek(img, uint64_t(fat.start) * 512, size_t(fat.count) * fat.size * 512);
        fail_from = fat.start + (fat.count - 1) * fat.size;
        fail_to = fail_from + fat.size - 1;
        EXPECT_EXIT(
            {
                TFile* g = tfile_open_write("A:\\RUN.BIN");
                uint8_t zero = 0;
                if (g && tfile_seek(g, uint32_t(data.size() - 1))) tfile_write(g, &zero, 1);
                exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        fail_from = 1;
        fail_to = 0;
        EXPECT_TRUE(peek(img, uint64_t(fat.start) * 512, size_t(fat.count) * fat.size * 512) == before)
            << "the FAT is as it was before the call";
        EXPECT_EQ(mtype(img, "RUN.BIN").size(), 0u);
        expect_clean(img);
        run("rm -rf '" + std::string(own) + "'");
    }
}

// What went out between two barriers, in their order: "F<n>" for sector n
// of the first FAT, "D" for a root directory sector (file data left out,
// and so are rounds without either).
std::vector<std::set<std::string>> rounds_of(const FatCopies& fat, uint32_t root_sectors) {
    std::vector<std::set<std::string>> rounds(1);
    uint32_t root = fat.start + fat.count * fat.size;
    for (const WriteRecord& w : recorded_writes) {
        if (w.count == 0) {
            if (!rounds.back().empty()) rounds.emplace_back();
            continue;
        }
        for (uint32_t s = w.sector; s < w.sector + w.count; ++s) {
            if (fat.holds(0, s)) rounds.back().insert("F" + std::to_string(s - fat.start));
            if (s >= root && s < root + root_sectors) rounds.back().insert("D");
        }
    }
    if (rounds.back().empty()) rounds.pop_back();
    return rounds;
}

TEST(FatCopies, ARunIsLinkedAndFreedWhileItsEntryNamesItWithTheHeadBehindABarrier) {
    // Writes behind one barrier may land in any order. A file told its size
    // has it in its entry from its first write; its run goes out in one
    // batch but for the sectors that hold its head's entry (two where a
    // FAT12 entry straddles them), which follow behind a barrier. A removed
    // file's head ends its chain first, then the rest is freed, then the
    // entry goes, then the head: a stop anywhere leaves lost clusters only
    // inside the run that a live or deleted entry of the file names, never a
    // link into free space. Each is a constant number of barriers, however
    // many FAT sectors the run spans.
    using Rounds = std::vector<std::set<std::string>>;
    struct Case {
        const char* what;
        const char* options;
        uint32_t kib, before, clusters;  // clusters 2 .. 2 + before - 1 taken first
        Rounds grown, freed;
    };
    const Case cases[] = {
        // 256 entries per FAT sector: clusters 2..701 in FAT sectors 0, 1, 2.
        {"FAT16", "-F 16 -s 1", 16384, 0, 700,
         {{"D", "F0"}, {"D"}, {"F1", "F2"}, {"F0"}},
         {{"F0"}, {"F0", "F1", "F2"}, {"D"}, {"F0"}}},
        // Cluster 341's entry is bytes 511 and 512: FAT sectors 0 and 1; the
        // run 341..740 reaches sector 2.
        {"FAT12, head straddling two sectors", "-s 1", 1440, 339, 400,
         {{"D", "F0", "F1"}, {"D"}, {"F2"}, {"F0", "F1"}},
         {{"F0", "F1"}, {"F1", "F2"}, {"D"}, {"F0", "F1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make_image("order.img", c.options, c.kib);
        if (c.before) mcopy_in(img, pattern(c.before * 512, 3), "FILL.BIN");
        FatCopies fat = fat_copies(img);
        Bytes boot = peek(img, 0, 512);
        uint32_t root_sectors = (boot[17] | boot[18] << 8) * 32u / 512u;
        Bytes data = pattern(c.clusters * 512, 4);
        uint64_t empty = free_bytes(img);
        use(img);
        recorded_writes.clear();
        TFile* f = tfile_open_write("A:\\RUN.BIN");
        ASSERT_NE(f, nullptr);
        tfile_expect_size(f, uint32_t(data.size()));
        ASSERT_TRUE(tfile_write(f, data.data(), 512));
        DirEntry e;
        ASSERT_TRUE(tfile_get_entry("A:\\RUN.BIN", &e));
        EXPECT_EQ(e.file_size.get(), data.size()) << "the entry names the whole run from its first write";
        EXPECT_EQ(first_cluster_of(img, "RUN.BIN"), 2 + c.before);
        ASSERT_TRUE(posix_dev_flush());
        uint8_t zero = 0;
        ASSERT_TRUE(tfile_seek(f, uint32_t(data.size() - 1)) && tfile_write(f, &zero, 1) && tfile_seek(f, 512));
        ASSERT_TRUE(tfile_write(f, data.data() + 512, uint32_t(data.size() - 512)));
        ASSERT_TRUE(tfile_close(f));
        EXPECT_EQ(rounds_of(fat, root_sectors), c.grown);
        EXPECT_TRUE(mtype(img, "RUN.BIN") == data);
        expect_clean(img);

        use(img);
        recorded_writes.clear();
        ASSERT_TRUE(tfile_remove("A:\\RUN.BIN"));
        ASSERT_TRUE(flush_target());
        EXPECT_EQ(rounds_of(fat, root_sectors), c.freed);
        EXPECT_EQ(free_bytes(img), empty);
        expect_clean(img);
    }
}

// A call that changes more FAT sectors than it holds at once writes them out
// on the way: each changed sector once per copy, in ascending runs. A
// failure after such a write still puts every changed sector back, for an
// allocation (old content: free entries) and for a freed file (old content:
// a chain of consecutive clusters).
TEST(FatCopies, LargeCallsWriteOnTheWayAndStillComeBackWhenAWriteFails) {
    struct Case {
        const char* what;
        const char* options;
        unsigned kib;
        uint32_t clusters;  // of 512 bytes; their entries fill 157 FAT sectors
        uint32_t entry_bytes;
    } cases[] = {
        {"FAT32", "-F 32 -s 1", 34000, 20000, 4},
        {"FAT16", "-F 16 -s 1", 24000, 40000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = pattern(size_t(c.clusters) * 512, 5);
        std::string img = make_image("large.img", c.options, c.kib);
        FatCopies fat = fat_copies(img);
        use(img);
        recorded_writes.clear();
        ASSERT_TRUE(write_like_install("A:\\RUN.BIN", data, 1 << 20));
        EXPECT_TRUE(mtype(img, "RUN.BIN") == data);
        expect_clean(img);
        for (uint32_t copy = 0; copy < fat.count; ++copy) {
            std::vector<WriteRecord> to_copy;
            for (const WriteRecord& w : recorded_writes)
                if (fat.holds(copy, w.sector)) to_copy.push_back(w);
            EXPECT_GT(to_copy.size(), 1u) << "FAT " << copy << " is written before the call ends";
            uint32_t written = 0;
            for (size_t i = 0; i < to_copy.size(); ++i) {
                if (i > 0)
                    EXPECT_GE(to_copy[i].sector, to_copy[i - 1].sector + to_copy[i - 1].count)
                        << "runs of FAT " << copy << " go out in order, each sector once";
                written += to_copy[i].count;
            }
            EXPECT_EQ(written, c.clusters * c.entry_bytes / 512 + 1) << "the sectors that hold the chain";
        }

        for (bool freeing : {false, true}) {
            SCOPED_TRACE(freeing ? "freeing a file" : "allocating");
            // The image lies outside the test's temporary area, which the
            // ending child would remove.
            char own[] = "/tmp/vorlaken-largefat-XXXXXX";
            ASSERT_NE(mkdtemp(own), nullptr);
            img = std::string(own) + "/fail.img";
            run("mkfs.fat -i 12345678 " + std::string(c.options) + " -C '" + img + "' " + std::to_string(c.kib) +
                " >/dev/null");
            if (freeing) {
                mcopy_in(img, data, "RUN.BIN");
            } else {
                use(img);
                TFile* f = tfile_open_write("A:\\RUN.BIN");
                ASSERT_NE(f, nullptr);
                ASSERT_TRUE(tfile_close(f));
            }
            use(img);
            Bytes before = peek(img, uint64_t(fat.start) * 512, size_t(fat.count) * fat.size * 512);
            // The last copy's first run goes out; a later one fails.
            fail_from = fat.start + (fat.count - 1) * fat.size + 1;
            fail_to = fat.start + fat.count * fat.size - 1;
            EXPECT_EXIT(
                {
                    TFile* g = tfile_open_write("A:\\RUN.BIN");
                    uint8_t zero = 0;
                    if (g && !freeing && tfile_seek(g, uint32_t(data.size() - 1))) tfile_write(g, &zero, 1);
                    exit(0);
                },
                ::testing::ExitedWithCode(1), "");
            fail_from = 1;
            fail_to = 0;
            EXPECT_TRUE(peek(img, uint64_t(fat.start) * 512, size_t(fat.count) * fat.size * 512) == before)
                << "the FAT is as it was before the call";
            EXPECT_TRUE(mtype(img, "RUN.BIN") == (freeing ? data : Bytes()));
            expect_clean(img);
            run("rm -rf '" + std::string(own) + "'");
        }
    }
}

TEST(RootDirectory, AFullFixedRootRefusesNewEntries) {
    for (const char* options : {"-r 16", "-F 16 -r 16"}) {
        SCOPED_TRACE(options);
        std::string img = make_image("root.img", options, options[1] == 'F' ? 16384 : 1440);
        use(img);
        // mkfs.fat may round the root up to fill its sectors.
        int entries = rd16(&peek(img, 0, 512)[17]);
        std::string files;
        std::string dir = temp_dir();
        for (int i = 0; i < entries - 1; ++i) {
            std::string host = dir + "/F" + std::to_string(i) + ".TXT";
            write_file(host, pattern(10, unsigned(i)));
            files += " '" + host + "'";
        }
        run("mcopy -i '" + img + "'" + files + " ::");
        // One entry is left: a plain name fits, a long one does not.
        TFile* f = tfile_open_write("A:\\LAST.TXT");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(tfile_close(f));
        EXPECT_EQ(tfile_open_write("A:\\MORE.TXT"), nullptr);
        char path[32];
        EXPECT_FALSE(tfile_create_temp('A', path, sizeof path));
        EXPECT_FALSE(tfile_rename("A:\\LAST.TXT", "A:\\LONGFILENAME.TXT"));
        EXPECT_EQ(mtype(img, "LAST.TXT").size(), 0u);
        expect_clean(img);
    }
}

TEST(RootDirectory, AFat32RootGrowsByZeroedClusters) {
    std::string img = make_image("grow.img", "-F 32 -s 1", 34000);
    use(img);
    // Free clusters full of old data, which must not show up as entries.
    mcopy_in(img, Bytes(1 << 20, 0x41), "JUNK.BIN");
    run("mdel -i '" + img + "' ::JUNK.BIN");
    uint64_t empty = free_bytes(img);
    // Each long name takes three entries: 40 files need 120 entries, eight
    // root clusters of 16.
    for (int i = 0; i < 40; ++i) {
        std::string name = "A:\\Long File Name " + std::to_string(i) + ".qva";
        ASSERT_TRUE(write_like_install(name, pattern(100, unsigned(i)), 100)) << name;
    }
    std::string dir = mdir(img);
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(dir.find("Long File Name " + std::to_string(i) + ".qva"), std::string::npos) << i;
    EXPECT_EQ(free_bytes(img), empty - 40 * 512 - 7 * 512);
    EXPECT_EQ(mtype(img, "long file name 39.qva"), pattern(100, 39));
    expect_clean(img);
}

TEST(FindFirst, DosSearchMaskAndPatterns) {
    // Entry made by mtools, then its attributes; what find-first gives for
    // "A:\*.QVA" under the mask.
    struct Case {
        const char* what;
        const char* tool;      // "mmd" for a directory, else a file made by mcopy ...
        const char* flags;     // ... and given these attributes by mattrib
        uint8_t mask;
        bool found;
    } cases[] = {
        {"plain file", "mattrib", "-a", 0x05, true},
        {"plain file, mask 0", "mattrib", "+a", 0x00, true},
        {"read-only and system", "mattrib", "+r +s", 0x05, true},
        {"read-only and system, mask 0", "mattrib", "+r +s", 0x00, false},
        {"system only", "mattrib", "+s", 0x05, true},
        {"hidden", "mattrib", "+h", 0x05, false},
        {"hidden, mask with hidden", "mattrib", "+h", 0x07, true},
        {"hidden and system, mask system", "mattrib", "+h +s", 0x04, false},
        {"directory", "mmd", "", 0x05, false},
        {"directory, mask with directory", "mmd", "", 0x10, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = make_image("find.img", "-n LABEL", 1440);
        use(img);
        mcopy_in(img, pattern(10, 1), "OTHER.TXT");
        mcopy_in(img, pattern(10, 2), "X.QVAX");
        if (std::string(c.tool) != "mmd") mcopy_in(img, pattern(10, 3), "X.QVA");
        run(std::string(c.tool) + " -i '" + img + "' " + c.flags + " ::X.QVA");
        char name[64] = {};
        EXPECT_EQ(tfile_find_first("A:\\*.QVA", c.mask, name, sizeof name), c.found);
        if (c.found) EXPECT_STREQ(name, "X.QVA");
    }

    // Long names are matched and returned; the volume label never is.
    std::string img = make_image("find.img", "-n LABEL", 1440);
    use(img);
    mcopy_in(img, pattern(10, 1), "A.BIN");
    ASSERT_TRUE(tfile_rename("A:\\A.BIN", "A:\\My.App.qva"));
    char name[64];
    ASSERT_TRUE(tfile_find_first("A:\\*.QVA", 0x05, name, sizeof name));
    EXPECT_STREQ(name, "My.App.qva");
    EXPECT_FALSE(tfile_find_first("A:\\*.QVA", 0x05, name, 5)) << "no room for the name";
    EXPECT_TRUE(tfile_find_first("A:\\my.app.QVA", 0x05, name, sizeof name));
    EXPECT_TRUE(tfile_find_first("A:\\M?.*", 0x05, name, sizeof name));
    EXPECT_FALSE(tfile_find_first("A:\\LABEL*", 0xFF, name, sizeof name));
    EXPECT_FALSE(tfile_find_first("A:\\*.QV", 0x05, name, sizeof name));
}

TEST(Corruption, BrokenChainsFailCleanly) {
    // FAT12 floppy: FAT at sector 1, root at 19, data (cluster 2) at 33.
    std::string img = make_image("bad.img", "", 1440);
    mcopy_in(img, pattern(2000, 1), "LOOP.BIN");   // clusters 2..5
    mcopy_in(img, pattern(100, 2), "FAR.BIN");     // cluster 6
    // LOOP.BIN: cluster 3 links back to 2. FAR.BIN: first cluster 4000,
    // beyond the 2847 clusters of the volume.
    Bytes fat = peek(img, 512, 12);
    fat[4] = uint8_t((fat[4] & 0x0F) | 0x20);  // entry 3 (odd): low nibble 2
    fat[5] = 0x00;
    poke(img, 512, fat);
    poke(img, 19 * 512 + 32 + 26, {0xA0, 0x0F});
    use(img);
    for (const char* path : {"A:\\LOOP.BIN", "A:\\FAR.BIN"}) {
        SCOPED_TRACE(path);
        char buf[4096];
        TFile* f = tfile_open_read(path);
        if (f) {
            EXPECT_EQ(tfile_read(f, buf, sizeof buf), 0u);
            tfile_close(f);
        }
        f = tfile_open_write(path);
        if (f) tfile_close(f);
    }
    // A loop in the FAT is not followed forever when the file is extended.
    TFile* f = tfile_open_write("A:\\NEW.BIN");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tfile_write(f, "x", 1));
    EXPECT_TRUE(tfile_close(f));
}
