// Offsets inside the disk loader image that the installer relies on.
#ifndef VORLAKEN_LOADER_LAYOUT_H
#define VORLAKEN_LOADER_LAYOUT_H
#include <stdint.h>
extern const uint8_t builtin_loader[];
extern const uint32_t builtin_loader_length;
#endif
