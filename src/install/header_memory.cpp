// The builds with memory to spare keep the application header block whole
// and copy sections in large pieces.
#include "platform.h"

uint8_t* shrink_header(uint8_t* header, uint32_t) { return header; }

// 1 MiB pieces: a disk takes them at its full speed, and the memory is small
// beside what these systems have.
uint32_t copy_piece_limit() { return 1u << 20; }
