#include "updater/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Temporary names begin with "." so store listings skip them as they skip the
// attributes file, should a crash leave one behind.
std::string temporaryName(const std::string& path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%u", int(getpid()), counter.fetch_add(1), attempt);
    return dir + "." + base + suffix;
}

void syncDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // makes the rename itself durable; best effort
        ::close(fd);
    }
}

} // namespace

aErr AtomicFile_Write(const std::string& path, const uint8_t* data, size_t length, int* sysError) {
    return AtomicFile_Write(path, data, length, sysError, AtomicFile_Check());
}

aErr AtomicFile_Write(const std::string& path, const uint8_t* data, size_t length, int* sysError,
                      const AtomicFile_Check& check) {
    if (data == nullptr && length > 0) {
        if (sysError) *sysError = EINVAL;
        return aErrParam;
    }
    AtomicFileWriter writer;
    aErr err = writer.Open(path, sysError);
    if (err == aErrNone) err = writer.Append(data, length, sysError);
    if (err == aErrNone) err = writer.Commit(sysError, check);
    return err;
}

aErr AtomicFileWriter::Open(const std::string& path, int* sysError) {
    Abandon();
    int err = 0;
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(path, attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = errno;
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
        temporary.clear();
        if (sysError) *sysError = err;
        return aErrNotFound;
    }
    target = path;
    return aErrNone;
}

aErr AtomicFileWriter::Append(const uint8_t* data, size_t length, int* sysError) {
    if (fd < 0 || (data == nullptr && length > 0)) {
        if (sysError) *sysError = EINVAL;
        return aErrParam;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (sysError) *sysError = n < 0 ? errno : EIO;
            Abandon();
            return aErrIO;
        }
        done += size_t(n);
    }
    return aErrNone;
}

aErr AtomicFileWriter::Commit(int* sysError, const AtomicFile_Check& check) {
    auto failWith = [&](aErr code, int err) {
        Abandon();
        if (sysError) *sysError = err;
        return code;
    };
    if (fd < 0) return failWith(aErrParam, EINVAL);
    if (::fsync(fd) != 0) return failWith(aErrIO, errno);
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return failWith(aErrIO, errno);
    if (check && !check(temporary)) return failWith(aErrCancel, 0);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failWith(aErrIO, errno);
    temporary.clear();
    syncDirectory(target);
    return aErrNone;
}

void AtomicFileWriter::Abandon() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!temporary.empty()) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        temporary.clear();
    }
}
