// The read-back from the medium at the end of an install (see verify.h).
#include "install/verify.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

bool verify_after_install = true;

namespace {

// One step of the digest: the 64-bit little-endian word at p into state.
inline uint64_t mix_word(uint64_t state, const uint8_t* p) {
    constexpr uint64_t FNV_PRIME = 0x00000100000001B3ull;
    uint64_t word = uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32;
    state = (state ^ word) * FNV_PRIME;
    return state ^ (state >> 29);
}

}  // namespace

uint64_t digest_bytes(uint64_t state, const uint8_t* data, uint32_t count) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) state = mix_word(state, data + i);
    if (i < count) {
        uint8_t tail[8] = {0};
        memcpy(tail, data + i, count - i);
        return digest_bytes(state, tail, 8);
    }
    return state;
}

namespace {

// The boot image file is digested in at most this many segments, so that
// a mismatch is narrowed to one of them without keeping a digest per sector.
constexpr uint32_t DIGEST_SEGMENTS = 256;

// The words of a segment go to DIGEST_LANES digests in turn, each the
// digest_bytes of its words, folded into one at the segment's end by
// digest_bytes' step again. A word that differs changes its lane, and the
// fold changes with each lane alone, so it still changes the result; but
// neighbouring words no longer wait for each other's multiplication, which
// makes the digest, taken twice over the whole file, about four times
// cheaper.
constexpr uint32_t DIGEST_LANES = 4;
static_assert(DIGEST_LANES == 4, "SegmentDigest::words keeps the four lanes in registers");

// A digest of a file's bytes in order, one per segment of segment_bytes (a
// whole number of sectors, and so of 8-byte words); bytes past size do not
// count.
struct SegmentDigest {
    uint32_t size;
    uint32_t segment_bytes;
    uint32_t position;   // bytes taken so far
    uint32_t finished;   // segments whose digest is in done[]
    uint64_t lanes[DIGEST_LANES];
    uint32_t lane;       // the lane of the next word
    uint8_t carry[8];    // bytes of a word not yet complete
    uint32_t carried;
    uint64_t done[DIGEST_SEGMENTS];

    void restart() {
        for (uint64_t& l : lanes) l = DIGEST_START;
        lane = 0;
        carried = 0;
    }

    void word(const uint8_t* p) {
        lanes[lane] = mix_word(lanes[lane], p);
        lane = (lane + 1) % DIGEST_LANES;
    }

    // n bytes from p, a whole number of words.
    void words(const uint8_t* p, uint32_t n) {
        for (; n >= 8 && lane != 0; p += 8, n -= 8) word(p);
        uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
        for (; n >= 8 * DIGEST_LANES; p += 8 * DIGEST_LANES, n -= 8 * DIGEST_LANES) {
            a = mix_word(a, p);
            b = mix_word(b, p + 8);
            c = mix_word(c, p + 16);
            d = mix_word(d, p + 24);
        }
        lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
        for (; n >= 8; p += 8, n -= 8) word(p);
    }

    uint64_t fold() const {
        uint64_t state = lanes[0];
        for (uint32_t k = 1; k < DIGEST_LANES; ++k) {
            uint8_t bytes[8];
            for (uint32_t i = 0; i < 8; ++i) bytes[i] = uint8_t(lanes[k] >> (8 * i));
            state = mix_word(state, bytes);
        }
        return state;
    }

    void begin(uint32_t file_size) {
        size = file_size;
        uint32_t sectors = uint32_t((uint64_t(file_size) + SECTOR_SIZE - 1) / SECTOR_SIZE);
        uint32_t per_segment = (sectors + DIGEST_SEGMENTS - 1) / DIGEST_SEGMENTS;
        segment_bytes = (per_segment == 0 ? 1 : per_segment) * SECTOR_SIZE;
        position = 0;
        finished = 0;
        restart();
    }

    uint32_t segment_end() const {
        uint64_t end = uint64_t(finished + 1) * segment_bytes;
        return end < size ? uint32_t(end) : size;
    }

