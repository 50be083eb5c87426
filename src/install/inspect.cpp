#include "install/inspect.h"

#include <string.h>

#include "install/boot_geometry.h"
#include "install/bootparams.h"
#include "install/install.h"
#include "install/loader_image.h"
#include "loader_layout.h"
#include "platform.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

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

bool has_qva_extension(const DirEntry& e) { return memcmp(e.name + 8, "QVA", 3) == 0; }

// A long name, gathered from the long-name entries in front of the short
// entry it belongs to: they come last part first, each with its ordinal and
// the short name's checksum, 13 UCS-2 characters apiece.
constexpr uint32_t MAX_LONG_NAME = 255;
constexpr uint32_t LONG_NAME_PARTS = 20;  // 20 * 13 >= 255
constexpr uint8_t LAST_PART = 0x40;
constexpr uint8_t PART_NUMBER_MASK = 0x1F;
constexpr uint32_t LONG_NAME_CHECKSUM_AT = 13;
// Where the 13 characters of a part lie in its entry.
constexpr uint8_t PART_CHAR_AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

struct LongName {
    char text[LONG_NAME_PARTS * 13 + 1];
    uint32_t length;
    uint8_t checksum;
    uint8_t next;  // the part expected next; 0 once all are there
    bool valid;
};

LongName long_name;

uint8_t short_name_checksum(const char* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(name[i]));
    return sum;
}

// Takes one long-name entry. Names with characters outside ASCII are not
// kept: such a file is reported by its short name.
void take_long_name_part(const uint8_t* raw) {
    LongName& l = long_name;
    uint8_t part = raw[0] & PART_NUMBER_MASK;
    if (raw[0] & LAST_PART) {
        l.valid = part >= 1 && part <= LONG_NAME_PARTS;
        l.checksum = raw[LONG_NAME_CHECKSUM_AT];
        l.next = part;
        l.length = uint32_t(part) * 13;
    } else if (!l.valid || part != l.next || part == 0 || raw[LONG_NAME_CHECKSUM_AT] != l.checksum) {
        l.valid = false;
    }
    if (!l.valid) return;
    uint32_t at = uint32_t(part - 1) * 13;
    for (uint32_t i = 0; i < 13; ++i) {
        uint16_t c = rd16(raw + PART_CHAR_AT[i]);
        if (c == 0 && (raw[0] & LAST_PART)) {
            l.length = at + i;
            break;
        }
        if (c == 0 || c >= 0x80 || c < 0x20) {
            l.valid = false;
            return;
        }
        l.text[at + i] = char(c);
    }
    l.next = uint8_t(part - 1);
}

// The long name of the short entry e, or null; the gathered parts are
// used up either way.
const char* take_long_name(const DirEntry& e) {
    LongName& l = long_name;
    bool whole = l.valid && l.next == 0 && l.length > 0 && l.length <= MAX_LONG_NAME &&
                 short_name_checksum(e.name) == l.checksum;
    l.valid = false;
    if (!whole) return nullptr;
    l.text[l.length] = '\0';
    return l.text;
}

// Appends the entry's "NAME.EXT" to out at length n (room for 13 more bytes).
size_t append_short_name(const DirEntry& e, char* out, size_t n) {
    for (int i = 0; i < 8 && e.name[i] != ' '; ++i) out[n++] = e.name[i];
    if (e.name[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e.name[i] != ' '; ++i) out[n++] = e.name[i];
    }
    out[n] = '\0';
    return n;
}

// Appends the entry's long name to out at length n when there is one and it
// leaves reserve bytes of cap free, else its short name.
size_t append_name(const DirEntry& e, const char* long_text, char* out, size_t n, size_t cap, size_t reserve) {
    size_t length = long_text ? strlen(long_text) : 0;
    if (!long_text || n + length + 1 + reserve > cap) return append_short_name(e, out, n);
    memcpy(out + n, long_text, length + 1);
    return n + length;
}

uint32_t entry_cluster(const DirEntry& e) {
    return uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
}

