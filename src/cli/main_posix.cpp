// Entry point of the POSIX build. The target is an image file or a block
// device instead of a drive letter, and the command line follows the Unix
// conventions: options anywhere before "--", --help and --version on stdout
// with status 0, diagnostics on stderr, status 2 for bad usage and 1 for a
// failure. Progress lines stay on stdout.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/frontend.h"
#include "cli/info_posix.h"
#include "cli/mbr_posix.h"
#include "cli/messages_posix.h"
#include "cli/signals_posix.h"
#include "cli/result.h"
#include "cli/target_posix.h"
#include "cli/texts_posix.h"
#include "install/install.h"
#include "install/loader_image.h"
#include "install/bootparams.h"
#include "install/verify.h"
#include "install/space.h"
#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"
#include "files/fatfs_posix.h"
#include "fat/rootdir.h"
#include "disk/overlay_posix.h"

const char banner_text[] = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n";

namespace {

// Exit statuses of the POSIX build.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // a failure, a refusal, or (--info) a drive that would not boot
constexpr int EXIT_USAGE = 2;   // the command line itself is wrong

const char short_usage[] =
    "Usage: vorlaken [-y] [-q] [--dry-run] [--mbr] APP TARGET [BIOS_ID [LOADER]]\n"
    "       vorlaken --remove TARGET\n"
    "       vorlaken --info [--json] TARGET\n"
    "Try 'vorlaken --help' for more information.\n";

const char help_text[] =
    "Usage: vorlaken [OPTION]... APP TARGET [BIOS_ID [LOADER]]\n"
    "  or:  vorlaken --remove TARGET\n"
    "  or:  vorlaken --info [--json] TARGET\n"
    "Make the FAT volume TARGET boot the application APP (a .qvb file): the\n"
    "application goes behind the disk loader into one contiguous file NAME.QVA\n"
    "in the root directory, the volume's boot sector is kept in BOOTSECT.QVT,\n"
    "and the loader's boot sector is written to the volume last.\n"
    "\n"
    "  APP        application image file; \".qvb\" is added when it has no extension\n"
    "  TARGET     FAT volume image or block device, or PATH@N for partition N of\n"
    "             a partitioned disk image or device\n"
    "  BIOS_ID    BIOS drive number the loader reads (0 to 255, decimal, 0x hex\n"
    "             or 0 octal); without it, the drive the BIOS booted from\n"
    "  LOADER     EXE file of an alternate disk loader\n"
    "\n"
    "  -y, --yes      replace a block device's boot sector without asking\n"
    "  -q, --quiet    print no progress, only warnings and failures\n"
    "      --dry-run  carry out the whole install on a copy of the volume's\n"
    "                 metadata in memory and print the plan; the target is only read\n"
    "      --mbr      with TARGET PATH@N: also write a boot MBR to PATH and make\n"
    "                 partition N the active one\n"
    "      --no-verify  do not read back from the medium what was written (for\n"
    "                 image files on storage you trust)\n"
    "      --remove   write the saved boot sector back and delete the boot image\n"
    "                 file (also spelt /remove or /restore)\n"
    "      --info     show what TARGET boots and check that it would boot it\n"
    "      --json     with --info: the same facts as JSON\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             end of options: what follows is APP, TARGET, ...\n"
    "The switch /y is still understood for --yes.\n"
    "\n"
    "Exit status: 0 on success; 1 when the command failed (for --info: when the\n"
    "drive would not boot what it says, one line per problem; what is off on a\n"
    "drive that boots comes as a warning, with status 0); 2 on bad usage.\n";

// The process as it is handed over: a descriptor 0 to 2 that is closed
// would be taken by the first file opened, the target among them, and
// progress or a failure's text would land in its sectors. Each one that is
// closed is opened on /dev/null, before anything else is opened.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free descriptor: this one.
        if (open("/dev/null", O_RDWR) != fd) _exit(EXIT_FAILED);
    }
}

// For the commands whose output is their result: stdout is closed at the
// end and its every write checked, as coreutils programs do. Output that did
// not reach its place (a full disk, a reader that went away) makes the run
// fail, whatever it found.
void close_stdout_or_fail() {
    bool failed = ferror(stdout) != 0;
    int reason = posix_stdout_error;
    errno = 0;
    if (fclose(stdout) != 0) {
        failed = true;
        if (errno) reason = errno;
    }
    if (!failed) return;
    if (reason)
        fprintf(stderr, "vorlaken: write error: %s\n", strerror(reason));
    else
        fputs("vorlaken: write error\n", stderr);
    _exit(EXIT_FAILED);
}

