// The builds with memory to spare keep the application header block whole.
#include "platform.h"

uint8_t* shrink_header(uint8_t* header, uint32_t) { return header; }