void fill_file(const Volume& v, const DirEntry& e, const char* long_text, const char* dir_path, size_t dir_length,
               bool in_root, FileFacts* f) {
    f->found = true;
    f->in_root = in_root;
    memcpy(f->name, dir_path, dir_length);
    append_name(e, long_text, f->name, dir_length, sizeof f->name, 0);
    f->size = e.file_size.get();
    f->first_cluster = entry_cluster(e);
    f->start_sector = f->first_cluster >= 2 ? v.hidden + v.data_start + (f->first_cluster - 2) * v.spc : 0;
    // The clusters the size calls for are read ahead in runs of FAT sectors.
    uint32_t cluster_size = v.spc * SECTOR_SIZE;
    uint32_t expected = cluster_size == 0 ? 0 : f->size / cluster_size + (f->size % cluster_size != 0);
    uint64_t run = uint64_t(count_contiguous_clusters(active_fat_start(boot_sector_buffer), f->first_cluster, expected)) *
                   cluster_size;
    f->run_bytes = run > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(run);
}

bool read_image(const Volume& v, uint32_t image_start, uint32_t index, uint32_t count, uint8_t* out);

// The built-in loader's second sector, with which its boot image files
// start (zeros behind the loader's end), and the first sector of a
// temporary file read back.
uint8_t builtin_second_sector[SECTOR_SIZE];
uint8_t leftover_head[SECTOR_SIZE];
// True during the first walk of the directory tree, which walks the whole
// root directory: every later walk goes over it again.
bool gather_leftovers;

// Notes the root directory file e, starting at sector start, when it is a
// temporary file that an interrupted run left, as the next install finds
// it (reclaim_leftovers): its name, its first sector.
void note_leftover(const Volume& v, const DirEntry& e, uint32_t start, DriveFacts* facts) {
    uint32_t size = e.file_size.get();
    if (!temp_file_key(e.name) || entry_cluster(e) < 2 || start == facts->image_start_sector || size < SECTOR_SIZE)
        return;
    if (!read_image(v, start, 0, 1, leftover_head)) return;
    const uint8_t* second = builtin_loader_length > SECTOR_SIZE ? builtin_second_sector : nullptr;
    if (!temp_file_is_ours(leftover_head, size, second)) return;
    if (facts->leftover_count < INSPECT_MAX_LEFTOVERS)
        append_short_name(e, facts->leftovers[facts->leftover_count], 0);
    ++facts->leftover_count;
}

// Looks at one file's directory entry; the files of interest go to facts.
// count_contiguous_clusters reads through sector_buffer: the walk's
// directory sector is in scan_buffer, so it is not disturbed.
void visit(const Volume& v, const DirEntry& e, const char* long_text, const char* dir_path, size_t dir_length,
           bool in_root, DriveFacts* facts) {
    uint32_t cluster = entry_cluster(e);
    uint32_t start = cluster >= 2 ? v.hidden + v.data_start + (cluster - 2) * v.spc : 0;
    if (!facts->image.found && cluster >= 2 && start == facts->image_start_sector) {
        fill_file(v, e, long_text, dir_path, dir_length, in_root, &facts->image);
    } else if (has_qva_extension(e) && (!facts->other_qva.found || (in_root && !facts->other_qva.in_root))) {
        fill_file(v, e, long_text, dir_path, dir_length, in_root, &facts->other_qva);
    }
    if (in_root && !facts->saved.found && same_name(e, "BOOTSECT" "QVT"))
        fill_file(v, e, nullptr, "", 0, true, &facts->saved);
    if (in_root && gather_leftovers) note_leftover(v, e, start, facts);
}

// The most sectors a directory can fill: 65536 entries of 32 bytes.
constexpr uint32_t MAX_DIR_SECTORS = 65536u * 32u / SECTOR_SIZE;
// The most directory sectors the whole walk reads: it ends on a volume
// with more (or with directories that loop), having searched that many.
constexpr uint32_t MAX_WALK_SECTORS = 1u << 18;