void output_is_the_result() {
    static bool registered = false;
    if (!registered) atexit(close_stdout_or_fail);
    registered = true;
}

// An install (or a restore) writes the target: a reader of its progress
// that goes away must not end it half-way. Progress that cannot be written
// is dropped, and the exit status says what the drive holds.
void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

// --info --json answers on stdout whatever happens, with the target once
// it is known.
const char* json_target = nullptr;

void answer_json_failure(const char* message, size_t length) {
    posix_info_json_failure(json_target, message, length);
}

[[noreturn]] void usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    posix_vsay(Say::failure, format, args);
    va_end(args);
    fputs(short_usage, stderr);
    exit(EXIT_USAGE);
}

// A failure the front end itself finds: its message on stderr, status 1.
[[noreturn]] void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    posix_vsay(Say::failure, format, args);
    va_end(args);
    exit(EXIT_FAILED);
}

// The result's text as the POSIX build words it.
[[noreturn]] void fail_with_result(ResultCode result) {
    const char* text = result_text(result);
    const char* own = posix_text(text);
    fail("%s", own ? own : text);
}

// A volume of other than 512-byte sectors: the size it has, and how to
// make one the loader reads.
[[noreturn]] void fail_sector_size(const char* name) {
    uint8_t sector[SECTOR_SIZE];
    if (!posix_dev_read(0, sector)) fail_with_result(RESULT_BAD_SECTOR_SIZE);
    fail("%s: the FAT volume has %u-byte sectors, but the loader reads 512-byte sectors; make the file system "
         "again with 512-byte sectors (mkfs.fat -S 512)",
         name, unsigned(bpb_of(sector)->bytes_per_sector.get()));
}

// Whether the command line asks for --info --json, looked at before it is
// parsed so that even a wrong one is answered in JSON.
bool asks_for_json(int argc, char** argv) {
    bool info = false, json = false;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (!strcmp(argv[i], "--info")) info = true;
        if (!strcmp(argv[i], "--json")) json = true;
    }
    return info && json;
}

bool equals_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    return *a == *b;
}

struct Options {
    bool yes = false;
    bool dry_run = false;
    bool mbr = false;
    bool remove = false;
    bool info = false;
    bool json = false;
    bool quiet = false;
    bool no_verify = false;
    const char* remove_spelling = nullptr;  // as the user wrote it, for messages
    char* positional[4] = {};
    int count = 0;
};

void parse(int argc, char** argv, Options* o) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (!options_done) {
            if (strcmp(a, "--") == 0) {
                options_done = true;
                continue;
            }
            // The switches of the other builds count as whole words only:
            // "/yocto/app.qvb" is a path.
            if (!strcmp(a, "-y") || !strcmp(a, "--yes") || !strcmp(a, "/y") || !strcmp(a, "/Y")) {
                o->yes = true;
                continue;
            }
            if (!strcmp(a, "--remove") || !strcmp(a, "--restore") || equals_ignoring_case(a, "/remove") ||
                equals_ignoring_case(a, "/restore")) {
                o->remove = true;
                o->remove_spelling = a;
                continue;
            }
            if (!strcmp(a, "--dry-run")) { o->dry_run = true; continue; }
            if (!strcmp(a, "--mbr")) { o->mbr = true; continue; }
            if (!strcmp(a, "--no-verify")) { o->no_verify = true; continue; }
            if (!strcmp(a, "--info")) { o->info = true; continue; }
            if (!strcmp(a, "--json")) { o->json = true; continue; }
            if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) { o->quiet = true; continue; }
            if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
                output_is_the_result();
                fputs(help_text, stdout);
                exit(EXIT_OK);
            }
            if (!strcmp(a, "--version")) {
                output_is_the_result();
                fputs(banner_text, stdout);
                exit(EXIT_OK);
            }
            if (a[0] == '-' && a[1] != '\0') usage_error("unknown option '%s'", a);
        }
        if (o->count == 4) usage_error("too many arguments, starting at '%s'", a);
        o->positional[o->count++] = a;
    }

    if (o->remove || o->info) {
        const char* command = o->remove ? o->remove_spelling : "--info";
        if (o->remove && o->info) usage_error("%s and --info cannot be combined", command);
        if (o->dry_run) usage_error("--dry-run goes only with an install, not with %s", command);
        if (o->mbr) usage_error("--mbr goes only with an install, not with %s", command);
        if (o->no_verify) usage_error("--no-verify goes only with an install, not with %s", command);
        if (o->json && !o->info) usage_error("--json goes only with --info");
        if (o->count == 0) usage_error("%s needs a TARGET", command);
        if (o->count > 1) usage_error("%s takes only TARGET; extra argument '%s'", command, o->positional[1]);
        return;
    }
    if (o->json) usage_error("--json goes only with --info");
    if (o->count == 0) usage_error("missing APP and TARGET");
    if (o->count == 1) usage_error("missing TARGET after '%s'", o->positional[0]);
}

