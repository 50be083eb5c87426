#include "install/install.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "install/appimage.h"
#include "install/boot_geometry.h"
#include "install/bootparams.h"
#include "install/loader_image.h"
#include "install/space.h"
#include "install/verify.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

namespace {

// The section copy goes through one buffer of at most the platform's
// piece size (copy_piece_limit), so that memory does not grow with the
// application; smaller buffers are tried down to COPY_BUFFER_MIN when the
// heap cannot give the largest.
constexpr uint32_t COPY_BUFFER_MIN = 1024;
constexpr uint32_t COPY_BUFFER_STEP = 1024;

// Bytes of the boot image file written so far, and its size: what
// show_copy_progress is told after every piece of a section.
uint32_t copy_done;
uint32_t copy_total;


void set_drive(char* path, char drive_letter) { path[0] = drive_letter; }

// The new file could not be written completely: stop; fatal_exit removes
// it again, so that nothing half-written is left in the root directory.
[[noreturn]] void write_failed(const char* path) {
    say(Say::failure, "Error writing boot image file %s\n", path);
    fatal_exit();
}

// A null file is one that found no room: nothing is written, the
// progress goes on to the placement check, which sends the install back.
// What is written is digested on its way, for the read-back at the end.
void write_or_fail(TFile* file, const char* path, const void* data, uint32_t count) {
    if (file && !tfile_write(file, data, count)) write_failed(path);
    digest_written(data, count);
}

// Makes what was written so far durable before a write that depends on it;
// stops when the medium cannot, saying what became of sector 0.
void make_durable(const char* what, const char* outcome = "boot sector not changed") {
    if (flush_target()) return;
    say(Say::failure, "Unable to make %s durable on the target, %s\n", what, outcome);
    fatal_exit();
}

// Saves the volume's boot sector as saved_path so that the file is never
// there half-written: under a temporary name first, made durable, then
// renamed. A damaged file of that name (replace) goes first.
void save_boot_sector(char drive_letter, const char* saved_path, bool replace) {
    char temp_path[TARGET_PATH_SIZE];
    bool ok = tfile_create_temp(drive_letter, temp_path, sizeof temp_path);
    if (ok) {
        track_leftover(temp_path, nullptr);
        TFile* out = tfile_open_write(temp_path);
        track_leftover(temp_path, out);
        ok = out && tfile_write(out, boot_sector_buffer, SECTOR_SIZE);
        leftover_closed();
        if (out && !tfile_close(out)) ok = false;
    }
    if (ok) ok = flush_target();
    if (ok && replace) {
        ClusterRun none = {0, 0};
        ok = remove_root_file(drive_letter, saved_path + 3, none, false);
    }
    if (ok) ok = tfile_rename(temp_path, saved_path);
    if (!ok) {
        say(Say::failure, "Unable to save the boot sector to %s, boot sector not changed\n", saved_path);
        fatal_exit();
    }
    keep_leftover();
    boot_sector_saved_now = true;
    tfile_set_attr(saved_path, BOOT_FILE_ATTRIBUTES);
    make_durable("the saved boot sector");
}

// What sector 0 holds while the install runs: the loader of an earlier
// install (loader) or not, and the sector that goes back in its place when
// the boot image that loader loads is deleted (replacement).
struct Sector0State {
    bool loader;
    const uint8_t* replacement;
};
Sector0State sector0_state;

// A stop between the deletion of the old boot images and sector 0: sector 0
// must not go on loading a file that is gone, whose clusters the next file
// written may take. Ends the process (the new file is removed on the way).
[[noreturn]] void stop_before_boot_sector() {
    if (sector0_state.loader && !loaded_image_is_held(boot_sector_buffer)) {
        write_sector(0, sector0_state.replacement);
        sector0_now = Sector0Now::ORIGINAL_BACK;
        if (flush_target()) say(Say::failure, "Sector 0 loaded a boot image file that is deleted now: the original boot sector is back\n");
    }
    fatal_exit();
}

// What an interruption before the new sector 0 says: sector 0 may already
// hold the original boot sector in place of the old loader.
const char* before_boot_sector() {
    return sector0_now == Sector0Now::AS_BEFORE ? interrupted_before_boot_sector : interrupted_with_original_back;
}

const char* saved_state_text(SavedSector saved) {
    switch (saved) {
    case SavedSector::MISSING: return "missing";
    case SavedSector::FOREIGN: return "from another volume";
    default: return "damaged";
    }
}

}  // namespace

