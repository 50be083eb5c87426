// The texts of the install's and restore's result codes.
#ifndef VORLAKEN_RESULT_H
#define VORLAKEN_RESULT_H

#include "install/result_code.h"

// The one-line text of a result code (no line end). Never fails.
const char* result_text(ResultCode code);

#endif
