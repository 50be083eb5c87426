// The FAT side on arbitrary volume images: fat_kind, check_volume_geometry,
// next_cluster, find_root_entry, count_contiguous_clusters and
// locate_contiguous_file, over an in-memory sector device.
//
// The input is the start of a volume; sectors behind it, up to the size the
// boot sector declares, read as zeros, so that a small input can stand for
// a large volume. Reading past that ends the run like a failing device does.
//
// Two passes over each image:
// - as the install does it: only for 512-byte sectors and when
//   check_volume_geometry accepts the boot sector, and then every read must stay on the volume and in the
//   region the operation works on (the first FAT for a lookup, the root
//   directory or the data area for the search);
// - without that guard, since the walks must end and stay in their buffers
//   on any boot sector whatever the caller checked.
// In both, every operation must end within a number of sector reads that
// the input itself can justify: a walk that goes on for as long as the
// volume claims to be large, over a chain that loops, is a hang on a real
// disk.
#include <string.h>

#include "fuzz_support.h"
#include "platform.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

namespace {

const uint8_t* volume_data;
size_t volume_size;
uint64_t device_sectors;

// The region reads must stay in while a check is armed: [low, high).
bool region_armed;
uint64_t region_low, region_high;
const char* region_name;

uint64_t reads, read_budget;
const char* operation;

void arm(const char* name, uint64_t low, uint64_t high) {
    region_armed = true;
    region_name = name;
    region_low = low;
    region_high = high;
}

}  // namespace

// ---- The sector device under the FAT logic ----------------------------------

void open_target(char) {}
void close_target() {}

void read_sector(uint32_t sector, void* buf) {
    if (++reads > read_budget)
        fuzz_fail("%s: more than %llu sector reads on a %zu-byte image", operation, (unsigned long long)read_budget, volume_size);
    if (region_armed && (sector < region_low || sector >= region_high))
        fuzz_fail("%s: read of sector %u outside the %s (%llu..%llu)", operation, sector, region_name,
                  (unsigned long long)region_low, (unsigned long long)region_high);
    if (sector >= device_sectors) fatal_exit();  // the device refuses it
    uint64_t at = uint64_t(sector) * SECTOR_SIZE;
    size_t have = at < volume_size ? volume_size - size_t(at) : 0;
    if (have > SECTOR_SIZE) have = SECTOR_SIZE;
    if (have) memcpy(buf, volume_data + at, have);
    memset(static_cast<uint8_t*>(buf) + have, 0, SECTOR_SIZE - have);
}

void read_sectors(uint32_t first, uint32_t count, void* buf) {
    if (count == 0 || first + count < first) fuzz_fail("%s: read of %u sectors from %u", operation, count, first);
    for (uint32_t i = 0; i < count; ++i) read_sector(first + i, static_cast<uint8_t*>(buf) + i * SECTOR_SIZE);
}

void write_sector(uint32_t, const void*) { fuzz_fail("the FAT logic wrote a sector"); }

