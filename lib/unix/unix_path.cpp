/*
 * Classifies a path through stat or lstat, and reads a file through to its end while discarding
 * the bytes; both report failure as an errno value.
 */
#include "lib/unix/aPath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

aPathKind aPath_Kind(const char* path, bool followLinks, int* pError) {
    if (pError) *pError = 0;
    if (path == nullptr) {
        if (pError) *pError = EINVAL;
        return aPathUnknown;
    }
    struct stat st;
    if ((followLinks ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        // A missing path counts as a kind, not a failure, so pError stays 0.
        if (errno == ENOENT) return aPathMissing;
        if (pError) *pError = errno;
        return aPathUnknown;
    }
    if (S_ISREG(st.st_mode)) return aPathFile;
    if (S_ISDIR(st.st_mode)) return aPathDirectory;
    if (S_ISLNK(st.st_mode)) return aPathLink;
    return aPathOther;
}

int aPath_ReadThrough(const char* path) {
    if (path == nullptr) return EINVAL;
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    char buffer[65536];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n > 0 || (n < 0 && errno == EINTR));
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    return err;
}