// One directory on the way down the tree: where its walk stands.
struct DirWalk {
    uint32_t cluster;     // its current cluster; 0 for the fixed root of FAT12/16
    uint32_t sector;      // sector within that cluster (or within the fixed root)
    uint32_t entry;       // entry within that sector
    uint32_t clusters;    // clusters walked so far
    size_t path_length;   // of its path ("DIR\\SUB\\") in the walk's path
};

// Directory sectors the search may still walk.
uint32_t walk_budget;

// What limits the walk of every directory on the volume.
struct WalkBounds {
    uint32_t clusters;      // data clusters of the volume
    uint32_t max_clusters;  // the most clusters a directory can fill
    uint32_t fixed_first;   // the fixed root directory of FAT12/16: its first sector
    uint32_t fixed_count;   // and its sectors
};

WalkBounds walk_bounds(const Volume& v) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    WalkBounds b;
    b.clusters = data_cluster_count(boot_sector_buffer);
    b.max_clusters = (MAX_DIR_SECTORS + v.spc - 1) / v.spc;
    b.fixed_first = v.fat_start + uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector_buffer);
    b.fixed_count = root_dir_sectors(boot_sector_buffer);
    return b;
}

// The sector at which the walk of directory d stands (the fixed root when
// in_root and its cluster is 0), into *lba; moves on to the next cluster of
// its chain at the end of one. False when the directory has no more: its
// sectors or its chain end, leave the volume, or grow longer than a
// directory can be.
bool dir_walk_sector(const Volume& v, const WalkBounds& b, bool in_root, DirWalk* d, uint32_t* lba) {
    if (d->cluster == 0 && in_root) {
        if (d->sector >= b.fixed_count) return false;
        *lba = b.fixed_first + d->sector;
        return true;
    }
    if (d->sector == v.spc) {
        uint32_t fat_loaded = 0xFFFFFFFFu;
        d->cluster = next_cluster(d->cluster, fat_loaded, active_fat_start(boot_sector_buffer));
        d->sector = 0;
        ++d->clusters;
    }
    if (d->cluster < 2 || d->cluster > b.clusters + 1 || d->clusters >= b.max_clusters) return false;
    *lba = v.data_start + (d->cluster - 2) * v.spc + d->sector;
    return true;
}

// Walks the directory tree from the root, depth first, down to max_depth
// levels below it (at most INSPECT_MAX_DEPTH), and visits every file, as
// far as walk_budget lasts. True when it left out directories below
// max_depth.
bool walk_tree(const Volume& v, DriveFacts* facts, int max_depth) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    const WalkBounds bounds = walk_bounds(v);
    static DirWalk stack[INSPECT_MAX_DEPTH + 1];
    static char path[INSPECT_PATH_SIZE];
    int depth = 0;
    stack[0] = DirWalk{volume_fat_kind == FatKind::FAT32 ? bpb->root_cluster.get() : 0u, 0, 0, 0, 0};
    path[0] = '\0';
    bool deeper = false;
    uint32_t loaded = 0xFFFFFFFFu;  // the directory sector in scan_buffer
    long_name.valid = false;
    while (depth >= 0 && walk_budget > 0) {
        DirWalk& d = stack[depth];
        uint32_t lba;
        if (!dir_walk_sector(v, bounds, depth == 0, &d, &lba)) { --depth; continue; }
        // Every sector walked counts, read afresh or not: directories
        // that point back at their parents are walked again and again.
        if (lba != loaded) {
            read_sector(lba, scan_buffer);
            loaded = lba;
        }
        --walk_budget;
        bool end = false, descended = false;
        for (; d.entry < DIR_ENTRIES_PER_SECTOR && !descended; ++d.entry) {
            DirEntry e;
            memcpy(&e, scan_buffer + d.entry * sizeof(DirEntry), sizeof e);
            uint8_t first = uint8_t(e.name[0]);
            if (first == 0) { end = true; break; }
            if (first != 0xE5 && (e.attributes & FAT_ATTR_LONG_NAME) == FAT_ATTR_LONG_NAME) {
                take_long_name_part(scan_buffer + d.entry * sizeof(DirEntry));
                continue;
            }
            const char* long_text = take_long_name(e);
            if (first == 0xE5 || first == '.' || (e.attributes & FAT_ATTR_VOLUME)) continue;
            if (!(e.attributes & FAT_ATTR_DIRECTORY)) {
                visit(v, e, long_text, path, d.path_length, depth == 0, facts);
                // visit reads through sector_buffer only: scan_buffer still
                // holds this directory sector.
                continue;
            }
            uint32_t child = entry_cluster(e);
            if (child < 2 || child > bounds.clusters + 1) continue;
            if (depth >= max_depth) {
                deeper = true;
                continue;
            }
            // Room is kept for a short name on every level below.
            size_t n = append_name(e, long_text, path, d.path_length, sizeof path,
                                   size_t(INSPECT_MAX_DEPTH - depth) * 13);
            path[n++] = '\\';
            path[n] = '\0';
            stack[depth + 1] = DirWalk{child, 0, 0, 0, n};
            descended = true;
        }
        if (end || descended) long_name.valid = false;
        if (end) { --depth; continue; }
        if (descended) { ++depth; continue; }
        d.entry = 0;
        ++d.sector;
    }
    gather_leftovers = false;
    return deeper;
}

