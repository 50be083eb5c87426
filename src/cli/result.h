// Result codes of the install and restore procedures and their texts.
#ifndef VORLAKEN_RESULT_H
#define VORLAKEN_RESULT_H

#include "base.h"

typedef int32_t ResultCode;

constexpr ResultCode RESULT_OK = 0;
constexpr ResultCode RESULT_NO_BOOT_CODE = -4;      // restore: no saved boot sector
constexpr ResultCode RESULT_NOT_CONTIGUOUS = -6;    // install: retried once
constexpr ResultCode RESULT_BAD_SECTOR_SIZE = -7;   // install: not 512 bytes

// The one-line text of a result code (no line end). Never fails.
const char* result_text(ResultCode code);

#endif