    void feed(const uint8_t* p, uint32_t n) {
        while (n > 0 && position < size) {
            uint32_t take = segment_end() - position;
            if (take > n) take = n;
            uint32_t used = 0;
            // A word begun by an earlier piece is completed first.
            while (carried > 0 && used < take) {
                carry[carried++] = p[used++];
                if (carried == 8) {
                    word(carry);
                    carried = 0;
                }
            }
            uint32_t whole = (take - used) / 8 * 8;
            words(p + used, whole);
            used += whole;
            while (used < take) carry[carried++] = p[used++];
            position += take;
            p += take;
            n -= take;
            if (position == segment_end()) {
                // A last word not complete counts with zeros behind it.
                if (carried > 0) {
                    memset(carry + carried, 0, 8 - carried);
                    word(carry);
                }
                done[finished++] = fold();
                restart();
            }
        }
    }
};

SegmentDigest written;
SegmentDigest read_back;

uint32_t data_start_sector(const uint8_t* boot) {
    const BiosParamBlock* bpb = bpb_of(boot);
    return bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * fat_size_sectors(boot) + root_dir_sectors(boot);
}

uint32_t cluster_sector(const uint8_t* boot, uint32_t cluster) {
    return data_start_sector(boot) + (cluster - 2) * bpb_of(boot)->sectors_per_cluster;
}

// The sector numbers in the message count from the start of the disk, as
// the install's progress names the boot image file's start.
uint32_t hidden_sectors_of_new_boot_sector;

// The buffer of the reads: two halves, one for what the device (and its
// caches) hold, one for what the medium holds. Placed by medium_read_area
// inside the block taken (held) or lent, so that a medium reader that must
// read into aligned memory (O_DIRECT, unbuffered handles) reads into it in
// place, and the DOS one in one request; BUFFER_ALIGN is the slack taken
// for that.
constexpr uint32_t BUFFER_ALIGN = 4096;
uint8_t* held;
uint8_t* buffer;
uint32_t half_sectors;

// What lend_read_back_buffer gave, for the next read-back.
uint8_t* lent;
uint32_t lent_bytes;

const char* target_path_text;
const uint8_t* restore_sector;

// The medium lost sector (relative to the volume); with landed_on, what was
// written there landed on that sector too, over what it held. Sector 0 gets
// restore back, and that is read back too. Ends the process.
[[noreturn]] void medium_did_not_keep(uint32_t sector, const uint32_t* landed_on = nullptr) {
    uint8_t* back = buffer;
    // Before sector 0 points at the new file there is nothing to put back.
    bool restored = restore_sector == nullptr;
    if (!restored) {
        write_sector(0, restore_sector);
        restored = flush_target() && read_medium(0, 1, back) && memcmp(back, restore_sector, SECTOR_SIZE) == 0;
    }
    close_medium_reader();
    char drive = target_path_text[0];
    unsigned long where = (unsigned long)(hidden_sectors_of_new_boot_sector + sector);
    char also[96] = "";
    if (landed_on)
        snprintf(also, sizeof also, " (it landed on sector %lu as well, and what that sector held may be lost)",
                 (unsigned long)(hidden_sectors_of_new_boot_sector + *landed_on));
    if (restored && restore_sector == nullptr)
        say(Say::failure, "%c:\\: the medium did not keep what was written at sector %lu%s: the card or stick is failing "
                          "or is not as large as it claims; boot sector not changed\n",
                          drive, where, also);
    else if (restored)
        say(Say::failure, "%c:\\: the medium did not keep what was written at sector %lu%s: the card or stick is failing "
                          "or is not as large as it claims; boot sector restored\n",
                          drive, where, also);
    else
        say(Say::failure, "%c:\\: the medium did not keep what was written at sector %lu%s: the card or stick is failing "
                          "or is not as large as it claims; the boot sector could not be restored either: "
                          "the drive does not boot\n",
                          drive, where, also);
    fatal_exit();
}

// The first of count sectors from first whose medium copy differs from the
// device's, sector by sector; count when none does (the caches no longer
// hold what was written either).
uint32_t first_differing_sector(uint32_t first, uint32_t count) {
    uint8_t* cached = buffer;
    uint8_t* medium = buffer + half_sectors * SECTOR_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        read_sector(first + i, cached);
        if (!read_medium(first + i, 1, medium) || memcmp(cached, medium, SECTOR_SIZE) != 0) return i;
    }
    return count;
}