// BIOS_ID: a whole number from 0 to 255, decimal, 0x hexadecimal or 0 octal.
uint8_t parse_bios_id_posix(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 255)
        usage_error("invalid BIOS_ID '%s': give a BIOS drive number from 0 to 255 (such as 0, 128 or 0x80)", text);
    return uint8_t(value);
}

// Files on the target are named in messages after the target as the
// person gave it: PATH, or PATH@N. Returns that name.
const char* name_target_in_messages(const PosixTarget& target) {
    static char name[PATH_MAX + 16];
    if (target.partition)
        snprintf(name, sizeof name, "%s@%d", target.path, target.partition);
    else
        snprintf(name, sizeof name, "%s", target.path);
    posix_messages_name_target(POSIX_TARGET_LETTER, name);
    return name;
}

// Asks before a block device's boot sector is replaced; true for yes. The
// caller has made sure that stdin is a terminal.
bool confirm_replace_posix(const PosixTarget& target) {
    uint64_t bytes = target.volume_length ? target.volume_length : posix_target_size(target.path);
    char what[PATH_MAX + 64], facts[512];
    bool removable = false;
    describe_block_device(target.path, bytes, facts, sizeof facts, &removable);
    if (target.partition)
        snprintf(what, sizeof what, "partition %d of %s", target.partition, target.path);
    else
        snprintf(what, sizeof what, "%s", target.path);
    fprintf(stderr, "vorlaken: about to replace the boot sector of %s (%s).\n", what, facts);
    if (!removable)
        fputs("This disk is not removable: a system that boots from it will no longer boot.\n", stderr);
    fputs("Replace it? [y/N] ", stderr);
    fflush(stderr);
    int answer = getchar();
    if (answer == EOF) fputc('\n', stderr);
    if (answer == EOF || ascii_upper(char(answer)) != 'Y') {
        fputs("vorlaken: boot sector not changed\n", stderr);
        return false;
    }
    return true;
}

