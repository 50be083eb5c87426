#include "install/inspect.h"

#include <string.h>

#include "install/bootparams.h"
#include "install/loader_image.h"
#include "loader_layout.h"
#include "platform.h"
#include "volume/fat.h"
#include "volume/rootdir.h"

namespace {

// The most loader sectors looked for in front of the header when sector 0
// carries a loader other than the built-in one, and the largest header
// block read back: loaders and header blocks of up to 63.5 KiB, which is
// what real ones come to (larger ones install, but are not recognised here).
constexpr uint32_t INFO_LIMIT = 0xFE00;
constexpr uint32_t MAX_LOADER_SECTORS = INFO_LIMIT / SECTOR_SIZE;
// Bytes of the parameter block compared with the saved boot sector: the
// geometry that every FAT kind shares, bytes_per_sector .. head_count and
// total_sectors_32; hidden_sectors between them may have been put right
// since the sector was saved.
constexpr uint32_t BPB_GEOMETRY_END = 28;
constexpr uint32_t TOTAL_SECTORS_32_AT = 32;

uint8_t header_buffer[INFO_LIMIT];
uint8_t scan_buffer[SECTOR_SIZE];

struct Volume {
    uint32_t hidden;
    uint32_t fat_start;
    uint32_t data_start;
    uint32_t spc;
    uint32_t total;  // sectors of the volume
};

uint32_t total_sectors(const uint8_t* boot) {
    const BiosParamBlock* bpb = bpb_of(boot);
    return bpb->total_sectors_16.get() ? bpb->total_sectors_16.get() : bpb->total_sectors_32.get();
}

bool same_name(const DirEntry& e, const char* key) { return memcmp(e.name, key, 11) == 0; }

void display_name(const DirEntry& e, char* out) {
    size_t n = 0;
    for (int i = 0; i < 8 && e.name[i] != ' '; ++i) out[n++] = e.name[i];
    if (e.name[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e.name[i] != ' '; ++i) out[n++] = e.name[i];
    }
    out[n] = '\0';
}

void fill_file(const Volume& v, const DirEntry& e, FileFacts* f) {
    f->found = true;
    display_name(e, f->name);
    f->size = e.file_size.get();
    f->first_cluster = uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
    f->start_sector = f->first_cluster >= 2 ? v.hidden + v.data_start + (f->first_cluster - 2) * v.spc : 0;
    uint64_t run = uint64_t(count_contiguous_clusters(v.fat_start, f->first_cluster)) * v.spc * SECTOR_SIZE;
    f->run_bytes = run > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(run);
}

// Looks at one directory entry; the files of interest go to facts.
void visit(const Volume& v, const DirEntry& e, DriveFacts* facts) {
    uint8_t first = uint8_t(e.name[0]);
    if (first == 0xE5 || (e.attributes & FAT_ATTR_LONG_NAME) == FAT_ATTR_LONG_NAME) return;
    if (e.attributes & (FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY)) return;
    uint32_t cluster = uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
    uint32_t start = cluster >= 2 ? v.hidden + v.data_start + (cluster - 2) * v.spc : 0;
    // count_contiguous_clusters reads through sector_buffer: the caller's
    // directory sector is in scan_buffer, so the walk is not disturbed.
    if (!facts->image.found && cluster >= 2 && start == facts->image_start_sector) {
        fill_file(v, e, &facts->image);
    } else if (!facts->other_qva.found && memcmp(e.name + 8, "QVA", 3) == 0) {
        fill_file(v, e, &facts->other_qva);
    }
    if (!facts->saved.found && same_name(e, "BOOTSECT" "QVT")) fill_file(v, e, &facts->saved);
}

// Visits every entry of the sector in scan_buffer; false at the end mark.
bool visit_sector(const Volume& v, DriveFacts* facts) {
    DirEntry e;
    for (uint32_t i = 0; i < DIR_ENTRIES_PER_SECTOR; ++i) {
        memcpy(&e, scan_buffer + i * sizeof(DirEntry), sizeof e);
        if (e.name[0] == 0) return false;
        visit(v, e, facts);
    }
    return true;
}

// The most sectors a directory can fill: 65536 entries of 32 bytes.
constexpr uint32_t MAX_DIR_SECTORS = 65536u * 32u / SECTOR_SIZE;

void walk_root(const Volume& v, DriveFacts* facts) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    if (volume_fat_kind != FatKind::FAT32) {
        uint32_t first = v.fat_start + uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector_buffer);
        uint32_t count = root_dir_sectors(boot_sector_buffer);
        for (uint32_t s = 0; s < count; ++s) {
            read_sector(first + s, scan_buffer);
            if (!visit_sector(v, facts)) return;
        }
        return;
    }
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    uint32_t c = bpb->root_cluster.get();
    uint32_t max_clusters = (MAX_DIR_SECTORS + v.spc - 1) / v.spc;
    for (uint32_t steps = 0; c >= 2 && c <= clusters + 1 && steps < max_clusters; ++steps) {
        uint32_t first = v.data_start + (c - 2) * v.spc;
        for (uint32_t s = 0; s < v.spc; ++s) {
            read_sector(first + s, scan_buffer);
            if (!visit_sector(v, facts)) return;
        }
        uint32_t loaded = 0xFFFFFFFFu;
        c = next_cluster(c, loaded, v.fat_start);
    }
}