// The medium holds the same as the device for count sectors from first.
void compare_with_device(uint32_t first, uint32_t count) {
    uint8_t* cached = buffer;
    uint8_t* medium = buffer + half_sectors * SECTOR_SIZE;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < half_sectors ? count - done : half_sectors;
        read_sectors(first + done, n, cached);
        if (!read_medium(first + done, n, medium) || memcmp(cached, medium, n * SECTOR_SIZE) != 0) {
            uint32_t i = first_differing_sector(first + done, n);
            medium_did_not_keep(first + done + (i < n ? i : 0));
        }
        done += n;
    }
}

// The sectors of FAT copy k that hold the entries of clusters first to last.
void compare_fat_entries(uint32_t first, uint32_t last) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t fat_sectors = fat_size_sectors(boot_sector_buffer);
    uint32_t first_byte, last_byte;
    switch (volume_fat_kind) {
    case FatKind::FAT12:
        first_byte = first + first / 2;
        last_byte = last + last / 2 + 1;  // a 12-bit entry takes two bytes
        break;
    case FatKind::FAT16:
        first_byte = first * 2;
        last_byte = last * 2 + 1;
        break;
    default:
        first_byte = first * 4;
        last_byte = last * 4 + 3;
        break;
    }
    uint32_t from = first_byte / SECTOR_SIZE, to = last_byte / SECTOR_SIZE;
    if (to >= fat_sectors) to = fat_sectors - 1;
    for (uint32_t k = 0; k < bpb->fat_count; ++k)
        compare_with_device(bpb->reserved_sectors.get() + k * fat_sectors + from, to - from + 1);
}

// The root directory sector that holds the entry of path, with the first
// cluster of the entry; false when there is none.
struct EntrySearch {
    char key[12];
    uint32_t index;
    bool found;
    uint32_t first_cluster;
};

bool find_entry_index(const DirEntry* e, void* context) {
    EntrySearch* search = static_cast<EntrySearch*>(context);
    if (e->name[0] == 0) return false;
    if ((e->attributes & FAT_ATTR_LONG_NAME) != FAT_ATTR_LONG_NAME && uint8_t(e->name[0]) != 0xE5 &&
        memcmp(e->name, search->key, 11) == 0) {
        search->found = true;
        search->first_cluster = uint32_t(e->first_cluster_high.get()) * 65536u + e->first_cluster_low.get();
        return false;
    }
    ++search->index;
    return true;
}

bool root_entry_sector(const char* path, uint32_t* sector, uint32_t* first_cluster) {
    EntrySearch search;
    make_name_key(path, search.key);
    search.index = 0;
    search.found = false;
    walk_root_directory(find_entry_index, &search);
    if (!search.found) return false;
    *first_cluster = search.first_cluster;
    const uint8_t* boot = boot_sector_buffer;
    const BiosParamBlock* bpb = bpb_of(boot);
    if (volume_fat_kind != FatKind::FAT32) {
        *sector = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * fat_size_sectors(boot) +
                  search.index / DIR_ENTRIES_PER_SECTOR;
        return true;
    }
    // The FAT32 root is a chain: the entry lies in its cluster number
    // index / entries-per-cluster. The walk has been along it already.
    uint32_t per_cluster = uint32_t(bpb->sectors_per_cluster) * DIR_ENTRIES_PER_SECTOR;
    uint32_t cluster = bpb->root_cluster.get();
    uint32_t loaded = 0xFFFFFFFFu;
    uint32_t clusters = data_cluster_count(boot);
    for (uint32_t step = search.index / per_cluster; step > 0; --step) {
        cluster = next_cluster(cluster, loaded, bpb->reserved_sectors.get());
        if (cluster < 2 || cluster > clusters + 1) return false;
    }
    *sector = cluster_sector(boot, cluster) + (search.index % per_cluster) / DIR_ENTRIES_PER_SECTOR;
    return true;
}