// Searches the tree level by level deeper, each time from the root, until
// the file at image_start_sector is found and, unless it holds the boot
// image (image_there), a .QVA file elsewhere too: a file near the root is
// found before any deep (or endless, looping) branch can use up the search.
void search_tree(const Volume& v, DriveFacts* facts, bool image_there) {
    walk_budget = MAX_WALK_SECTORS;
    for (int depth = 0; depth <= INSPECT_MAX_DEPTH && walk_budget > 0; ++depth) {
        bool deeper = walk_tree(v, facts, depth);
        if (facts->image.found && (image_there || facts->other_qva.found)) return;
        if (!deeper) return;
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

// Of two sections of one kind the install takes the later one (it loads
// them all, in table order): the last of kind, or null.
SectionFacts* last_of_kind(DriveFacts* f, uint8_t kind) {
    for (int i = f->section_count; i-- > 0;)
        if (f->sections[i].kind == kind) return &f->sections[i];
    return nullptr;
}

// Reads the application header of the boot image at start from behind
// loader_sectors loader sectors; true when it is there and its header entry
// is the one sector 0 names.
bool read_header(const Volume& v, DriveFacts* f, uint32_t start, const uint8_t* header_entry,
                 uint32_t loader_sectors) {
    uint32_t size = rd32(header_entry + 4);
    if (size < SECTION_TABLE_OFFSET || size > INFO_LIMIT) return false;
    uint32_t sectors = round_up_512(size) / SECTOR_SIZE;
    if (!read_image(v, start, loader_sectors - 1, sectors, header_buffer)) return false;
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
    }
    // The header block stands in the file too, in front of the sections,
    // with its present bit cleared: that of the last header entry, which is
    // the one the install lays out, as it does with every kind.
    if (SectionFacts* header = last_of_kind(f, KIND_HEADER)) header->present = true;
    f->boot_image_size = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
    return true;
}

// The boot parameters name the segments of the application in the file.
bool params_match_header(DriveFacts* f) {
    const SectionFacts* buffer = last_of_kind(f, KIND_DISK_BUFFER);
    const SectionFacts* data = last_of_kind(f, KIND_BOOT_DATA);
    const SectionFacts* code = last_of_kind(f, KIND_BOOT_CODE);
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
        f->warnings |= DRIVE_NO_SAVED;
        return;
    }
    if (f->saved.size != SECTOR_SIZE || f->saved.start_sector < v.hidden + v.data_start ||
        !read_image(v, f->saved.start_sector, 0, 1, scan_buffer)) {
        f->warnings |= DRIVE_BAD_SAVED;
        return;
    }
    // The sector this volume had before: its own geometry, and not a
    // boot sector of this program's loader.
    if (memcmp(scan_buffer + BPB_FIRST, boot_sector_buffer + BPB_FIRST, BPB_GEOMETRY_END - BPB_FIRST) != 0 ||
        memcmp(scan_buffer + TOTAL_SECTORS_32_AT, boot_sector_buffer + TOTAL_SECTORS_32_AT, 4) != 0 ||
        is_builtin_boot_sector(scan_buffer))
        f->warnings |= DRIVE_BAD_SAVED;
}