TFile* open_temp_image(const char* path) {
    track_leftover(path, nullptr);
    TFile* file = tfile_open_write(path);
    track_leftover(path, file);
    if (!file) {
        say_error("unable to create application image on disk", path, nullptr);
        fatal_exit();
    }
    return file;
}

CopyBuffer take_copy_buffer(const ApplicationImage* image) {
    uint32_t largest = 0;
    int count = app_section_count(image->header);
    for (int i = 0; i < count; ++i) {
        const SectionEntry* entry = app_section(image->header, i);
        if ((entry->flags & SECTION_PRESENT) && entry->file_size.get() > largest) largest = entry->file_size.get();
    }
    CopyBuffer buffer = {nullptr, 0, 0};
    if (largest == 0) return buffer;
    uint32_t limit = copy_piece_limit();
    uint32_t size = largest < limit ? round_up_512(largest) : limit;
    for (;;) {
        buffer.data = static_cast<uint8_t*>(malloc(size));
        if (buffer.data || size <= COPY_BUFFER_MIN) break;
        size = size - COPY_BUFFER_STEP < COPY_BUFFER_MIN ? COPY_BUFFER_MIN : size - COPY_BUFFER_STEP;
    }
    if (!buffer.data) {
        say(Say::failure, "Out of memory");
        fatal_exit();
    }
    buffer.size = size;
    return buffer;
}

void finish_copy(TFile* dest, const char* dest_path, CopyBuffer* copy) {
    if (dest && copy->filled != 0) write_or_fail(dest, dest_path, copy->data, copy->filled);
    copy->filled = 0;
}

void copy_section(ApplicationImage* image, TFile* dest, const char* dest_path, CopyBuffer* copy, uint32_t offset,
                  uint32_t count) {
    if (!dest) return;
    if (fseek(image->file, long(offset), SEEK_SET) != 0) {
        say(Say::failure, "Application file truncated\n");
        fatal_exit();
    }
    // Pieces that fill the buffer up, then the rest zero-filled up to a
    // whole sector: the same bytes as one read of the rounded-up section.
    uint32_t left = count;
    while (left > 0) {
        uint32_t room = copy->size - copy->filled;
        uint32_t piece = left < room ? left : room;
        uint8_t* at = copy->data + copy->filled;
        if (fread(at, 1, piece, image->file) != piece) {
            say(Say::failure, "Application file truncated\n");
            fatal_exit();
        }
        // The buffer and what waits in it are whole numbers of sectors, so
        // the zero fill of the last piece always fits behind its data.
        uint32_t padded = piece;
        if (piece == left) {
            padded = round_up_512(piece);
            memset(at + piece, 0, padded - piece);
        }
        copy->filled += padded;
        if (copy->filled == copy->size) finish_copy(dest, dest_path, copy);
        copy_done += padded;
        show_copy_progress(copy_done, copy_total);
        left -= piece;
        stop_if_interrupted(before_boot_sector());
    }
}

bool boot_image_name(char drive_letter, const char* app_path, char* out, size_t cap) {
    const char* base = app_path;
    for (const char* p = app_path; *p; ++p)
        if (strchr(host_path_separators, *p)) base = p + 1;
    const char* dot = strrchr(base, '.');
    size_t base_length = dot ? size_t(dot - base) : strlen(base);
    if (3 + base_length + 4 + 1 > cap) return false;
    out[0] = drive_letter;
    out[1] = ':';
    out[2] = '\\';
    // Names on the FAT volume are upper case, whatever case the host path has.
    for (size_t i = 0; i < base_length; ++i) out[3 + i] = ascii_upper(base[i]);
    memcpy(out + 3 + base_length, ".QVA", 5);
    return true;
}

