// The partition table of a master boot record: four entries at offset 446
// of sector 0, followed by the 55AA signature.
#ifndef VORLAKEN_MBR_H
#define VORLAKEN_MBR_H

#include "base.h"

struct MbrPartition {
    uint8_t status;       // 0x80 active, 0x00 inactive
    uint8_t chs_first[3];
    uint8_t type;         // 0: unused
    uint8_t chs_last[3];
    le32 first_lba;
    le32 sector_count;
};
static_assert(sizeof(MbrPartition) == 16, "MbrPartition layout");

constexpr uint32_t MBR_TABLE_AT = 446;
constexpr int MBR_PARTITION_COUNT = 4;
constexpr uint8_t MBR_ACTIVE = 0x80;
constexpr uint32_t BOOT_SIGNATURE_AT = 510;

inline bool has_boot_signature(const uint8_t* sector) {
    return sector[BOOT_SIGNATURE_AT] == 0x55 && sector[BOOT_SIGNATURE_AT + 1] == 0xAA;
}

// Entry index (0 to 3) of the table in sector.
inline const MbrPartition* partition_entry(const uint8_t* sector, int index) {
    return reinterpret_cast<const MbrPartition*>(sector + MBR_TABLE_AT + sizeof(MbrPartition) * index);
}
inline MbrPartition* partition_entry(uint8_t* sector, int index) {
    return reinterpret_cast<MbrPartition*>(sector + MBR_TABLE_AT + sizeof(MbrPartition) * index);
}

#endif
