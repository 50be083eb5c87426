#include "disk/hidden_sectors.h"

uint32_t hidden_sectors_to_use(PartitionStart* start, uint32_t from_boot_sector, FILE* out, const char* lead) {
    if (!start->known || start->first_sector == from_boot_sector) return from_boot_sector;
    // A volume made in place with mkfs.fat --offset and no -h says 0 here:
    // the loader would read the disk that many sectors too early. Said once
    // per run, though the retry asks again.
    if (!start->warned) {
        fprintf(out, "%sthe volume's boot sector gives %lu hidden sectors, but the partition starts at sector %lu; using %lu\n",
                lead, (unsigned long)from_boot_sector, (unsigned long)start->first_sector,
                (unsigned long)start->first_sector);
        start->warned = true;
    }
    return start->first_sector;
}