namespace {

// What one install run carries from stage to stage. It lives on
// install_image's stack, as its locals did: two paths on the target and one
// sector, nothing larger (the DOS build's stack is small).
struct InstallRun {
    char drive_letter;
    uint8_t bios_drive;
    const char* app_path;
    bool delete_old_first;              // the retry: old boot images go before the new file is written
    ApplicationImage image;
    uint32_t boot_image_size;           // the loader behind sector 0, the header and the sections
    uint32_t hidden_sectors;            // where the volume starts on its disk
    char final_path[TARGET_PATH_SIZE];  // the name the new file gets: "X:\NAME.QVA"
    char saved_path[sizeof "X:\\BOOTSECT.QVT"];
    uint8_t saved_sector[SECTOR_SIZE];  // the original boot sector, or one that boots nothing
    SavedSector saved;                  // what saved_path held when the run began
    bool original_known;                // saved_sector is the drive's own boot sector
    bool loader_on_sector0;             // sector 0 holds the loader of an earlier install
    uint32_t loaded_cluster;            // first cluster of the file that loader loads, or 0
    char temp_path[TARGET_PATH_SIZE];   // the new file's temporary name
    bool named_at_once;                 // temp_path is final_path: the file is written under its final name
    TFile* out;                         // the new file; null once it found no room
    int32_t first_cluster;              // where the new file lies, or -1 when not in one run
    CopyBuffer copy;                    // the copy's memory, kept for the read-back
};

// Closes the application image file and lets its header go, where the
// run hands the decision back to its caller before the new file is written.
void close_application(InstallRun* run) {
    fclose(run->image.file);
    free(run->image.header);
}

// The loader, the target and the application image; the application's
// disk buffer must hold the loader and lie where the boot sector stage can
// copy itself into it.
void open_application(InstallRun* run) {
    hold_interruptions();
    load_disk_loader(alternate_loader_path);
    run->boot_image_size = loader_size - SECTOR_SIZE;

    open_target(run->drive_letter);

    read_application_image(run->app_path, &run->image);
    run->boot_image_size += run->image.sections_size;

    const SectionEntry* disk_buffer = app_section(run->image.header, run->image.disk_buffer_entry);
    if (disk_buffer->mem_size.get() < loader_size + 1024u) {
        say(Say::failure, "Disk buffer too small");
        fatal_exit();
    }
    uint32_t disk_buffer_paragraph = disk_buffer->address.get() / 16;
    if (disk_buffer_paragraph > 0xFFFF) {
        say(Say::failure, "Disk buffer must lie below 1 MB");
        fatal_exit();
    }
    // The boot sector stage copies itself upward from 7C00h into the disk
    // buffer; a buffer that starts inside that sector, above its start,
    // would overwrite bytes not yet copied.
    if (disk_buffer_paragraph >= MOVE_OVERLAP_FIRST_SEGMENT && disk_buffer_paragraph <= MOVE_OVERLAP_LAST_SEGMENT) {
        say(Say::failure, "Disk buffer overlaps the boot sector at 7C00h");
        fatal_exit();
    }
}

// Sector 0 into boot_sector_buffer: a FAT volume of 512-byte sectors
// (RESULT_BAD_SECTOR_SIZE, all closed, when the sectors are of another
// size) that the loader can reach.
ResultCode check_volume(InstallRun* run) {
    read_sector(0, boot_sector_buffer);
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    if (bpb->bytes_per_sector.get() != SECTOR_SIZE) {
        close_application(run);
        close_target();
        return RESULT_BAD_SECTOR_SIZE;
    }
    if (const char* why = check_volume_geometry(boot_sector_buffer)) {
        say(Say::failure, "Target drive holds no usable FAT file system: %s\n", why);
        fatal_exit();
    }
    volume_fat_kind = fat_kind(boot_sector_buffer);
    // image_start_sector and the loader's reads count from the start of the
    // disk in 32 bits: a volume that reaches beyond them cannot be booted.
    run->hidden_sectors = volume_hidden_sectors(bpb->hidden_sectors.get());
    uint32_t volume_sectors =
        bpb->total_sectors_16.get() != 0 ? uint32_t(bpb->total_sectors_16.get()) : bpb->total_sectors_32.get();
    if (uint64_t(run->hidden_sectors) + volume_sectors > 0x100000000ull) {
        say(Say::failure, "Target drive holds no usable FAT file system: it ends beyond sector 4294967295 of its disk\n");
        fatal_exit();
    }
    // The loader reads a diskette by CHS with the parameter block's geometry
    // as it stands (08h would give the drive's, not the diskette's): one
    // that is not its format's makes it read, and run, the wrong sectors.
    bool hard_disk = is_hard_disk_volume(bpb->media, bpb->hidden_sectors.get()) || run->hidden_sectors != 0;
    if (const DisketteFormat* format = wrong_diskette_geometry(boot_sector_buffer, run->bios_drive, hard_disk)) {
        say(Say::failure, "Target drive is a %u KiB diskette whose parameter block gives the geometry %u/%u "
                          "(heads/sectors per track), but the %u KiB format is %u/%u: the loader would read the "
                          "wrong sectors; format it again, boot sector not changed\n",
                          unsigned(format->kib), unsigned(bpb->head_count.get()), unsigned(bpb->sectors_per_track.get()),
                          unsigned(format->kib), unsigned(format->heads), unsigned(format->sectors_per_track));
        fatal_exit();
    }
    return RESULT_OK;
}

// The name the new file will have must be free, or be an old boot image
// file that goes before the rename; found out before anything is written.
void check_final_name(InstallRun* run) {
    if (!boot_image_name(run->drive_letter, run->app_path, run->final_path, sizeof run->final_path)) {
        say(Say::failure, "Application name too long for the target drive: %s\n", run->app_path);
        fatal_exit();
    }
    if (const char* holder = final_name_taken(run->final_path)) {
        say(Say::failure, "%s is taken by %s on the target drive, boot sector not changed\n", run->final_path, holder);
        fatal_exit();
    }
    // Where the file services free a whole chain with its entry, a file
    // that the install would delete and that shares clusters with another
    // stops it here, before anything is written.
    refuse_shared_deletions(run->drive_letter);
}

// Keep the drive's own boot sector once, before anything is changed.
// Only a file of exactly one sector that describes this volume counts as
// that copy. On a drive whose sector 0 an earlier install already
// replaced, a lost copy cannot be made again: the install goes on
// without one, and says so.
void find_original(InstallRun* run) {
    memcpy(run->saved_path, "X:\\BOOTSECT.QVT", sizeof run->saved_path);
    set_drive(run->saved_path, run->drive_letter);
    run->saved = read_saved_sector(run->saved_path, run->saved_sector);
    if (run->saved == SavedSector::SOUND && !saved_sector_belongs(run->saved_sector, boot_sector_buffer))
        run->saved = SavedSector::FOREIGN;
    run->loader_on_sector0 = is_loader_boot_sector(boot_sector_buffer);
    run->original_known = run->saved == SavedSector::SOUND || !run->loader_on_sector0;
    // Said once per run, though the retry comes here again.
    static bool said_unknown = false;
    if (!run->original_known && !said_unknown) {
        said_unknown = true;
        say(Say::warning, "The original boot sector is unknown: sector 0 already holds the disk loader and %s is %s; "
                          "installing without it, /remove will not be possible on this drive\n",
                          run->saved_path, saved_state_text(run->saved));
    }
    if (!run->original_known) make_neutral_boot_sector(run->saved_sector, boot_sector_buffer);
}

// The rename comes after sector 0 points at the new file: the root
// directory must have room for the name, beside a saved boot sector
// file still to be written.
void check_room_for_name(const InstallRun* run) {
    if (!root_has_room_for_name(run->final_path, run->saved != SavedSector::SOUND && run->original_known ? 1 : 0)) {
        say(Say::failure, "Unable to rename the new boot image file to %s: the root directory has no room for the name, "
                          "boot sector not changed\n",
                          run->final_path);
        fatal_exit();
    }
}

// Sector 0 and the root directory as earlier runs left them, settled
// before this run takes any room.
void settle_earlier_runs(InstallRun* run) {
    // A loader whose boot image file is gone (deleted by a stopped install
    // or by another program) loads clusters that the file system counts as
    // free: the next file written may take them. The drive gets its own boot
    // sector back (or, when that is unknown, one that boots nothing), on the
    // medium, before this install writes anything.
    run->loaded_cluster = 0;
    if (run->loader_on_sector0 && !loaded_image_is_held(boot_sector_buffer, &run->loaded_cluster)) {
        say(Say::warning, "The boot image that sector 0 loads is gone; putting the original boot sector back first\n");
        write_sector(0, run->saved_sector);
        sector0_now = run->original_known ? Sector0Now::ORIGINAL_BACK : Sector0Now::NOTHING_BOOTS;
        make_durable("the restored boot sector", "nothing else changed");
        run->loader_on_sector0 = false;
        run->loaded_cluster = 0;
    }
    sector0_state.loader = run->loader_on_sector0;
    sector0_state.replacement = run->saved_sector;

    // What earlier runs left: their temporary files go, and old boot image
    // files whose clusters are no longer their own lose their entries, so
    // that nothing deleted later frees another file's clusters. Then the
    // lost clusters of ours: those a stop left inside the runs these
    // entries named (a file cut to its head, or one whose run was not linked
    // in yet) are free once the entries are gone.
    adopt_loaded_leftover(run->drive_letter, run->loaded_cluster);
    reclaim_leftovers(run->drive_letter, run->loaded_cluster);
    ClusterRun none = {0, 0};
    if (!drop_unsound_old_images(run->drive_letter, none)) fatal_exit();
    reclaim_lost_chains();
    check_target_space(run->drive_letter, run->boot_image_size);
}

// The drive's own boot sector goes to BOOTSECT.QVT when that holds no
// sound copy and the original is known; from now on it is what goes back.
void save_original(InstallRun* run) {
    if (run->saved == SavedSector::SOUND || !run->original_known) return;
    save_boot_sector(run->drive_letter, run->saved_path, run->saved != SavedSector::MISSING);
    memcpy(run->saved_sector, boot_sector_buffer, SECTOR_SIZE);
}

// The retry: the old boot images go before the new file is written.
// RESULT_NOT_CONTIGUOUS (explained, all closed) when the new file would not
// find its run even then.
ResultCode delete_old_images_first(InstallRun* run) {
    // Deleting the old boot images is worth it only when the new file
    // then finds its run; otherwise the drive keeps what it boots.
    if (!run_fits_without_old_images(run->boot_image_size)) {
        close_application(run);
        explain_no_contiguous_run(run->drive_letter, run->boot_image_size);
        explain_temp_files(run->drive_letter);
        explain_lost_clusters();
        close_target();
        return RESULT_NOT_CONTIGUOUS;
    }
    // Sector 0 may load one of the files about to be deleted, whose
    // clusters the new file may then take: the drive gets its own boot
    // sector back first, on the medium, before anything is freed.
    if (sector0_state.loader) {
        if (run->original_known)
            say(Say::warning, "The old boot image files go first: the drive boots its original boot sector "
                              "until the install is complete\n");
        else
            say(Say::warning, "The old boot image files go first: the drive boots nothing until the install is complete\n");
        write_sector(0, run->saved_sector);
        sector0_now = run->original_known ? Sector0Now::ORIGINAL_BACK : Sector0Now::NOTHING_BOOTS;
        make_durable("the restored boot sector", "no boot image file deleted");
        sector0_state.loader = false;
    }
    ClusterRun none = {0, 0};
    if (!delete_old_images(run->drive_letter, none)) fatal_exit();
    return RESULT_OK;
}

// The new file under a temporary name, open for writing. A root directory
// without a free entry: deleting the old boot images makes room, as the
// retry does for a full disk (RESULT_NOT_CONTIGUOUS, all closed).
ResultCode create_temp_image(InstallRun* run) {
    // Where a rename needs a free entry of its own, a root directory that
    // the retry's deletions left with a single free entry has room for
    // the new file but none for its rename: the file is written under its
    // final name. On this road sector 0 loads no boot image file, so a
    // stop leaves an old boot image file that the next run deletes.
    run->named_at_once = run->delete_old_first && tfile_rename_needs_free_entry() &&
                         !root_has_room_for_name(run->final_path, 1);
    if (run->named_at_once) {
        memcpy(run->temp_path, run->final_path, sizeof run->temp_path);
        run->out = open_temp_image(run->temp_path);
        return RESULT_OK;
    }
    if (!tfile_create_temp(run->drive_letter, run->temp_path, sizeof run->temp_path)) {
        char name[TARGET_PATH_SIZE];
        char pattern[] = "X:\\*.QVA";
        set_drive(pattern, run->drive_letter);
        if (!run->delete_old_first && tfile_find_first(pattern, BOOT_IMAGE_SEARCH_MASK, name, sizeof name)) {
            close_application(run);
            close_target();
            return RESULT_NOT_CONTIGUOUS;
        }
        char root[] = "X:\\";
        set_drive(root, run->drive_letter);
        say_error("unable to create application image on disk", root, nullptr);
        fatal_exit();
    }
    run->out = open_temp_image(run->temp_path);
    return RESULT_OK;
}

// The loader's second sector, the file's first, goes to the medium
// before the file is extended: a stop at any later point leaves a file,
// or a chain of clusters, whose head says that this program wrote it
// (temp_file_is_ours), which the next run recognises and frees. The
// file system is told the full size, so that the head lands where the
// whole file finds a run.
// Then the file is extended to its full length, so that its clusters
// are allocated in one go. A disk without room for it (the old boot
// image files still hold it) takes the same road as a file that is not
// contiguous, with the same progress lines. Returns the bytes of the head.
uint32_t write_head_and_extend(InstallRun* run) {
    say(Say::progress, "writing boot loader to disk...\n");
    uint32_t head_bytes = loader_size > SECTOR_SIZE ? SECTOR_SIZE : 0;
    begin_written_digest(run->boot_image_size);
    if (head_bytes) {
        tfile_expect_size(run->out, run->boot_image_size);
        if (tfile_write(run->out, loader_image + SECTOR_SIZE, head_bytes)) {
            digest_written(loader_image + SECTOR_SIZE, head_bytes);
            make_durable("the head of the boot image file");
        } else {
            discard_leftover();
            run->out = nullptr;
        }
    }

    uint8_t zero = 0;
    if (run->out && (!tfile_seek(run->out, run->boot_image_size - 1) || !tfile_write(run->out, &zero, 1) ||
                     !tfile_seek(run->out, head_bytes))) {
        discard_leftover();
        run->out = nullptr;
    }
    return head_bytes;
}

// The rest of the loader, the application header and the present sections,
// in the order the loader reads them; the application file is closed, and
// so is the new file.
void write_application(InstallRun* run, uint32_t head_bytes) {
    ApplicationImage& image = run->image;
    write_or_fail(run->out, run->temp_path, loader_image + SECTOR_SIZE + head_bytes, loader_size - SECTOR_SIZE - head_bytes);
    say(Say::progress, "writing app header to disk...\n");
    write_or_fail(run->out, run->temp_path, image.header, image.header_buffer_size);
    image.header = shrink_header(image.header, SECTION_TABLE_OFFSET + 16u * app_section_count(image.header));
    say(Say::progress, "writing application to disk");
    copy_total = run->boot_image_size;
    copy_done = loader_size - SECTOR_SIZE + image.header_buffer_size;
    int count = app_section_count(image.header);
    run->copy = run->out ? take_copy_buffer(&image) : CopyBuffer{nullptr, 0, 0};
    CopyBuffer& copy = run->copy;
    // Told once before the first section too, so that a bar that shows
    // instead of the section dots is there before the first dot.
    show_copy_progress(copy_done, copy_total);
    for (int i = 0; i < count; ++i) {
        const SectionEntry* entry = app_section(image.header, i);
        if (!(entry->flags & SECTION_PRESENT)) continue;
        say(Say::progress, ".");
        fflush(stdout);
        copy_section(&image, run->out, run->temp_path, &copy, image.data_offset[i], entry->file_size.get());
    }
    finish_copy(run->out, run->temp_path, &copy);
    fclose(image.file);
    leftover_closed();
    if (run->out && !tfile_close(run->out)) write_failed(run->temp_path);
}

// The new file must lie in one run of clusters; else it goes again and the
// run ends RESULT_NOT_CONTIGUOUS (the retry explains why, all closed).
ResultCode place_image(InstallRun* run) {
    say(Say::progress, "\nchecking disk integrity...\n");
    // The copy has ended: its buffer takes the FAT sectors of the file's
    // run for this check and the one before sector 0, in as few reads as
    // it holds (on DOS within one 64 KiB page, as the reader wants it).
    uint32_t usable = 0;
    uint8_t* area = run->copy.data ? medium_read_area(run->copy.data, run->copy.size, &usable) : nullptr;
    lend_fat_run_buffer(area, usable / SECTOR_SIZE);
    run->first_cluster = run->out ? locate_contiguous_file(run->temp_path, boot_sector_buffer, run->boot_image_size) : -1;
    if (run->first_cluster != -1) return RESULT_OK;
    discard_leftover();
    free(run->image.header);
    lend_fat_run_buffer(nullptr, 0);
    free(run->copy.data);
    if (run->delete_old_first) {
        explain_no_contiguous_run(run->drive_letter, run->boot_image_size);
        explain_temp_files(run->drive_letter);
        explain_lost_clusters();
    }
    close_target();
    return RESULT_NOT_CONTIGUOUS;
}

// The loader's sector 0 for this volume and this application: the volume's
// parameter block, and the boot parameters that name the new file's first
// sector and the application's segments. Returns it (loader_image).
uint8_t* fill_boot_sector(InstallRun* run) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint8_t* header = run->image.header;
    const SectionEntry* disk_buffer = app_section(header, run->image.disk_buffer_entry);
    uint8_t* sector0 = loader_image;
    memcpy(sector0 + BPB_FIRST, boot_sector_buffer + BPB_FIRST, BPB_END - BPB_FIRST);
    wr32(sector0 + offsetof(BiosParamBlock, hidden_sectors), run->hidden_sectors);
    BootParams* params = boot_params_of(sector0);
    uint32_t image_start_sector = run->hidden_sectors + bpb->reserved_sectors.get() +
                                  uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector_buffer) +
                                  (uint32_t(bpb->root_entries.get()) * 32u + 511u) / 512u +
                                  (uint32_t(run->first_cluster) - 2) * bpb->sectors_per_cluster;
    params->image_start_sector.set(image_start_sector);
    params->disk_buffer_segment.set(uint16_t(disk_buffer->address.get() / 16));
    params->disk_buffer_sectors.set(uint16_t(disk_buffer->mem_size.get() / SECTOR_SIZE));
    params->bios_drive = run->bios_drive;
    params->boot_data_segment.set(uint16_t(app_section(header, run->image.boot_data_entry)->address.get() / 16));
    params->boot_code_segment.set(uint16_t(app_section(header, run->image.boot_code_entry)->address.get() / 16));
    memcpy(params->header_section, app_section(header, run->image.header_entry), sizeof params->header_section);
    free(run->image.header);

    say(Say::progress, "boot image file starts at physical sector %lu\n", (unsigned long)image_start_sector);
    return sector0;
}

