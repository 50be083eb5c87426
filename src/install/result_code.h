// Result codes of the install and restore procedures; their texts are the
// front end's (cli/result.h).
#ifndef VORLAKEN_RESULT_CODE_H
#define VORLAKEN_RESULT_CODE_H

#include "base.h"

typedef int32_t ResultCode;

constexpr ResultCode RESULT_OK = 0;
constexpr ResultCode RESULT_NO_BOOT_CODE = -4;      // restore: no saved boot sector
constexpr ResultCode RESULT_NOT_CONTIGUOUS = -6;    // install: retried once
constexpr ResultCode RESULT_BAD_SECTOR_SIZE = -7;   // install: not 512 bytes

#endif
