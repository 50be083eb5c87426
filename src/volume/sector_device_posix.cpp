// The sector device of the POSIX build over the target that the front end
// selected. It reaches the volume only through posix_dev_read and
// posix_dev_write, like the file services, so that tests can put a failing
// device underneath both at link time.
#include <errno.h>
#include <stdio.h>

#include "platform.h"
#include "volume/device_posix.h"

void posix_device_failed(const char* operation) {
    int code = errno;
    printf("%s failed, error code: %i\n", operation, code);
    fatal_exit();
}

void open_target(char) {
    if (!posix_dev_open()) posix_device_failed("Open target device");
}

void read_sector(uint32_t sector, void* buf) {
    if (!posix_dev_read(sector, buf)) posix_device_failed("ReadFile on target device");
}

void write_sector(uint32_t sector, const void* buf) {
    if (!posix_dev_write(sector, buf)) posix_device_failed("WriteFile on target device");
    // Sector 0 is the last and most important write: make sure it is on
    // the medium before the program reports success.
    if (!posix_dev_flush()) posix_device_failed("WriteFile on target device");
}

void close_target() {
    // The descriptor stays open for the file services; writes are already
    // flushed by write_sector.
}