// The last checks before sector 0, after the barrier: a failure here puts
// back what sector 0 held when it loaded an image that is gone now.
void check_before_boot_sector(const InstallRun* run) {
    // Trust nothing that happened since the placement check: sector 0 is
    // written only when the file still owns exactly the run it will load.
    if (!file_holds_run(uint32_t(run->first_cluster), run->boot_image_size)) {
        say(Say::failure, "The boot image file %s no longer holds the clusters sector 0 would load, boot sector not changed\n",
                          run->temp_path);
        stop_before_boot_sector();
    }

    // A build whose rename needs a free entry of its own stops here, while
    // sector 0 is unchanged, when the root directory will have none.
    if (!run->named_at_once && tfile_rename_needs_free_entry() && !root_has_room_for_name(run->final_path, 0)) {
        say(Say::failure, "Unable to rename %s to %s (the name is taken or the root directory is full), boot sector not changed\n",
                          run->temp_path, run->final_path);
        stop_before_boot_sector();
    }
}

// Writes sector0 to sector 0 and makes it durable; from now on the new file
// stays, whatever happens.
void write_boot_sector(const uint8_t* sector0) {
    say(Say::progress, "writing boot sector...\n");
    keep_leftover();
    write_sector(0, sector0);
    sector0_now = Sector0Now::NEW_LOADER;
    if (!flush_target()) {
        say(Say::failure, "Unable to make the boot sector durable on the target\n");
        fatal_exit();
    }
}