// The boot image file, sectors from first on, against the digest taken
// while it was written.
void compare_with_digest(uint32_t first, uint32_t size) {
    uint8_t* medium = buffer;
    uint32_t piece_sectors = 2 * half_sectors;
    uint32_t count = uint32_t((uint64_t(size) + SECTOR_SIZE - 1) / SECTOR_SIZE);
    read_back.begin(size);
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < piece_sectors ? count - done : piece_sectors;
        if (!read_medium(first + done, n, medium)) {
            compare_with_device(first + done, n);
            medium_did_not_keep(first + done);  // unreadable, yet it reads now: still not kept
        }
        uint32_t before = read_back.finished;
        read_back.feed(medium, n * SECTOR_SIZE);
        for (uint32_t s = before; s < read_back.finished && s < written.finished; ++s) {
            if (read_back.done[s] == written.done[s]) continue;
            uint32_t segment_sectors = written.segment_bytes / SECTOR_SIZE;
            uint32_t start = first + s * segment_sectors;
            uint32_t length = segment_sectors;
            if (s * segment_sectors + length > count) length = count - s * segment_sectors;
            uint32_t i = first_differing_sector(start, length);
            medium_did_not_keep(start + (i < length ? i : 0));
        }
        done += n;
    }
}

// A card that claims more than it holds often maps every offset to the
// offset modulo what it holds, a power of two. Each sector of the new file
// then reads back as written, from where it landed, but it landed over
// another file's data (or the partition table, or free space) that the rest
// of the read-back never looks at. So each of two sectors of the file, S
// counted from the start of the disk, is compared with sector S mod 2^j for
// every power of two from SMALLEST_FOLD up to S: where S lands on a card of
// that size. The file's first sector (the loader's, never all one byte)
// lands wherever a card smaller than the file's start folds it; its last
// covers a card that ends inside the file too, unless it is all one byte,
// as free space often is. An honest medium holds other bytes there, except
// by chance (an older copy of the same image, at such a distance); where
// they are the same, one write settles it: the file's sector is written
// inverted, and a medium where the other sector then reads inverted too
// keeps both in one place. The file's sector gets its bytes back either
// way, and is read back. This runs before sector 0 points at the file, so a
// power loss in the middle of a trial leaves a drive that boots what it
// booted before; nothing takes an interruption meanwhile.
constexpr uint32_t SMALLEST_FOLD = 128;  // sectors: 64 KiB, below any card sold

// The medium keeps volume sectors a and b apart; kept holds what a holds.
bool kept_apart(uint32_t a, uint32_t b, const uint8_t* kept, uint8_t* scratch) {
    for (uint32_t i = 0; i < SECTOR_SIZE; ++i) scratch[i] = uint8_t(~kept[i]);
    write_sector(a, scratch);
    bool apart = !flush_target() || !read_medium(b, 1, scratch);
    for (uint32_t i = 0; !apart && i < SECTOR_SIZE; ++i) apart = scratch[i] != uint8_t(~kept[i]);
    write_sector(a, kept);
    if (!flush_target() || !read_medium(a, 1, scratch) || memcmp(scratch, kept, SECTOR_SIZE) != 0)
        medium_did_not_keep(a);
    return apart;
}

// Sector `sample` of the file that lies on volume sectors first to last did
// not land elsewhere too.
// Where volume sector sample lands on a card of fold sectors, when that is
// on the volume and outside the file (first to last), whose own sectors the
// read-back of its digest looks at.
bool landing_place(uint32_t sample, uint32_t fold, uint32_t first, uint32_t last, uint32_t* landed) {
    uint32_t hidden = hidden_sectors_of_new_boot_sector;
    uint32_t at = (hidden + sample) & (fold - 1);
    if (at < hidden) return false;  // in front of the volume, which is all we reach
    at -= hidden;
    if (at >= first && at <= last) return false;
    *landed = at;
    return true;
}

