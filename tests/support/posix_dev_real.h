// The POSIX device procedures as the linker's --wrap leaves them under their
// __real_ names, for the test builds that put a layer of their own (a failing
// device, a counter, a recorder) between the program and the target.
#ifndef VORLAKEN_TESTS_POSIX_DEV_REAL_H
#define VORLAKEN_TESTS_POSIX_DEV_REAL_H

#include "disk/device_posix.h"

extern "C" {
bool __real__Z14posix_dev_readjPv(uint32_t sector, void* buf);
bool __real__Z15posix_dev_writejPKv(uint32_t sector, const void* buf);
bool __real__Z15posix_dev_flushv();
bool __real__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf);
bool __real__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf);
}

#endif