// What sector 0 loaded before goes now: a temporary file that an
// earlier stopped run left to it, and the old boot images. Only what
// they own is freed; the new file's run is never theirs.
void delete_what_sector0_loaded_before(const InstallRun* run) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t cluster_size = uint32_t(bpb->sectors_per_cluster) * SECTOR_SIZE;
    ClusterRun mine = {uint32_t(run->first_cluster),
                       uint32_t((uint64_t(run->boot_image_size) + cluster_size - 1) / cluster_size)};
    reclaim_leftovers(run->drive_letter, uint32_t(run->first_cluster));
    // Named at once, the new file is the only boot image file: the retry
    // deleted the old ones before it was written.
    if (run->named_at_once) return;
    if (!delete_old_images(run->drive_letter, mine)) {
        say(Say::failure, "The boot sector loads the new boot image file under its temporary name %s\n", run->temp_path);
        fatal_exit();
    }
}

// The rename is checked: a name held by something else stops here, and
// the attributes only ever go to the file this install wrote.
void name_new_image(const InstallRun* run) {
    if (!run->named_at_once && !tfile_rename(run->temp_path, run->final_path)) {
        say(Say::failure, "Unable to rename %s to %s (the name is taken or the root directory is full); "
                          "the boot sector loads it under its temporary name\n",
                          run->temp_path, run->final_path);
        fatal_exit();
    }
    tfile_set_attr(run->final_path, BOOT_FILE_ATTRIBUTES);
    make_durable("the boot image file's name", "boot sector written");
}

}  // namespace