// Reads count sectors of the boot image from its sector index on, as the
// loader reads them: consecutive sectors from image_start_sector. False
// when they lie outside the volume.
bool read_image(const Volume& v, uint32_t image_start, uint32_t index, uint32_t count, uint8_t* out) {
    if (image_start < v.hidden) return false;
    uint64_t first = uint64_t(image_start - v.hidden) + index;
    if (first + count > v.total) return false;
    for (uint32_t i = 0; i < count; ++i) read_sector(uint32_t(first + i), out + i * SECTOR_SIZE);
    return true;
}

// Reads the application header from behind loader_sectors loader sectors;
// true when it is there and its header entry is the one sector 0 names.
bool read_header(const Volume& v, DriveFacts* f, const uint8_t* header_entry, uint32_t loader_sectors) {
    uint32_t size = rd32(header_entry + 4);
    if (size < SECTION_TABLE_OFFSET || size > INFO_LIMIT) return false;
    uint32_t sectors = round_up_512(size) / SECTOR_SIZE;
    if (!read_image(v, f->image_start_sector, loader_sectors - 1, sectors, header_buffer)) return false;
    if (header_buffer[2] != APP_HEADER_VERSION) return false;
    int count = app_section_count(header_buffer);
    if (SECTION_TABLE_OFFSET + 16u * uint32_t(count) > size) return false;
    bool entry_found = false;
    for (int i = 0; i < count && !entry_found; ++i)
        entry_found = memcmp(app_section(header_buffer, i), header_entry, 16) == 0;
    if (!entry_found) return false;

    f->loader_sectors = loader_sectors;
    f->section_count = count;
    uint64_t total = uint64_t(loader_sectors - 1) * SECTOR_SIZE + uint64_t(sectors) * SECTOR_SIZE;
    for (int i = 0; i < count; ++i) {
        const SectionEntry* e = app_section(header_buffer, i);
        SectionFacts& s = f->sections[i];
        s.kind = section_kind(header_buffer, count, i);
        s.present = (e->flags & SECTION_PRESENT) != 0;
        s.file_size = e->file_size.get();
        s.mem_size = e->mem_size.get();
        s.address = e->address.get();
        if (s.present) total += round_up_512(s.file_size);
        // The header block stands in the file too, in front of the
        // sections, with its present bit cleared.
        if (s.kind == KIND_HEADER) s.present = true;
    }
    f->boot_image_size = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
    return true;
}

const SectionFacts* first_of_kind(const DriveFacts* f, uint8_t kind) {
    for (int i = 0; i < f->section_count; ++i)
        if (f->sections[i].kind == kind) return &f->sections[i];
    return nullptr;
}

// The boot parameters name the segments of the application in the file.
bool params_match_header(const DriveFacts* f) {
    const SectionFacts* buffer = first_of_kind(f, KIND_DISK_BUFFER);
    const SectionFacts* data = first_of_kind(f, KIND_BOOT_DATA);
    const SectionFacts* code = first_of_kind(f, KIND_BOOT_CODE);
    return buffer && data && code && uint16_t(buffer->address / 16) == f->disk_buffer_segment &&
           uint16_t(buffer->mem_size / SECTOR_SIZE) == f->disk_buffer_sectors &&
           uint16_t(data->address / 16) == f->boot_data_segment && uint16_t(code->address / 16) == f->boot_code_segment;
}

bool is_builtin_boot_sector(const uint8_t* s) {
    return memcmp(s, builtin_loader, BPB_FIRST) == 0 &&
           memcmp(s + BPB_END, builtin_loader + BPB_END, BOOT_PARAMS_OFFSET - BPB_END) == 0 &&
           memcmp(s + BOOT_SIGNATURE_OFFSET, builtin_loader + BOOT_SIGNATURE_OFFSET, 2) == 0;
}