namespace {

const BiosParamBlock* bpb() { return bpb_of(boot_sector_buffer); }

uint64_t total_sectors() {
    uint32_t t16 = bpb()->total_sectors_16.get();
    return t16 ? t16 : bpb()->total_sectors_32.get();
}

void start(const char* name, uint64_t budget) {
    operation = name;
    reads = 0;
    read_budget = budget;
    region_armed = false;
}

// Reads an operation may need, judged from the input alone: a directory's
// worth of sectors (the fixed root, or a FAT32 root chain of at most 2 MiB,
// each cluster with its FAT lookup), or a chain through as many clusters as
// the input has FAT entries, each cluster read whole.
uint64_t walk_budget() {
    uint64_t spc = bpb()->sectors_per_cluster;
    uint64_t directory = 2 * 4096 + 2 * spc;
    uint64_t entries = volume_size / 4 * 3 + 16;  // FAT12 packs the most per byte
    return directory + 2 * (volume_size / SECTOR_SIZE) + entries * (spc + 2);
}

struct Lookup {
    uint32_t cluster;
    uint32_t value;
};
void lookup(void* ctx) {
    Lookup* l = static_cast<Lookup*>(ctx);
    uint32_t loaded = 0xFFFFFFFFu;
    l->value = next_cluster(l->cluster, loaded, bpb()->reserved_sectors.get());
}

struct Search {
    char path[24];
    DirEntry entry;
};
void search(void* ctx) {
    Search* s = static_cast<Search*>(ctx);
    find_root_entry(&s->entry, s->path);
}

struct Run {
    uint32_t first;
    uint32_t expected;  // the clusters the caller expects (0: not known)
    uint32_t count;
};
void run_length(void* ctx) {
    Run* r = static_cast<Run*>(ctx);
    r->count = count_contiguous_clusters(bpb()->reserved_sectors.get(), r->first, r->expected);
}

// The same run, one next_cluster lookup per cluster, up to one past the
// length found: the walk that scans loaded FAT sectors must agree with it.
struct Recount {
    uint32_t first, limit, count;
};
void recount(void* ctx) {
    Recount* r = static_cast<Recount*>(ctx);
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    uint32_t loaded = 0xFFFFFFFFu;
    uint32_t c = r->first;
    r->count = 1;
    while (c < clusters + 1 && r->count <= r->limit) {
        uint32_t v = next_cluster(c, loaded, bpb()->reserved_sectors.get());
        if (v != c + 1) break;
        c = v;
        ++r->count;
    }
}

struct Placement {
    const char* path;
    uint32_t required;
    int32_t result;
};
void place(void* ctx) {
    Placement* p = static_cast<Placement*>(ctx);
    p->result = locate_contiguous_file(p->path, boot_sector_buffer, p->required);
}

// "A:\NAME.EXT" from an 11-byte directory name, blanks dropped.
void path_of(const uint8_t* name, char* out) {
    size_t n = 0;
    out[n++] = 'A';
    out[n++] = ':';
    out[n++] = '\\';
    for (int i = 0; i < 8 && name[i] != ' '; ++i) out[n++] = name[i] ? char(name[i]) : '_';
    if (name[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && name[i] != ' '; ++i) out[n++] = name[i] ? char(name[i]) : '_';
    }
    out[n] = '\0';
}

// The first root directory sector, as the harness picks names from it.
void first_root_sector(uint8_t* out, bool fat32) {
    uint64_t sector;
    if (fat32) {
        sector = uint64_t(bpb()->reserved_sectors.get()) + uint64_t(bpb()->fat_count) * bpb()->fat_size_32.get() +
                 (uint64_t(bpb()->root_cluster.get()) - 2) * bpb()->sectors_per_cluster;
    } else {
        sector = uint64_t(bpb()->reserved_sectors.get()) + uint64_t(bpb()->fat_count) * bpb()->fat_size_16.get();
    }
    memset(out, 0, SECTOR_SIZE);
    uint64_t at = sector * SECTOR_SIZE;
    if (sector < (1ull << 32) && at < volume_size) {
        size_t have = volume_size - size_t(at);
        memcpy(out, volume_data + at, have < SECTOR_SIZE ? have : SECTOR_SIZE);
    }
}

void walk(bool guarded, uint8_t pick) {
    const BiosParamBlock* b = bpb();
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    uint32_t fat_start = b->reserved_sectors.get();
    uint64_t fat_end = uint64_t(fat_start) + fat_size_sectors(boot_sector_buffer);
    bool fat32 = volume_fat_kind == FatKind::FAT32;
    uint64_t data_start = uint64_t(fat_start) + uint64_t(b->fat_count) * fat_size_sectors(boot_sector_buffer) +
                          (fat32 ? 0 : root_dir_sectors(boot_sector_buffer));

    // FAT lookups of the first and the last cluster and of one picked from
    // the input; without the guard, of any cluster number at all.
    uint32_t probes[4] = {2, clusters + 1, 2 + (clusters ? uint32_t(pick) * 2654435761u % clusters : 0),
                          uint32_t(pick) << 24 | uint32_t(pick) * 0x10101u};
    for (int i = 0; i < (guarded ? 3 : 4); ++i) {
        Lookup l = {probes[i], 0};
        start("next_cluster", 4);
        if (guarded) arm("first FAT", fat_start, fat_end);
        fuzz_run(lookup, &l);
    }

    // Search the root directory for a name it holds and follow that file's
    // chain, then for one it may not hold.
    uint8_t root[SECTOR_SIZE];
    first_root_sector(root, fat32);
    // Entry `pick` among those in use (not free, not deleted), so that the
    // search usually finds a file and the run behind it gets walked.
    uint32_t used[DIR_ENTRIES_PER_SECTOR];
    uint32_t used_count = 0;
    for (uint32_t i = 0; i < DIR_ENTRIES_PER_SECTOR; ++i)
        if (root[i * 32] != 0 && root[i * 32] != 0xE5) used[used_count++] = i;
    const uint8_t* entry = root + (used_count ? used[pick % used_count] : 0) * 32;
    Search s;
    path_of(entry, s.path);
    uint32_t first = uint32_t(rd16(entry + 20)) << 16 | rd16(entry + 26);

    start("find_root_entry", walk_budget());
    if (guarded) {
        if (fat32) arm("FAT and data area", fat_start, total_sectors());
        else arm("root directory", fat_start + uint64_t(b->fat_count) * b->fat_size_16.get(), data_start);
    }
    fuzz_run(search, &s);

    // Once without an expected length (one FAT sector per read), once with
    // one from the input (reads of several sectors, whose ends fall
    // anywhere in the run).
    const uint32_t expected_lengths[] = {0u, uint32_t(pick) * 37u + 1u};
    for (uint32_t expected : expected_lengths) {
        Run r = {first, expected, 0};
        start("count_contiguous_clusters", walk_budget());
        if (guarded) arm("first FAT", fat_start, fat_end);
        if (!fuzz_run(run_length, &r)) continue;
        if (guarded && r.count != 0 && uint64_t(first) + r.count - 1 > uint64_t(clusters) + 1)
            fuzz_fail("a run of %u clusters from %u on a volume of %u clusters", r.count, first, clusters);
        if (r.count == 0 || first > clusters + 1) continue;
        Recount again = {first, r.count, 0};
        start("next_cluster", walk_budget() + 2 * uint64_t(r.count) + 4);
        if (fuzz_run(recount, &again) && again.count != r.count)
            fuzz_fail("run from %u: %u clusters, %u by next_cluster", first, r.count, again.count);
    }

    Placement p = {s.path, rd32(entry + 28), 0};
    start("locate_contiguous_file", 2 * walk_budget());
    if (guarded) arm("volume", 0, total_sectors());
    // A file of no bytes passes whatever its first cluster; any other that
    // passes starts on a cluster of the volume.
    if (fuzz_run(place, &p) && guarded && p.result != -1 && p.required != 0 &&
        (p.result < 2 || uint32_t(p.result) > clusters + 1))
        fuzz_fail("locate_contiguous_file gave cluster %d on a volume of %u clusters", p.result, clusters);

    Placement missing = {"A:\\000FFFF.TMP", 1, 0};
    start("locate_contiguous_file", 2 * walk_budget());
    if (guarded) arm("volume", 0, total_sectors());
    fuzz_run(place, &missing);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64) return 0;
    volume_data = data;
    volume_size = size;
    memset(boot_sector_buffer, 0, SECTOR_SIZE);
    memcpy(boot_sector_buffer, data, size < SECTOR_SIZE ? size : SECTOR_SIZE);
    uint64_t input_sectors = (size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    device_sectors = total_sectors() > input_sectors ? total_sectors() : input_sectors;
    uint8_t pick = data[size - 1];

    // Pure arithmetic on any boot sector.
    volume_fat_kind = fat_kind(boot_sector_buffer);
    (void)data_cluster_count(boot_sector_buffer);
    (void)root_dir_sectors(boot_sector_buffer);

    // The install refuses other sector sizes before it checks the rest.
    if (bpb()->bytes_per_sector.get() == SECTOR_SIZE && !check_volume_geometry(boot_sector_buffer)) walk(true, pick);
    // The same walks with whatever the boot sector says.
    walk(false, pick);

    if (fuzz_outstanding() != 0) fuzz_fail("%zu buffers or files left held", fuzz_outstanding());
    return 0;
}