ResultCode install_image(char drive_letter, uint8_t bios_drive, const char* app_path, uint32_t delete_old_first) {
    InstallRun run;
    run.drive_letter = drive_letter;
    run.bios_drive = bios_drive;
    run.app_path = app_path;
    run.delete_old_first = (delete_old_first & 1) != 0;
    run.named_at_once = false;
    // The FAT walks read into their own memory until the copy lends them its.
    lend_fat_run_buffer(nullptr, 0);

    // Everything is checked before anything is written: the application,
    // the volume, the name the new file will take, and the original boot
    // sector with room beside it for that name.
    open_application(&run);
    ResultCode result = check_volume(&run);
    if (result != RESULT_OK) return result;
    check_final_name(&run);
    find_original(&run);
    check_room_for_name(&run);
    stop_if_interrupted(before_boot_sector());

    // What earlier runs left is settled before this run takes any room, and
    // the original is saved before sector 0 can change.
    settle_earlier_runs(&run);
    save_original(&run);
    if (run.delete_old_first) {
        result = delete_old_images_first(&run);
        if (result != RESULT_OK) return result;
        stop_if_interrupted(before_boot_sector());
    }

    // The new file under a temporary name: its head durable first, then its
    // full length, then the loader and the application.
    result = create_temp_image(&run);
    if (result != RESULT_OK) return result;
    uint32_t head_bytes = write_head_and_extend(&run);
    stop_if_interrupted(before_boot_sector());
    write_application(&run, head_bytes);
    stop_if_interrupted(before_boot_sector());

    result = place_image(&run);
    if (result != RESULT_OK) return result;
    uint8_t* sector0 = fill_boot_sector(&run);

    // The file's data, its entry and its FAT first, which may take long: an
    // interruption is still taken after it, and the barrier before sector 0
    // stays short.
    make_durable("the boot image file");
    stop_if_interrupted(before_boot_sector());
    // From here to the end nothing takes an interruption: sector 0 points at
    // the new file, the old boot images go, and the new one gets its name.
    check_before_boot_sector(&run);
    // The copy has long ended: its memory serves the read-back (on DOS the
    // heap has room for one such buffer only), between the FAT walks that
    // borrow it too.
    lend_read_back_buffer(run.copy.data, run.copy.size);
    verify_landing_places(sector0, run.temp_path, uint32_t(run.first_cluster), run.boot_image_size);
    // Sector 0 points at the new file while it still has its temporary name,
    // and is on the medium before any old boot image is deleted: sector 0
    // never loads clusters that the file system counts as free. A stop from
    // here on leaves a file that sector 0 loads, which the next run keeps.
    write_boot_sector(sector0);
    delete_what_sector0_loaded_before(&run);
    name_new_image(&run);

    // Exit 0 only when the medium holds what the drive will boot.
    lend_fat_run_buffer(nullptr, 0);
    verify_on_medium(sector0, run.saved_sector, run.final_path, run.saved_path, uint32_t(run.first_cluster),
                     run.boot_image_size);
    free(run.copy.data);
    close_target();
    stop_if_interrupted(interrupted_after_boot_sector);
    return RESULT_OK;
}