void check_landing_places(uint32_t sample, uint32_t first, uint32_t last) {
    uint8_t* kept = buffer;
    uint8_t* other = buffer + half_sectors * SECTOR_SIZE;
    uint32_t on_disk = hidden_sectors_of_new_boot_sector + sample;
    uint32_t landed;
    bool anywhere = false;
    for (uint32_t fold = SMALLEST_FOLD; fold != 0 && fold <= on_disk && !anywhere; fold <<= 1)
        anywhere = landing_place(sample, fold, first, last, &landed);
    if (!anywhere) return;  // nothing to read, as on a small volume
    if (!read_medium(sample, 1, kept)) medium_did_not_keep(sample);
    uint32_t same = 1;
    while (same < SECTOR_SIZE && kept[same] == kept[0]) ++same;
    if (same == SECTOR_SIZE) return;
    // Where the next larger card folds the sector to the same place (the
    // bit that tells them apart is clear), that place was looked at already.
    uint32_t looked_at = 0xFFFFFFFFu;
    for (uint32_t fold = SMALLEST_FOLD; fold != 0 && fold <= on_disk; fold <<= 1) {
        if (!landing_place(sample, fold, first, last, &landed) || landed == looked_at) continue;
        looked_at = landed;
        if (!read_medium(landed, 1, other) || memcmp(kept, other, SECTOR_SIZE) != 0) continue;
        if (!kept_apart(sample, landed, kept, other)) medium_did_not_keep(sample, &landed);
    }
}

}  // namespace

void lend_read_back_buffer(uint8_t* data, uint32_t size) {
    lent = data;
    lent_bytes = data ? size : 0;
}

void begin_written_digest(uint32_t size) { written.begin(size); }

void digest_written(const void* data, uint32_t count) {
    // Without the read-back nobody asks for the digest.
    if (verify_after_install) written.feed(static_cast<const uint8_t*>(data), count);
}

void verify_landing_places(const uint8_t* sector0, const char* temp_path, uint32_t first_cluster, uint32_t size) {
    if (!verify_after_install || size == 0 || !open_medium_reader()) return;
    target_path_text = temp_path;
    restore_sector = nullptr;
    hidden_sectors_of_new_boot_sector = bpb_of(sector0)->hidden_sectors.get();
    // Two sectors, one per half, placed for the reader: in the lent block
    // (which stays lent for the read-back after sector 0), or in a block of
    // their own where none was lent.
    uint32_t usable = 0;
    buffer = lent ? medium_read_area(lent, lent_bytes, &usable) : nullptr;
    held = nullptr;
    if (usable < 2 * SECTOR_SIZE) {
        held = static_cast<uint8_t*>(malloc(2 * SECTOR_SIZE + BUFFER_ALIGN));
        buffer = held ? medium_read_area(held, 2 * SECTOR_SIZE + BUFFER_ALIGN, &usable) : nullptr;
        if (!buffer || usable < 2 * SECTOR_SIZE) {
            say(Say::failure, "Out of memory");
            fatal_exit();
        }
    }
    half_sectors = 1;
    uint32_t file_start = cluster_sector(boot_sector_buffer, first_cluster);
    uint32_t file_end = file_start + (size - 1) / SECTOR_SIZE;
    check_landing_places(file_start, file_start, file_end);
    if (file_end != file_start) check_landing_places(file_end, file_start, file_end);
    close_medium_reader();
    free(held);
    held = buffer = nullptr;
}