// Finds the header of the boot image at start into f: behind two loader
// sectors for the built-in loader; another loader (an alternate one from an
// EXE file) is known by the header its boot parameters name, at the first
// place it is found.
bool find_header(const Volume& v, DriveFacts* f, uint32_t start) {
    const uint8_t* header_entry = boot_sector_buffer + HEADER_SECTION_OFFSET;
    if (f->builtin_loader)
        return read_header(v, f, start, header_entry, round_up_512(builtin_loader_length) / SECTOR_SIZE);
    for (uint32_t s = 2; s <= MAX_LOADER_SECTORS; ++s)
        if (read_header(v, f, start, header_entry, s)) return true;
    return false;
}

// The rest of the boot image at start, once its header is found, is the
// one sector 0 names: the built-in loader's stage 2 in front, and the
// segments the boot parameters give.
bool rest_matches(const Volume& v, DriveFacts* f, uint32_t start) {
    if (f->builtin_loader) {
        if (!read_image(v, start, 0, 1, scan_buffer)) return false;
        uint32_t stage2 = builtin_loader_length - STAGE2_OFFSET;
        if (memcmp(scan_buffer, builtin_loader + STAGE2_OFFSET, stage2) != 0) return false;
    }
    return params_match_header(f);
}

// A name that the install's search for old boot images matches: *.QVA in
// any case.
bool is_qva(const FileFacts& file) {
    size_t n = strlen(file.name);
    if (n <= 4) return false;
    const char* ext = file.name + n - 4;
    return ext[0] == '.' && ascii_upper(ext[1]) == 'Q' && ascii_upper(ext[2]) == 'V' && ascii_upper(ext[3]) == 'A';
}

void check_drive_number(DriveFacts* f) {
    switch (drive_number_mismatch(f->bios_drive, f->hard_disk_volume)) {
    case DriveNumberMismatch::hard_disk: f->warnings |= DRIVE_HARD_DISK_ID; break;
    case DriveNumberMismatch::diskette: f->warnings |= DRIVE_FLOPPY_ID; break;
    default: break;
    }
}

// The volume's layout from sector 0 (in boot_sector_buffer), counted from
// volume_start when the caller knows where it lies on its disk, else from
// the hidden sectors the sector names. False for no FAT volume.
bool read_volume(DriveFacts* f, int64_t volume_start, Volume* v) {
    const uint8_t* b = boot_sector_buffer;
    const BiosParamBlock* bpb = bpb_of(b);
    f->hidden_sectors = bpb->hidden_sectors.get();
    if (bpb->bytes_per_sector.get() != SECTOR_SIZE || check_volume_geometry(b)) return false;
    volume_fat_kind = fat_kind(b);
    v->hidden = volume_start >= 0 && volume_start <= 0xFFFFFFFF ? uint32_t(volume_start) : f->hidden_sectors;
    v->fat_start = bpb->reserved_sectors.get();
    v->data_start = v->fat_start + uint32_t(bpb->fat_count) * fat_size_sectors(b) + root_dir_sectors(b);
    v->spc = bpb->sectors_per_cluster;
    v->total = total_sectors(b);
    return true;
}

// What sector 0 says as a loader's boot sector: whether it is the built-in
// one, its start message, and its boot parameters.
void read_boot_params(DriveFacts* f) {
    const uint8_t* b = boot_sector_buffer;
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
}

// The first walk of the tree also gathers the temporary files that
// interrupted runs left: it knows them by the built-in loader's second
// sector.
void begin_leftover_search() {
    memset(builtin_second_sector, 0, sizeof builtin_second_sector);
    if (builtin_loader_length > SECTOR_SIZE) {
        uint32_t n = builtin_loader_length - SECTOR_SIZE;
        memcpy(builtin_second_sector, builtin_loader + SECTOR_SIZE, n < SECTOR_SIZE ? n : SECTOR_SIZE);
    }
    gather_leftovers = true;
}

