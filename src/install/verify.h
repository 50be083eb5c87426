// Reading back from the medium what an install wrote, past the caches the
// platform lets it pass, before the install reports success: a card or stick
// that accepts writes it does not keep (a failing one, or one that claims
// more capacity than it has) is named as such, and sector 0 stops loading
// what it did not keep.
//
// The boot image file is not kept in memory: a digest is taken of its bytes
// as they are written (begin_written_digest, digest_written), one per
// segment of the file, so that the first segment that differs can be told.
// Uses the sector device, the medium reader of platform.h and the FAT walk.
#ifndef VORLAKEN_VERIFY_H
#define VORLAKEN_VERIFY_H

#include "base.h"

// On by default in every build; the POSIX build's --no-verify turns it off.
extern bool verify_after_install;

// A new boot image file of size bytes is about to be written from its first
// byte on, in order (0: nothing will be written).
void begin_written_digest(uint32_t size);
// count bytes of the boot image file, following those given before.
void digest_written(const void* data, uint32_t count);

// Called once the new boot image file (temp_path, first_cluster on, size
// bytes) is durable and before sector 0 (sector0, which names the volume's
// hidden sectors) points at it: looks whether a sector of the file also
// landed elsewhere on the medium, as on a card that folds what it does not
// hold onto what it does. Where a trial write is needed to tell, it goes to
// the file, which nothing loads yet, so that a stop meanwhile leaves the
// drive booting what it booted before. Ends the process, sector 0 unchanged,
// when the file landed elsewhere too.
void verify_landing_places(const uint8_t* sector0, const char* temp_path, uint32_t first_cluster, uint32_t size);

// Memory of size bytes that the install no longer needs (the copy's
// buffer; data may be null): the next verify_on_medium reads through it
// when it is larger than the buffer the read-back would take itself. The
// caller keeps and frees it.
void lend_read_back_buffer(uint8_t* data, uint32_t size);

// Called once sector 0 (sector0) is durable: reads back sector 0, the boot
// image file final_path (first_cluster on, size bytes), the sectors of every
// FAT that hold its chain, the directory sector of its entry and the first
// sector of saved_path. Returns when the medium holds what was written.
// Otherwise puts restore (the original boot sector, or the neutral one) back
// on sector 0, reads that back too, and ends the process with a message that
// names the first sector that differs.
void verify_on_medium(const uint8_t* sector0, const uint8_t* restore, const char* final_path, const char* saved_path,
                      uint32_t first_cluster, uint32_t size);

// The 64-bit digest of count bytes (a multiple of 8 except at the end),
// continuing from state (start with DIGEST_START): FNV's prime over 64-bit
// little-endian words, each followed by a shift that carries the high bits
// down. A single word that differs always changes the result.
constexpr uint64_t DIGEST_START = 0xCBF29CE484222325ull;
uint64_t digest_bytes(uint64_t state, const uint8_t* data, uint32_t count);

#endif
