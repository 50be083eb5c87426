/*
 * Builds the --info report of the POSIX build and two checks made around an install.
 * posix_show_info reads the target through a dry-run overlay and lets inspect_drive fill a
 * DriveFacts. collect_problems, collect_warnings and collect_leftovers then turn its flag bits
 * into formatted lines in the file-level problems and warnings arrays, and print_text or
 * print_json write those lines out. Whether the run succeeds depends only on whether the problems
 * array stayed empty. The same message texts are used by posix_check_diskette_geometry, which
 * refuses an install before anything is written, and by posix_warn_as_info_would, which repeats
 * the warnings about the BIOS drive number and the reach of CHS once an install has finished.
 */
#include "cli/info_posix.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/messages_posix.h"
#include "install/inspect.h"
#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"
#include "disk/overlay_posix.h"

namespace {

// Problems keep the drive from booting what it says (status 1); warnings
// name what is off on a drive that boots.
constexpr int MAX_LINES = 24;
// Room for two paths of INSPECT_PATH_SIZE bytes each, plus 256 bytes for the words around them.
constexpr size_t LINE_SIZE = 2 * INSPECT_PATH_SIZE + 256;  // two paths and the words
// There are 24 lines of each kind; problem and warning drop any line past that without saying so.
char problems[MAX_LINES][LINE_SIZE];
int problem_count = 0;
char warnings[MAX_LINES][LINE_SIZE];
int warning_count = 0;

// Each line is formatted in place. vsnprintf cuts it to LINE_SIZE - 1 characters and always ends
// it with a NUL.
void problem(const char* format, ...) {
    if (problem_count == MAX_LINES) return;
    va_list args;
    va_start(args, format);
    vsnprintf(problems[problem_count++], LINE_SIZE, format, args);
    va_end(args);
}

void warning(const char* format, ...) {
    if (warning_count == MAX_LINES) return;
    va_list args;
    va_start(args, format);
    vsnprintf(warnings[warning_count++], LINE_SIZE, format, args);
    va_end(args);
}

// Where the volume really starts on its disk, in sectors: known for PATH@N
// and for block devices; unknown (false) for an image file of a volume.
bool real_start(const PosixTarget& target, uint64_t* start) {
    *start = target.start_known ? target.first_sector : 0;
    // With a known start, that is the result. A block device without one is a whole disk, so the
    // result is true with a start of 0. An image file of a volume gives false, also with a start
    // of 0.
    return target.start_known || target.block_device;  // a whole disk starts at 0
}

// Null for an unknown kind, so that the callers print its number instead.
const char* kind_name(uint8_t kind) {
    switch (kind) {
    case KIND_BOOT_CODE: return "boot code";
    case KIND_BOOT_DATA: return "boot data";
    case KIND_HEADER: return "header";
    case KIND_DISK_BUFFER: return "disk buffer";
    case KIND_INVALID: return "invalid";
    default: return nullptr;
    }
}

// The version of the JSON answer's layout: raised when a member changes its
// meaning or goes away (new members do not raise it).
constexpr int JSON_FORMAT = 1;

void json_string(FILE* out, const char* s, size_t length = size_t(-1)) {
    fputc('"', out);
    // The count is checked before it goes down, so a length of 0 writes only the two quotes.
    for (; length-- > 0 && *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}

// Texts that an install says too, before it writes or after (see
// posix_check_diskette_geometry and posix_warn_as_info_would).
const char HARD_DISK_ID_TEXT[] =
    "the loader reads BIOS drive 0x%02x, a hard disk, but this is a floppy volume (media descriptor 0x%02x): it boots "
    "only where the BIOS numbers it 0x%02x";
const char FLOPPY_ID_TEXT[] =
    "the loader reads BIOS drive 0x%02x, a floppy drive, but this is a hard-disk volume (media descriptor 0x%02x): it "
    "boots only where the BIOS numbers it 0x%02x";
const char NEEDS_EXTENSIONS_TEXT[] =
    "the boot image ends at sector %lu, beyond what CHS reaches with the parameter block's %u x %u (heads x sectors) or with 255 x 63: "
    "it boots only on a BIOS with the disk extensions";
const char DISKETTE_GEOMETRY_TEXT[] =
    "this %u KiB diskette volume's parameter block gives the geometry %u/%u (heads/sectors per track), but the "
    "%u KiB format is %u/%u: the loader would read the wrong sectors; make the file system again with mkfs.fat "
    "without -g";

// The sector that holds the image's last byte. For example, a start of 100 and 1025 bytes give
// (1025 + 511) / 512 = 3 sectors, so the last one is 102.
uint32_t last_image_sector(const DriveFacts& f) {
    return f.image_start_sector + (f.boot_image_size + SECTOR_SIZE - 1) / SECTOR_SIZE - 1;
}

// Each problem bit gives one line. The checks of hidden sectors and the MBR come from the target
// and the real start, not from a bit.
void collect_problems(const PosixTarget& target, const DriveFacts& f, bool start_known, uint64_t start) {
    const char* file = f.image.name;
    uint32_t at = f.image_start_sector;
    if (f.problems & DRIVE_NO_FAT) problem("%s holds no usable FAT volume", target.path);
    if (f.problems & DRIVE_NO_LOADER) problem("no boot sector of this program's loader in sector 0: nothing is installed");
    if (f.problems & DRIVE_NO_IMAGE) {
        // Holds " (NAME lies there)" when another file starts at the sector the loader reads;
        // otherwise it stays empty and adds nothing to the message.
        char there[INSPECT_PATH_SIZE + 16] = "";
        if (f.image.found) snprintf(there, sizeof there, " (%s lies there)", file);
        // The cause is chosen from the other .QVA file: one holding the same image means it was
        // moved, one holding another image means it was replaced, and no such file means it was
        // deleted.
        if (f.other_qva.found && f.other_same)
            problem("no boot image file starts at sector %lu, where the loader reads it%s: %s starts at sector %lu, "
                    "it was moved",
                    (unsigned long)at, there, f.other_qva.name, (unsigned long)f.other_qva.start_sector);
        else if (f.other_qva.found)
            problem("no boot image file starts at sector %lu, where the loader reads it%s: %s starts at sector %lu, "
                    "but holds another image than sector 0 names: it was replaced",
                    (unsigned long)at, there, f.other_qva.name, (unsigned long)f.other_qva.start_sector);
        else
            problem("no boot image file starts at sector %lu, where the loader reads it%s: it was deleted",
                    (unsigned long)at, there);
    }
    if (f.problems & DRIVE_BAD_HEADER)
        problem("%s at sector %lu holds no application header that the boot sector names", file, (unsigned long)at);
    if (f.problems & DRIVE_TRUNCATED)
        problem("%s is %lu bytes, shorter than its boot image of %lu bytes: it was truncated", file,
                (unsigned long)f.image.size, (unsigned long)f.boot_image_size);
    if (f.problems & DRIVE_NOT_CONTIGUOUS)
        problem("%s is not one contiguous run: only %lu of the %lu bytes of its boot image follow sector %lu in a row",
                file, (unsigned long)f.image.run_bytes, (unsigned long)f.boot_image_size, (unsigned long)at);
    if (f.problems & DRIVE_STALE)
        problem("%s holds another loader or application than the boot sector names: a stale boot image", file);
    if (f.problems & DRIVE_DISKETTE_GEOMETRY)
        problem(DISKETTE_GEOMETRY_TEXT, unsigned(f.diskette.kib), unsigned(f.heads), unsigned(f.sectors_per_track),
                unsigned(f.diskette.kib), unsigned(f.diskette.heads), unsigned(f.diskette.sectors_per_track));
    // Without a FAT volume the field holds no meaning. For example, a partition starting at sector
    // 2048 whose boot sector says 63 is reported here.
    if (!(f.problems & DRIVE_NO_FAT) && start_known && f.hidden_sectors != start)
        problem("hidden sectors is %lu, but the volume starts at sector %llu of its disk", (unsigned long)f.hidden_sectors,
                (unsigned long long)start);
    // Only for a PATH@N target. With GPT the MBR in question is the protective one, and the word
    // "protective " is put in front.
    if (target.partition && !target.mbr_has_code)
        problem("the %sMBR of %s has no boot code: the BIOS will not start partition %d", target.gpt ? "protective " : "",
                target.path, target.partition);
    // The format string is chosen by the partition scheme, and both forms take the partition
    // number first and the path second.
    if (target.partition && !target.bootable)
        problem(target.gpt ? "partition %d of %s lacks the legacy-BIOS-bootable attribute"
                           : "partition %d is not marked active in the MBR of %s",
                target.partition, target.path);
}

void collect_warnings(const DriveFacts& f) {
    // On a drive without a FAT volume, or without this loader's boot sector, no warning at all is
    // given.
    if (f.problems & (DRIVE_NO_FAT | DRIVE_NO_LOADER)) return;
    if (f.warnings & DRIVE_RENAMED)
        warning("the boot image file was renamed to %s: the next install will not remove it", f.image.name);
    if (f.warnings & DRIVE_NOT_IN_ROOT)
        warning("the boot image file was moved to %s, out of the root directory: the next install will not remove it",
                f.image.name);
    if (f.warnings & DRIVE_NO_SAVED)
        warning("no BOOTSECT.QVT: the original boot sector is unknown, --remove cannot put it back");
    if (f.warnings & DRIVE_BAD_SAVED)
        warning("BOOTSECT.QVT (%lu bytes) is not a 512-byte copy of this volume's boot sector: --remove has no boot "
                "sector to put back",
                (unsigned long)f.saved.size);
    // The text has three %02x fields: the BIOS drive, the media descriptor, then the BIOS drive
    // again.
    if (f.warnings & DRIVE_HARD_DISK_ID) warning(HARD_DISK_ID_TEXT, f.bios_drive, f.media, f.bios_drive);
    if (f.warnings & DRIVE_FLOPPY_ID) warning(FLOPPY_ID_TEXT, f.bios_drive, f.media, f.bios_drive);
    if (f.warnings & DRIVE_NEEDS_EXTENSIONS)
        warning(NEEDS_EXTENSIONS_TEXT, (unsigned long)last_image_sector(f), unsigned(f.heads),
                unsigned(f.sectors_per_track));
}

// Temporary files of interrupted runs: the drive boots as it did, and the
// next install removes them.
void collect_leftovers(const DriveFacts& f) {
    // Only as many leftovers as DriveFacts names are printed one by one. The rest are counted in a
    // single line, so a count two above the cap adds one line saying "2 more".
    int named = f.leftover_count < INSPECT_MAX_LEFTOVERS ? f.leftover_count : INSPECT_MAX_LEFTOVERS;
    for (int i = 0; i < named; ++i)
        warning("%s was left behind by an interrupted run: the next install removes it", f.leftovers[i]);
    if (f.leftover_count > named)
        warning("%d more temporary files were left behind by interrupted runs: the next install removes them",
                f.leftover_count - named);
}

// Without a FAT volume only the target line is printed. The loader's parameters appear only when
// sector 0 holds its boot sector.
void print_text(FILE* out, const PosixTarget& target, const DriveFacts& f, bool start_known, uint64_t start) {
    fprintf(out, "target: %s", target.path);
    if (target.partition) fprintf(out, ", partition %d", target.partition);
    fputc('\n', out);
    if (f.problems & DRIVE_NO_FAT) return;
    if (f.problems & DRIVE_NO_LOADER) {
        fprintf(out, "loader boot sector: no\n");
    } else {
        fprintf(out, "loader boot sector: yes (%s)\n", f.builtin_loader ? "built-in loader" : "another loader");
        if (f.loader_banner[0]) fprintf(out, "loader version: %s\n", f.loader_banner);
        fprintf(out, "image start sector: %lu\n", (unsigned long)f.image_start_sector);
        if (f.image.found)
            fprintf(out, "file at sector %lu: %s, %lu bytes, %lu bytes in one run from there\n",
                    (unsigned long)f.image.start_sector, f.image.name, (unsigned long)f.image.size,
                    (unsigned long)f.image.run_bytes);
        else
            fprintf(out, "file at sector %lu: none\n", (unsigned long)f.image_start_sector);
        if (f.section_count) {
            // The image counts as whole only when the file is at least as long as the boot image
            // and its first contiguous run covers all of it.
            bool whole = f.image.found && f.image.size >= f.boot_image_size && f.image.run_bytes >= f.boot_image_size;
            // The count printed is loader_sectors - 1, so 3 prints "2 loader sectors", and 2
            // prints "1 loader sector" in the singular.
            fprintf(out, "boot image: %lu bytes (%lu loader sector%s, header, sections), %s\n",
                    (unsigned long)f.boot_image_size, (unsigned long)(f.loader_sectors - 1),
                    f.loader_sectors == 2 ? "" : "s", whole ? "all in the file's first run" : "not all in the file's first run");
            fprintf(out, "sections:\n");
            for (int i = 0; i < f.section_count; ++i) {
                const SectionFacts& s = f.sections[i];
                const char* name = kind_name(s.kind);
                char kind[24];
                if (name)
                    snprintf(kind, sizeof kind, "%s", name);
                else
                    snprintf(kind, sizeof kind, "kind %u", s.kind);
                fprintf(out, "  %-12s address 0x%08lx  size %lu  memory %lu%s\n", kind, (unsigned long)s.address,
                        (unsigned long)s.file_size, (unsigned long)s.mem_size, s.present ? "" : "  (not in the file)");
            }
        }
        // 0xFF is the value that stands for whichever drive the BIOS boots from.
        if (f.bios_drive == 0xFF)
            fprintf(out, "BIOS drive: 0xff (the drive the BIOS boots from)\n");
        else
            fprintf(out, "BIOS drive: 0x%02x\n", f.bios_drive);
        fprintf(out, "disk buffer: segment 0x%04x, %u sectors\n", f.disk_buffer_segment, f.disk_buffer_sectors);
        fprintf(out, "segments: boot code 0x%04x, boot data 0x%04x\n", f.boot_code_segment, f.boot_data_segment);
    }
    // The volume's real start is added only when it is known, so that the two can be compared.
    if (start_known)
        fprintf(out, "hidden sectors: %lu (the volume starts at sector %llu)\n", (unsigned long)f.hidden_sectors,
                (unsigned long long)start);
    else
        fprintf(out, "hidden sectors: %lu\n", (unsigned long)f.hidden_sectors);
    if (f.saved.found)
        fprintf(out, "saved boot sector: BOOTSECT.QVT, %lu bytes%s\n", (unsigned long)f.saved.size,
                (f.warnings & DRIVE_BAD_SAVED) ? ", not this volume's boot sector" : "");
    else
        fprintf(out, "saved boot sector: none\n");
    if (target.partition && target.gpt)
        fprintf(out, "protective MBR: %s, partition %d %s\n", target.mbr_has_code ? "boot code" : "no boot code",
                target.partition, target.bootable ? "legacy-BIOS-bootable" : "not legacy-BIOS-bootable");
    else if (target.partition)
        fprintf(out, "MBR: %s, partition %d %s\n", target.mbr_has_code ? "boot code" : "no boot code", target.partition,
                target.bootable ? "active" : "not active");
}

// The "bootable" field below depends on problem_count, so the collect functions must have run
// first. A member whose facts are missing is written as null, and only the boot_image_size and
// loader_sectors members are left out altogether.
void print_json(FILE* out, const PosixTarget& target, const DriveFacts& f, bool start_known, uint64_t start) {
    fprintf(out, "{\n  \"format\": %d,\n  \"error\": null,\n  \"target\": ", JSON_FORMAT);
    json_string(out, target.path);
    fprintf(out, ",\n  \"partition\": ");
    if (target.partition) fprintf(out, "%d", target.partition); else fputs("null", out);
    fprintf(out, ",\n  \"bootable\": %s", problem_count == 0 ? "true" : "false");
    fprintf(out, ",\n  \"fat_volume\": %s", (f.problems & DRIVE_NO_FAT) ? "false" : "true");
    // The "builtin" and "version" members are written even when no loader is found, so the member
    // set stays the same.
    bool loader = !(f.problems & (DRIVE_NO_FAT | DRIVE_NO_LOADER));
    fprintf(out, ",\n  \"loader\": {\"boot_sector\": %s, \"builtin\": %s, \"version\": ", loader ? "true" : "false",
            f.builtin_loader ? "true" : "false");
    json_string(out, f.loader_banner);
    fputs("}", out);
    if (loader) {
        fprintf(out,
                ",\n  \"boot_params\": {\"image_start_sector\": %lu, \"bios_drive\": %u, \"disk_buffer_segment\": %u, "
                "\"disk_buffer_sectors\": %u, \"boot_data_segment\": %u, \"boot_code_segment\": %u}",
                (unsigned long)f.image_start_sector, f.bios_drive, f.disk_buffer_segment, f.disk_buffer_sectors,
                f.boot_data_segment, f.boot_code_segment);
    } else {
        fputs(",\n  \"boot_params\": null", out);
    }
    if (f.image.found) {
        fputs(",\n  \"boot_image_file\": {\"name\": ", out);
        json_string(out, f.image.name);
        fprintf(out, ", \"size\": %lu, \"start_sector\": %lu, \"contiguous_bytes\": %lu}", (unsigned long)f.image.size,
                (unsigned long)f.image.start_sector, (unsigned long)f.image.run_bytes);
    } else {
        fputs(",\n  \"boot_image_file\": null", out);
    }
    // These members appear only when the image has sections.
    if (f.section_count)
        fprintf(out, ",\n  \"boot_image_size\": %lu, \"loader_sectors\": %lu", (unsigned long)f.boot_image_size,
                (unsigned long)(f.loader_sectors - 1));
    fputs(",\n  \"sections\": [", out);
    for (int i = 0; i < f.section_count; ++i) {
        const SectionFacts& s = f.sections[i];
        // Each element after the first gets a comma in front.
        fprintf(out, "%s\n    {\"kind\": %u, \"kind_name\": ", i ? "," : "", s.kind);
        const char* name = kind_name(s.kind);
        if (name) json_string(out, name); else fputs("null", out);
        fprintf(out, ", \"address\": %lu, \"size\": %lu, \"mem_size\": %lu, \"in_file\": %s}", (unsigned long)s.address,
                (unsigned long)s.file_size, (unsigned long)s.mem_size, s.present ? "true" : "false");
    }
    // With no sections the array closes straight away as "[]".
    fputs(f.section_count ? "\n  ]" : "]", out);
    // Without a FAT volume the field's bytes are whatever sector 0 holds.
    if (f.problems & DRIVE_NO_FAT)
        fputs(",\n  \"hidden_sectors\": null, \"volume_start\": ", out);
    else
        fprintf(out, ",\n  \"hidden_sectors\": %lu, \"volume_start\": ", (unsigned long)f.hidden_sectors);
    if (start_known) fprintf(out, "%llu", (unsigned long long)start); else fputs("null", out);
    if (f.saved.found)
        fprintf(out, ",\n  \"saved_boot_sector\": {\"size\": %lu, \"sound\": %s}", (unsigned long)f.saved.size,
                (f.warnings & DRIVE_BAD_SAVED) ? "false" : "true");
    else
        fputs(",\n  \"saved_boot_sector\": null", out);
    fputs(",\n  \"leftovers\": [", out);
    // Lists only the leftovers that DriveFacts names; any beyond the cap do not appear in the
    // JSON.
    for (int i = 0; i < f.leftover_count && i < INSPECT_MAX_LEFTOVERS; ++i) {
        fputs(i ? ", " : "", out);
        json_string(out, f.leftovers[i]);
    }
    fputs("]", out);
    if (target.partition)
        fprintf(out, ",\n  \"mbr\": {\"gpt\": %s, \"boot_code\": %s, \"bootable\": %s}", target.gpt ? "true" : "false",
                target.mbr_has_code ? "true" : "false", target.bootable ? "true" : "false");
    else
        fputs(",\n  \"mbr\": null", out);
    fputs(",\n  \"problems\": [", out);
    for (int i = 0; i < problem_count; ++i) {
        fputs(i ? ", " : "", out);
        json_string(out, problems[i]);
    }
    fputs("],\n  \"warnings\": [", out);
    for (int i = 0; i < warning_count; ++i) {
        fputs(i ? ", " : "", out);
        json_string(out, warnings[i]);
    }
    fputs("]\n}\n", out);
}

}  // namespace

// The message goes out twice: as "error" and as the only problem. length bounds both copies, and a
// null target is written as null.
void posix_info_json_failure(const char* target, const char* message, size_t length) {
    FILE* out = stdout;
    fprintf(out, "{\n  \"format\": %d,\n  \"error\": ", JSON_FORMAT);
    json_string(out, message, length);
    fputs(",\n  \"target\": ", out);
    if (target) json_string(out, target); else fputs("null", out);
    // The reason is the one problem, so that bootable is false exactly when
    // problems is not empty, as in every other answer.
    fputs(",\n  \"bootable\": false,\n  \"problems\": [", out);
    json_string(out, message, length);
    fputs("],\n  \"warnings\": []\n}\n", out);
    // Flushed here, since this answer may be the last output before the process ends.
    posix_flush_stdout();
}

// The dry run starts before the target is opened, so every read goes through the overlay and
// nothing reaches the target.
bool posix_show_info(const PosixTarget& target, bool json) {
    posix_dev_begin_dry_run(target.path, target.volume_offset, target.volume_length);
    open_target(POSIX_TARGET_LETTER);
    uint64_t start = 0;
    bool start_known = real_start(target, &start);
    static DriveFacts facts;
    // -1 tells inspect_drive that the real start is unknown.
    inspect_drive(&facts, start_known ? int64_t(start) : -1);
    // The target is closed before collecting, since the steps after this use only facts and the
    // target itself.
    close_target();
    collect_problems(target, facts, start_known, start);
    collect_warnings(facts);
    collect_leftovers(facts);
    FILE* out = stdout;
    if (json) {
        print_json(out, target, facts, start_known, start);
    } else {
        print_text(out, target, facts, start_known, start);
        // stdout is flushed first, so that the facts come before the problem lines when both
        // streams go to one terminal.
        posix_flush_stdout();
        for (int i = 0; i < problem_count; ++i) fprintf(stderr, "vorlaken: %s\n", problems[i]);
        for (int i = 0; i < warning_count; ++i) fprintf(stderr, "vorlaken: warning: %s\n", warnings[i]);
    }
    return problem_count == 0;
}

// Reads sector 0 of the target that the install already has open, and checks it before anything is
// written.
void posix_check_diskette_geometry(const PosixTarget& target, uint8_t bios_drive) {
    uint8_t boot[SECTOR_SIZE];
    open_target(POSIX_TARGET_LETTER);
    read_sector(0, boot);
    const BiosParamBlock* bpb = bpb_of(boot);
    uint64_t start = 0;
    // The volume counts as a hard-disk volume when its media descriptor and hidden sectors say so,
    // or when its known start on the disk lies past sector 0.
    bool hard_disk = is_hard_disk_volume(bpb->media, bpb->hidden_sectors.get()) ||
                     (real_start(target, &start) && start != 0);
    const DisketteFormat* format = wrong_diskette_geometry(boot, bios_drive, hard_disk);
    // A null format means the geometry matches, or the rule does not apply to this volume.
    if (!format) return;
    char text[LINE_SIZE];
    // The same text as the --info problem, but here the current geometry is taken from the boot
    // sector's parameter block rather than from DriveFacts.
    snprintf(text, sizeof text, DISKETTE_GEOMETRY_TEXT, unsigned(format->kib), unsigned(bpb->head_count.get()),
             unsigned(bpb->sectors_per_track.get()), unsigned(format->kib), unsigned(format->heads),
             unsigned(format->sectors_per_track));
    say(Say::failure, "%s: %s; nothing written\n", target.path, text);
    exit(1);
}

// Inspects the target as the install left it, using its own static DriveFacts, and prints only the
// three warnings named in the texts that --info shares with it.
void posix_warn_as_info_would(const PosixTarget& target) {
    uint64_t start = 0;
    bool start_known = real_start(target, &start);
    static DriveFacts f;
    inspect_drive(&f, start_known ? int64_t(start) : -1);
    // As in collect_warnings, nothing is said without a FAT volume or this loader's boot sector.
    if (f.problems & (DRIVE_NO_FAT | DRIVE_NO_LOADER)) return;
    if (f.warnings & DRIVE_HARD_DISK_ID) say(Say::warning, HARD_DISK_ID_TEXT, f.bios_drive, f.media, f.bios_drive);
    if (f.warnings & DRIVE_FLOPPY_ID) say(Say::warning, FLOPPY_ID_TEXT, f.bios_drive, f.media, f.bios_drive);
    if (f.warnings & DRIVE_NEEDS_EXTENSIONS)
        say(Say::warning, NEEDS_EXTENSIONS_TEXT, (unsigned long)last_image_sector(f), unsigned(f.heads),
            unsigned(f.sectors_per_track));
}
