/*
 * Implements the durable-replace steps with raw descriptors: an exclusive create, a write loop
 * that retries interrupted writes, fsync then close, and a rename followed by an fsync of the
 * destination's folder. Each failure passes its errno through an optional out-parameter. Discard
 * puts errno back afterwards so cleanup never hides the original cause.
 */
#include "lib/unix/aDurableFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

void syncDirectoryOf(const char* path) {
    const std::string p = path;
    size_t slash = p.rfind('/');
    // The folder of path: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // makes the rename itself durable; best effort
        ::close(fd);
    }
}

} // namespace

int aDurable_CreateNew(const char* path, int* pError) {
    // O_EXCL makes the create fail with EEXIST rather than open a file already there.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (pError) *pError = fd < 0 ? errno : 0;
    return fd;
}

aErr aDurable_WriteAll(int fd, const uint8_t* data, size_t length, int* pError) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes 0 bytes would loop forever, so it is reported as EIO.
        if (n <= 0) {
            if (pError) *pError = n < 0 ? errno : EIO;
            return aErrIO;
        }
        done += size_t(n);
    }
    return aErrNone;
}

aErr aDurable_SyncClose(int fd, int* pError) {
    if (::fsync(fd) != 0) {
        if (pError) *pError = errno;
        // fd is closed on this path too; a null path means Discard removes nothing.
        aDurable_Discard(fd, nullptr);
        return aErrIO;
    }
    if (::close(fd) != 0) {
        if (pError) *pError = errno;
        return aErrIO;
    }
    return aErrNone;
}

aErr aDurable_Replace(const char* from, const char* to, int* pError) {
    if (::rename(from, to) != 0) {
        if (pError) *pError = errno;
        return aErrIO;
    }
    syncDirectoryOf(to);
    return aErrNone;
}

void aDurable_Discard(int fd, const char* path) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (path != nullptr) ::unlink(path);
    errno = saved;
}

unsigned aDurable_ProcessId(void) {
    return unsigned(::getpid());
}
