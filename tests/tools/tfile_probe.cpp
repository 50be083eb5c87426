// Drives the Windows file services on the target drive; one output line per
// command.
//   temp L           tfile_create_temp: the path made
//   find P M         tfile_find_first(P, mask M hex): the name, or "none"
//   rename A B       tfile_rename: "ok" or "refused"
//   remove P         tfile_remove: "ok" or "refused"
//   attr P V         tfile_set_attr(P, V hex): "ok" or "refused"
//   put P TEXT       write TEXT through tfile_open_write/write/close
//   get P            the content through tfile_open_read/read/close
//   extend P N       new file of N bytes: seek to N-1, write one byte, close
//   space L          target_free_space: "FREE_CLUSTERS CLUSTER_BYTES", or "failed"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

namespace {

const char* yes_no(bool ok) { return ok ? "ok" : "refused"; }

}  // namespace

int main(int argc, char** argv) {
    char text[512];
    for (int i = 1; i < argc; ++i) {
        const char* command = argv[i];
        auto operand = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (strcmp(command, "temp") == 0) {
            char letter = operand()[0];
            printf("%s\n", tfile_create_temp(letter, text, sizeof text) ? text : "failed");
        } else if (strcmp(command, "find") == 0) {
            const char* pattern = operand();
            uint8_t mask = uint8_t(strtoul(operand(), nullptr, 16));
            printf("%s\n", tfile_find_first(pattern, mask, text, sizeof text) ? text : "none");
        } else if (strcmp(command, "rename") == 0) {
            const char* from = operand();
            printf("%s\n", yes_no(tfile_rename(from, operand())));
        } else if (strcmp(command, "remove") == 0) {
            printf("%s\n", yes_no(tfile_remove(operand())));
        } else if (strcmp(command, "attr") == 0) {
            const char* path = operand();
            printf("%s\n", yes_no(tfile_set_attr(path, uint8_t(strtoul(operand(), nullptr, 16)))));
        } else if (strcmp(command, "put") == 0) {
            const char* path = operand();
            const char* content = operand();
            TFile* f = tfile_open_write(path);
            bool ok = f && tfile_write(f, content, uint32_t(strlen(content)));
            if (f && !tfile_close(f)) ok = false;
            printf("%s\n", yes_no(ok));
        } else if (strcmp(command, "get") == 0) {
            TFile* f = tfile_open_read(operand());
            if (!f) {
                printf("refused\n");
            } else {
                uint32_t got = tfile_read(f, text, sizeof text - 1);
                text[got] = '\0';
                tfile_close(f);
                printf("%s\n", text);
            }
        } else if (strcmp(command, "extend") == 0) {
            const char* path = operand();
            uint32_t size = uint32_t(strtoul(operand(), nullptr, 0));
            TFile* f = tfile_open_write(path);
            char zero = 0;
            bool ok = f && tfile_seek(f, size - 1) && tfile_write(f, &zero, 1) && tfile_seek(f, 0);
            if (f && !tfile_close(f)) ok = false;
            printf("%s\n", yes_no(ok));
        } else if (strcmp(command, "space") == 0) {
            uint32_t free_clusters = 0, cluster_bytes = 0;
            if (target_free_space(operand()[0], &free_clusters, &cluster_bytes))
                printf("%lu %lu\n", (unsigned long)free_clusters, (unsigned long)cluster_bytes);
            else
                printf("failed\n");
        } else {
            printf("bad command %s\n", command);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