// True when the target argument names a block device (PATH, or PATH@N of
// one): such an install asks first.
bool names_block_device(const char* arg) {
    struct stat st;
    if (stat(arg, &st) == 0) return S_ISBLK(st.st_mode);
    const char* at = strrchr(arg, '@');
    if (!at) return false;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%.*s", int(at - arg), arg);
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// The program's own file, for the application search beside it.
const char* program_path(const char* argv0) {
    static char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return argv0;
    path[length] = '\0';
    return path;
}

// What a dry run found the install would do, from the overlay's sector 0
// and root directory against the target's own sector 0: written to plan
// (cap bytes).
void make_plan(const PosixTarget& target, const char* app_path, bool retried, bool boot_mbr, char* plan, size_t cap) {
    uint8_t before[SECTOR_SIZE], after[SECTOR_SIZE];
    if (!posix_dev_read_beneath(0, before)) posix_device_failed("ReadFile on target device");
    read_sector(0, after);
    char final_path[TARGET_PATH_SIZE];
    if (!boot_image_name(POSIX_TARGET_LETTER, app_path, final_path, sizeof final_path))
        fail("%s: application file name too long", app_path);
    // The install's own file services find the file by its long name too.
    DirEntry entry;
    if (!tfile_get_entry(final_path, &entry)) fail("%s: unable to find file on target drive", final_path);
    uint32_t hidden_before = bpb_of(before)->hidden_sectors.get();
    uint32_t hidden_after = bpb_of(after)->hidden_sectors.get();
    char hidden[96];
    if (hidden_before == hidden_after)
        snprintf(hidden, sizeof hidden, "leave the hidden sectors at %lu", (unsigned long)hidden_after);
    else
        snprintf(hidden, sizeof hidden, "set the hidden sectors to %lu (the boot sector says %lu)",
                 (unsigned long)hidden_after, (unsigned long)hidden_before);
    int n = snprintf(plan, cap,
                     "dry run: nothing was written to %s\n"
                     "an install would:\n"
                     "%s"
                     "  write the boot image file %s, %lu bytes from sector %lu on\n"
                     "  %s\n"
                     "  save the boot sector in BOOTSECT.QVT unless it is saved already\n"
                     "  write the loader's boot sector\n",
                     target.path,
                     retried ? "  find no contiguous room at first, and delete the old boot image files to make it\n"
                             : "",
                     final_path + 3, (unsigned long)entry.file_size.get(),
                     (unsigned long)rd32(after + IMAGE_START_SECTOR_OFFSET), hidden);
    if (boot_mbr && n > 0 && size_t(n) < cap)
        snprintf(plan + n, cap - size_t(n), "  write this program's boot MBR and make partition %d the only active one\n",
                 target.partition);
}

// True when the file at path begins as an application image does: the
// header size (4 bytes), then the magic.
bool looks_like_application(const char* path) {
    // Only a regular file is opened: a FIFO would keep the run waiting.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    static const char magic[] = "Quva";
    uint8_t head[4 + sizeof magic - 1];
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool is = fread(head, 1, sizeof head, f) == sizeof head && memcmp(head + 4, magic, sizeof magic - 1) == 0;
    fclose(f);
    return is;
}

// The file name part of path, which the boot image file on the volume is
// named after: refused unless it is plain printable ASCII.
void check_application_name(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    for (const char* c = name; *c; ++c)
        if (uint8_t(*c) < 0x20 || uint8_t(*c) >= 0x7F)
            fail("%s: the boot image file on the volume is named after the application, and a name with "
                 "characters other than plain ASCII would not be stored right; rename the file",
                 path);
}

int install(const Options& o, const char* argv0) {
    // "vorlaken fl.img app.qvb": the two swapped.
    if (!host_path_is_special(o.positional[0]) && !looks_like_application(o.positional[0]) &&
        looks_like_application(o.positional[1]))
        usage_error("%s is no application image, but %s is: APP comes before TARGET", o.positional[0],
                    o.positional[1]);
    // Nobody to ask: refused before anything is opened for writing.
    if (!o.dry_run && !o.yes && !isatty(STDIN_FILENO) && names_block_device(o.positional[1]))
        fail("%s is a block device and there is no terminal to ask before its boot sector is replaced: "
             "give -y to replace it without asking",
             o.positional[1]);
    PosixTarget target;
    select_posix_target(o.positional[1], &target, o.dry_run ? TargetUse::read : TargetUse::write);
    const char* target_name = name_target_in_messages(target);
    if (o.mbr)
        check_boot_mbr_target(&target);
    uint8_t bios_drive = o.count >= 3 ? parse_bios_id_posix(o.positional[2]) : 0xFF;
    if (o.count >= 4) {
        if (strlen(o.positional[3]) >= sizeof alternate_loader_path)
            fail("%s: loader file name too long", o.positional[3]);
        strcpy(alternate_loader_path, o.positional[3]);
    }
    // A FIFO would keep the run waiting for ever, a directory or device is no image.
    if (host_path_is_special(o.positional[0])) fail("%s: application file is not a regular file", o.positional[0]);
    char app_path[APP_PATH_SIZE];
    char tried[4 * APP_PATH_SIZE + 16];
    if (!resolve_app_posix(app_path, o.positional[0], program_path(argv0), tried, sizeof tried))
        fail("QVB file not found: tried %s", tried);
    check_application_name(app_path);
    // Said in plain words here; the checks of the header's fields that
    // follow are the install's own.
    if (!looks_like_application(app_path)) {
        // A file the user may not read is not said to be no application.
        FILE* f = fopen(app_path, "rb");
        if (!f) fail("%s: %s", app_path, strerror(errno));
        fclose(f);
        fail("%s is no Quvantel-32 application image", app_path);
    }
    if (!o.mbr) warn_about_boot_path(&target);
    posix_check_diskette_geometry(target, bios_drive);

    if (o.dry_run) {
        // The plan says what would be done; the progress of the run on the
        // overlay would only say it in the wrong mood.
        posix_messages_quiet();
        posix_dev_begin_dry_run(target.path, target.volume_offset, target.volume_length);
    } else if (target.block_device && !o.yes && !confirm_replace_posix(target)) {
        return EXIT_FAILED;
    }

    if (o.no_verify) verify_after_install = false;
    bool retried = false;
    ResultCode result = install_image(POSIX_TARGET_LETTER, bios_drive, app_path, 0);
    if (result == RESULT_NOT_CONTIGUOUS) {
        retried = true;
        say(Say::progress,
            "The new boot image file is not contiguous or the disk is full\n"
            "Retrying with all old .QVA files deleted...\n");
        result = install_image(POSIX_TARGET_LETTER, bios_drive, app_path, 1);
    }
    // Where the lines above named what holds the room, deleting every file
    // on the drive is not the advice.
    if (result == RESULT_NOT_CONTIGUOUS && room_explained) fail("QVA file not contiguous");
    if (result == RESULT_BAD_SECTOR_SIZE) fail_sector_size(target_name);
    if (result != RESULT_OK) fail_with_result(result);
    if (!o.dry_run) {
        if (o.mbr) write_boot_mbr(&target);
        posix_warn_as_info_would(target);
        return EXIT_OK;
    }
    posix_warn_as_info_would(target);
    static char plan[2 * PATH_MAX + 512];
    make_plan(target, app_path, retried, o.mbr, plan, sizeof plan);
    if (o.mbr) {
        // The MBR's checks and message are the real ones too, on an overlay
        // of the whole disk.
        posix_dev_begin_dry_run(target.path, 0, 0);
        write_boot_mbr(&target);
    }
    fputs(plan, stdout);
    return EXIT_OK;
}

// --remove: the saved boot sector back to sector 0, the boot image files
// deleted.
int remove_boot_code(const Options& o) {
    PosixTarget target;
    select_posix_target(o.positional[0], &target);
    const char* name = name_target_in_messages(target);
    // What the restore is about to delete, to say so afterwards.
    char pattern[] = "X:\\*.QVA";
    pattern[0] = POSIX_TARGET_LETTER;
    char image[TARGET_PATH_SIZE];
    bool had_image = tfile_find_first(pattern, BOOT_IMAGE_SEARCH_MASK, image, sizeof image);
    char saved_path[] = "X:\\BOOTSECT.QVT";
    saved_path[0] = POSIX_TARGET_LETTER;
    // A second --remove finds the saved sector in place and no boot image
    // file left: there is nothing to write.
    uint8_t saved[SECTOR_SIZE], now[SECTOR_SIZE];
    if (!had_image && read_saved_sector(saved_path, saved) == SavedSector::SOUND && posix_dev_read(0, now) &&
        memcmp(saved, now, SECTOR_SIZE) == 0) {
        say(Say::progress, "%s: sector 0 already holds the saved boot sector from BOOTSECT.QVT; nothing to do\n", name);
        return EXIT_OK;
    }
    ResultCode result = restore_boot_sector(POSIX_TARGET_LETTER);
    if (result == RESULT_NO_BOOT_CODE) {
        // The loader in sector 0 without its saved sector is worth more
        // words than a drive that never had an install.
        if (posix_dev_read(0, now) && bpb_of(now)->bytes_per_sector.get() == SECTOR_SIZE &&
            !check_volume_geometry(now) && is_loader_boot_sector(now))
            fail("The original boot sector is unknown: sector 0 holds the disk loader and %s is missing, "
                 "boot sector not changed\n",
                 saved_path);
        fail("nothing to remove: no BOOTSECT.QVT on %s", name);
    }
    if (result != RESULT_OK) fail_with_result(result);
    say(Say::progress, "%s: boot sector restored from BOOTSECT.QVT\n", name);
    if (had_image) say(Say::progress, "%s: %s deleted\n", name, image);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_descriptors();
    posix_catch_signals();
    Options o;
    // Even a wrong command line gets its JSON answer.
    if (asks_for_json(argc, argv)) posix_failure_hook = answer_json_failure;
    parse(argc, argv, &o);
    if (o.quiet) posix_messages_quiet();
    if (o.info || o.dry_run)
        output_is_the_result();
    else
        ignore_broken_pipes();
    if (o.info) {
        if (o.json) json_target = o.positional[0];
        PosixTarget target;
        select_posix_target(o.positional[0], &target, TargetUse::inspect);
        return posix_show_info(target, o.json) ? EXIT_OK : EXIT_FAILED;
    }
    if (o.remove) return remove_boot_code(o);
    return install(o, argv[0]);
}