void check_saved(const Volume& v, DriveFacts* f) {
    if (!f->saved.found) {
        f->problems |= DRIVE_NO_SAVED;
        return;
    }
    if (f->saved.size != SECTOR_SIZE || f->saved.start_sector < v.hidden + v.data_start ||
        !read_image(v, f->saved.start_sector, 0, 1, scan_buffer)) {
        f->problems |= DRIVE_BAD_SAVED;
        return;
    }
    // The sector this volume had before: its own geometry, and not a
    // boot sector of this program's loader.
    if (memcmp(scan_buffer + BPB_FIRST, boot_sector_buffer + BPB_FIRST, BPB_GEOMETRY_END - BPB_FIRST) != 0 ||
        memcmp(scan_buffer + TOTAL_SECTORS_32_AT, boot_sector_buffer + TOTAL_SECTORS_32_AT, 4) != 0 ||
        is_builtin_boot_sector(scan_buffer))
        f->problems |= DRIVE_BAD_SAVED;
}

}  // namespace

void inspect_drive(DriveFacts* f, int64_t volume_start) {
    memset(f, 0, sizeof *f);
    read_sector(0, boot_sector_buffer);
    const uint8_t* b = boot_sector_buffer;
    const BiosParamBlock* bpb = bpb_of(b);
    f->hidden_sectors = bpb->hidden_sectors.get();
    if (bpb->bytes_per_sector.get() != SECTOR_SIZE || check_volume_geometry(b)) {
        f->problems |= DRIVE_NO_FAT;
        return;
    }
    volume_fat_kind = fat_kind(b);
    Volume v;
    v.hidden = volume_start >= 0 && volume_start <= 0xFFFFFFFF ? uint32_t(volume_start) : f->hidden_sectors;
    v.fat_start = bpb->reserved_sectors.get();
    v.data_start = v.fat_start + uint32_t(bpb->fat_count) * fat_size_sectors(b) + root_dir_sectors(b);
    v.spc = bpb->sectors_per_cluster;
    v.total = total_sectors(b);

    f->builtin_loader = is_builtin_boot_sector(b);
    if (b[START_MESSAGE_OFFSET] == 0x0D) {
        size_t n = 0;
        for (uint32_t i = START_MESSAGE_OFFSET + 1; i < START_MESSAGE_OFFSET + START_MESSAGE_LENGTH; ++i) {
            uint8_t c = b[i];
            if (c < 0x20 || c > 0x7E || n + 1 >= sizeof f->loader_banner) break;
            f->loader_banner[n++] = char(c);
        }
        f->loader_banner[n] = '\0';
    }
    f->image_start_sector = rd32(b + IMAGE_START_SECTOR_OFFSET);
    f->disk_buffer_segment = rd16(b + DISK_BUFFER_SEGMENT_OFFSET);
    f->disk_buffer_sectors = rd16(b + DISK_BUFFER_SECTORS_OFFSET);
    f->bios_drive = b[BIOS_DRIVE_OFFSET];
    f->boot_data_segment = rd16(b + BOOT_DATA_SEGMENT_OFFSET);
    f->boot_code_segment = rd16(b + BOOT_CODE_SEGMENT_OFFSET);

    // The header, behind the loader's sectors: two for the built-in loader.
    // Another loader (an alternate one from an EXE file) is known by the
    // header its boot parameters name, at the first place it is found.
    const uint8_t* header_entry = b + HEADER_SECTION_OFFSET;
    bool header = false;
    if (f->builtin_loader) {
        header = read_header(v, f, header_entry, round_up_512(builtin_loader_length) / SECTOR_SIZE);
    } else {
        for (uint32_t s = 2; s <= MAX_LOADER_SECTORS && !header; ++s) header = read_header(v, f, header_entry, s);
    }
    bool loader = f->builtin_loader || header ||
                  memcmp(b + OEM_NAME_OFFSET, builtin_loader + OEM_NAME_OFFSET, OEM_NAME_LENGTH) == 0;
    if (!loader) {
        f->problems |= DRIVE_NO_LOADER;
        f->image_start_sector = 0xFFFFFFFFu;  // names no file
        walk_root(v, f);
        return;
    }
    walk_root(v, f);
    check_saved(v, f);

    bool is_qva = f->image.found && strlen(f->image.name) > 4 &&
                  strcmp(f->image.name + strlen(f->image.name) - 4, ".QVA") == 0;
    if (!is_qva) {
        f->problems |= DRIVE_NO_IMAGE;
        return;
    }
    if (!header) {
        f->problems |= DRIVE_BAD_HEADER;
        return;
    }
    if (f->image.size < f->boot_image_size)
        f->problems |= DRIVE_TRUNCATED;
    else if (f->image.run_bytes < f->boot_image_size)
        f->problems |= DRIVE_NOT_CONTIGUOUS;
    bool stage2_ok = true;
    if (f->builtin_loader) {
        read_image(v, f->image_start_sector, 0, 1, scan_buffer);
        uint32_t stage2 = builtin_loader_length - STAGE2_OFFSET;
        stage2_ok = memcmp(scan_buffer, builtin_loader + STAGE2_OFFSET, stage2) == 0;
    }
    if (!stage2_ok || !params_match_header(f)) f->problems |= DRIVE_STALE;
}
