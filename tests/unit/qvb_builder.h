// Builds application image files (.QVB) for the tests.
#ifndef VORLAKEN_QVB_BUILDER_H
#define VORLAKEN_QVB_BUILDER_H

#include <cstdint>
#include <vector>

struct QvbSection {
    uint8_t flags;          // kind | 0x20 when present
    uint8_t link;
    std::vector<uint8_t> data;
    uint32_t mem_size;
    uint32_t address;
};

struct QvbFile {
    std::vector<QvbSection> sections;  // the header entry's data are filled in by build()
    int header_index = -1;             // entry that describes the header block
    uint8_t version = 3;
    uint32_t header_size_field = 24;
    const char* magic = "Quva02";
    uint32_t extra_header_bytes = 0;   // AppHeader block longer than its table
};

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// The AppHeader block: 60 bytes and the section table.
inline std::vector<uint8_t> qvb_app_header(const QvbFile& f) {
    std::vector<uint8_t> h(60 + 16 * f.sections.size() + f.extra_header_bytes, 0);
    h[2] = f.version;
    h[3] = uint8_t(f.sections.size());
    for (size_t i = 0; i < f.sections.size(); ++i) {
        const QvbSection& s = f.sections[i];
        size_t at = 60 + 16 * i;
        h[at] = s.flags;
        h[at + 1] = s.link;
        uint32_t size = int(i) == f.header_index ? uint32_t(h.size()) : uint32_t(s.data.size());
        put32(h, at + 4, size);
        put32(h, at + 8, s.mem_size);
        put32(h, at + 12, s.address);
    }
    return h;
}

inline std::vector<uint8_t> qvb_build(const QvbFile& f) {
    std::vector<uint8_t> header = qvb_app_header(f);
    std::vector<uint8_t> out(24, 0);
    put32(out, 0, f.header_size_field);
    for (int i = 0; f.magic[i] && i < 8; ++i) out[4 + i] = uint8_t(f.magic[i]);
    for (size_t i = 0; i < f.sections.size(); ++i) {
        if (!(f.sections[i].flags & 0x20)) continue;
        const std::vector<uint8_t>& d = int(i) == f.header_index ? header : f.sections[i].data;
        out.insert(out.end(), d.begin(), d.end());
    }
    put32(out, 12, uint32_t(out.size()));
    put32(out, 16, uint32_t(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// A minimal valid application: boot code, boot data, header, disk buffer.
inline QvbFile qvb_minimal() {
    QvbFile f;
    f.sections = {
        {0x20 | 1, 0, std::vector<uint8_t>(100, 0xC3), 0x1000, 0x10000},  // boot code
        {0x20 | 2, 0, std::vector<uint8_t>(600, 0xDA), 0x1000, 0x20000},  // boot data
        {0x20 | 9, 0, {}, 0x200, 0x30000},                                // header
        {17, 0, {}, 0x4000, 0x8000},                                      // disk buffer
    };
    f.header_index = 2;
    return f;
}

#endif
