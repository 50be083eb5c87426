// Drives the Windows sector device: each command is a word and its operands.
//   open L       open_target(L)
//   read N       read_sector(N), printing "N: " and the sector in hex
//   write N B    write_sector(N) of 512 bytes of value B (hex)
//   hidden N     volume_hidden_sectors(N), printing "hidden N: " and its value
//   medium N C   read_medium(N, C) through the unbuffered handle, printing
//                "medium N: " and each sector in hex, blank-separated, or
//                "medium N: failed"
//   close        close_target()
// A failing device call ends the run with the device's own message.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

int main(int argc, char** argv) {
    static uint8_t sector[SECTOR_SIZE];
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "open") == 0 && i + 1 < argc) {
            open_target(argv[++i][0]);
        } else if (strcmp(argv[i], "read") == 0 && i + 1 < argc) {
            uint32_t number = uint32_t(strtoul(argv[++i], nullptr, 0));
            memset(sector, 0xEE, sizeof sector);
            read_sector(number, sector);
            printf("%lu: ", (unsigned long)number);
            for (uint8_t byte : sector) printf("%02x", byte);
            printf("\n");
        } else if (strcmp(argv[i], "write") == 0 && i + 2 < argc) {
            uint32_t number = uint32_t(strtoul(argv[++i], nullptr, 0));
            memset(sector, int(strtoul(argv[++i], nullptr, 16)), sizeof sector);
            write_sector(number, sector);
            printf("%lu: written\n", (unsigned long)number);
        } else if (strcmp(argv[i], "hidden") == 0 && i + 1 < argc) {
            uint32_t number = uint32_t(strtoul(argv[++i], nullptr, 0));
            uint32_t used = volume_hidden_sectors(number);
            printf("hidden %lu: %lu\n", (unsigned long)number, (unsigned long)used);
        } else if (strcmp(argv[i], "medium") == 0 && i + 2 < argc) {
            uint32_t number = uint32_t(strtoul(argv[++i], nullptr, 0));
            uint32_t count = uint32_t(strtoul(argv[++i], nullptr, 0));
            static uint8_t sectors[64 * SECTOR_SIZE + 1];
            printf("medium %lu: ", (unsigned long)number);
            // One byte in, so that the buffer is not aligned for the device.
            if (count > 64 || !open_medium_reader() || !read_medium(number, count, sectors + 1)) {
                printf("failed\n");
            } else {
                for (uint32_t k = 0; k < count * SECTOR_SIZE; ++k)
                    printf(k % SECTOR_SIZE == 0 && k ? " %02x" : "%02x", sectors[1 + k]);
                printf("\n");
            }
            close_medium_reader();
        } else if (strcmp(argv[i], "close") == 0) {
            close_target();
        } else {
            printf("bad command %s\n", argv[i]);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
