/*
 * Builds the wake-up descriptors on Linux eventfd and the wait on poll. Signal adds 1 to the
 * eventfd's 64-bit counter, Clear reads the counter back to zero, and Wait turns each poll revents
 * into aEVENT_* flags.
 */
#include "lib/unix/aEvent.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" int aEvent_Create(void) {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

extern "C" void aEvent_Signal(int fd) {
    const uint64_t one = 1;
    // The result is ignored: if the counter is full, the non-blocking write fails, but the
    // descriptor is already readable then.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

extern "C" void aEvent_Clear(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

extern "C" void aEvent_Close(int* fd) {
    if (fd == nullptr || *fd < 0) return;
    close(*fd);
    *fd = -1;
}

extern "C" int aEvent_Wait(const int* fds, int count, int timeoutMs, uint8_t* ready) {
    // Every caller waits on a handful of descriptors.
    constexpr int kMax = 16;
    if (fds == nullptr || ready == nullptr || count < 0 || count > kMax) return -2;
    pollfd p[kMax];
    for (int i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
    const int rc = poll(p, static_cast<nfds_t>(count), timeoutMs);
    for (int i = 0; i < count; ++i) {
        // When poll timed out or failed, every entry is reported as 0 rather than left holding
        // stale revents.
        const short r = rc > 0 ? p[i].revents : 0;
        ready[i] = static_cast<uint8_t>(((r & POLLIN) ? aEVENT_READABLE : 0) |
                                        ((r & (POLLHUP | POLLERR)) ? aEVENT_HANGUP : 0) |
                                        ((r & POLLNVAL) ? aEVENT_INVALID : 0));
    }
    if (rc < 0) return errno == EINTR ? -1 : -2;
    return rc;
}