// The kind of drive the parameter block describes: media, diskette or hard
// disk, and the geometry the loader's CHS reads go by.
void read_drive_kind(const Volume& v, DriveFacts* f) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    f->media = bpb->media;
    f->hard_disk_volume = is_hard_disk_volume(f->media, f->hidden_sectors) || v.hidden != 0;
    f->sectors_per_track = bpb->sectors_per_track.get();
    f->heads = bpb->head_count.get();
}

// Whether the BIOS drive the loader reads fits the drive, and whether a
// diskette's geometry is one the BIOS reads it with.
void check_boot_drive(DriveFacts* f) {
    check_drive_number(f);
    if (const DisketteFormat* format = wrong_diskette_geometry(boot_sector_buffer, f->bios_drive, f->hard_disk_volume)) {
        f->problems |= DRIVE_DISKETTE_GEOMETRY;
        f->diskette = *format;
    }
}

// The boot image that was written, under whatever name and wherever: whole,
// in one run, within reach of the BIOS's reads, and named as the install
// names it.
void judge_boot_image(DriveFacts* f) {
    if (f->image.size < f->boot_image_size)
        f->problems |= DRIVE_TRUNCATED;
    else if (f->image.run_bytes < f->boot_image_size)
        f->problems |= DRIVE_NOT_CONTIGUOUS;
    uint32_t last = f->image_start_sector + (f->boot_image_size + SECTOR_SIZE - 1) / SECTOR_SIZE - 1;
    if (!boots_as_diskette(f->bios_drive, f->hard_disk_volume) && needs_disk_extensions(last, f->sectors_per_track, f->heads))
        f->warnings |= DRIVE_NEEDS_EXTENSIONS;
    if (!f->image.in_root)
        f->warnings |= DRIVE_NOT_IN_ROOT;
    else if (!is_qva(f->image))
        f->warnings |= DRIVE_RENAMED;
}

// No file holds the boot image: another file may have taken its
// clusters. A .QVA file elsewhere is the boot image moved when it holds
// what sector 0 names, else a replacement.
void judge_missing_image(const Volume& v, DriveFacts* f) {
    f->problems |= DRIVE_NO_IMAGE;
    if (f->other_qva.found) {
        static DriveFacts other;
        other = *f;
        uint32_t at = f->other_qva.start_sector;
        f->other_same = find_header(v, &other, at) && rest_matches(v, &other, at);
    }
}

}  // namespace

void inspect_drive(DriveFacts* f, int64_t volume_start) {
    memset(f, 0, sizeof *f);
    read_sector(0, boot_sector_buffer);
    Volume v;
    if (!read_volume(f, volume_start, &v)) {
        f->problems |= DRIVE_NO_FAT;
        return;
    }
    read_boot_params(f);
    begin_leftover_search();
    read_drive_kind(v, f);

    const uint8_t* b = boot_sector_buffer;
    bool header = find_header(v, f, f->image_start_sector);
    bool loader = f->builtin_loader || header ||
                  memcmp(b + OEM_NAME_OFFSET, builtin_loader + OEM_NAME_OFFSET, OEM_NAME_LENGTH) == 0;
    if (!loader) {
        f->problems |= DRIVE_NO_LOADER;
        f->image_start_sector = 0xFFFFFFFFu;  // names no file
        walk_budget = MAX_WALK_SECTORS;
        walk_tree(v, f, 0);
        return;
    }
    bool same = header && rest_matches(v, f, f->image_start_sector);
    search_tree(v, f, same);
    check_saved(v, f);
    check_boot_drive(f);

    if (f->image.found && same) {
        judge_boot_image(f);
    } else if (f->image.found && is_qva(f->image)) {
        // The boot image file, with other bytes in it than sector 0 names.
        f->problems |= header ? DRIVE_STALE : DRIVE_BAD_HEADER;
    } else {
        judge_missing_image(v, f);
    }
}