void verify_on_medium(const uint8_t* sector0, const uint8_t* restore, const char* final_path, const char* saved_path,
                      uint32_t first_cluster, uint32_t size) {
    if (!verify_after_install || !open_medium_reader()) return;
    target_path_text = final_path;
    restore_sector = restore;
    hidden_sectors_of_new_boot_sector = bpb_of(sector0)->hidden_sectors.get();
    // Two halves of a piece, no larger than the file needs; half the copy's
    // piece at most, so that the read-back never holds more memory than the
    // copy did (reads of 512 KiB are long enough to run at the medium's pace).
    uint32_t bytes = copy_piece_limit() / 2;
    uint64_t file_bytes = 2 * ((uint64_t(size) + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
    if (file_bytes < bytes) bytes = file_bytes < 2 * SECTOR_SIZE ? 2 * SECTOR_SIZE : uint32_t(file_bytes);
    // The copy's buffer, where it is larger, saves taking another: the
    // read-back then reads in pieces of the copy's size (on DOS, whose heap
    // holds one such buffer, about twice what it could take beside it).
    uint32_t usable = 0;
    uint8_t* area = lent ? medium_read_area(lent, lent_bytes, &usable) : nullptr;
    usable = usable / (2 * SECTOR_SIZE) * (2 * SECTOR_SIZE);
    lent = nullptr;
    lent_bytes = 0;
    held = nullptr;
    if (usable < bytes) {
        // A block of its own where the lent one is smaller, but none
        // smaller than the lent one, which serves where the heap has no
        // more (the DOS build's, with the lent one in it).
        for (;;) {
            held = static_cast<uint8_t*>(malloc(bytes + BUFFER_ALIGN));
            if (held || bytes <= 2 * SECTOR_SIZE || bytes / 2 <= usable) break;
            bytes /= 2;
        }
    }
    if (held) {
        // BUFFER_ALIGN more than asked for leaves at least two sectors
        // (and on POSIX and Windows the whole request) where the reader
        // reads best.
        uint32_t own = 0;
        buffer = medium_read_area(held, bytes + BUFFER_ALIGN, &own);
        own = own / (2 * SECTOR_SIZE) * (2 * SECTOR_SIZE);
        if (own < bytes) bytes = own;
    } else if (usable >= 2 * SECTOR_SIZE) {
        buffer = area;
        bytes = usable;
    } else {
        say(Say::failure, "Out of memory");
        fatal_exit();
    }
    half_sectors = bytes / SECTOR_SIZE / 2;

    // What the BIOS loads first, then what it loads next, then what the
    // file system needs to keep the file where it is.
    if (!read_medium(0, 1, buffer) || memcmp(buffer, sector0, SECTOR_SIZE) != 0) medium_did_not_keep(0);
    uint32_t file_start = cluster_sector(boot_sector_buffer, first_cluster);
    compare_with_digest(file_start, size);
    uint32_t cluster_size = uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE;
    uint32_t clusters = uint32_t((uint64_t(size) + cluster_size - 1) / cluster_size);
    if (clusters > 0) compare_fat_entries(first_cluster, first_cluster + clusters - 1);
    // The file's entry, BOOTSECT.QVT's entry and its sector, each read back
    // once (the two entries mostly share a directory sector), adjacent ones
    // in one read (a fresh volume has the saved sector right behind the
    // root directory).
    uint32_t single[3];
    uint32_t singles = 0;
    uint32_t sector, cluster;
    if (root_entry_sector(final_path, &sector, &cluster)) single[singles++] = sector;
    if (root_entry_sector(saved_path, &sector, &cluster)) {
        single[singles++] = sector;
        if (cluster >= 2 && cluster <= data_cluster_count(boot_sector_buffer) + 1)
            single[singles++] = cluster_sector(boot_sector_buffer, cluster);
    }
    for (uint32_t i = 1; i < singles; ++i)
        for (uint32_t j = i; j > 0 && single[j] < single[j - 1]; --j) {
            uint32_t swap = single[j];
            single[j] = single[j - 1];
            single[j - 1] = swap;
        }
    for (uint32_t i = 0; i < singles;) {
        uint32_t end = i + 1;
        while (end < singles && single[end] <= single[end - 1] + 1) ++end;
        compare_with_device(single[i], single[end - 1] - single[i] + 1);
        i = end;
    }
    close_medium_reader();
    free(held);
    held = buffer = nullptr;
}
