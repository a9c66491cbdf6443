/*
 * Implements the atomic replacement on top of the durable-file calls, and AtomicFile_Write runs
 * one writer through Open, Append and Commit in that order. Between calls the writer holds the
 * open descriptor and the temporary name. An fd below zero means nothing is open, and Abandon
 * discards whatever is held and returns the writer to that state.
 */
#include "updater/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "lib/unix/aDurableFile.h"

namespace {

// Temporary names begin with "." so store listings skip them as they skip the
// attributes file, should a crash leave one behind.
std::string temporaryName(const std::string& path, unsigned attempt) {
    // Shared by all writers and threads in the process, so two writers do not build the same name,
    // while the process id separates one process from another.
    static std::atomic<unsigned> counter{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[64];
    // For example, "/store/data.bin" becomes "/store/.data.bin.tmp-<pid>-<count>-<attempt>", and a
    // path without a slash gets no directory part.
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%u", int(aDurable_ProcessId()), counter.fetch_add(1), attempt);
    return dir + "." + base + suffix;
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
    // Up to sixteen names are tried, and only EEXIST moves on to the next; any other error stops
    // at once and is returned as aErrNotFound with its errno.
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(path, attempt);
        fd = aDurable_CreateNew(temporary.c_str(), &err);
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
    // Append is refused before Open has succeeded or after a failure has abandoned the writer.
    if (fd < 0 || (data == nullptr && length > 0)) {
        if (sysError) *sysError = EINVAL;
        return aErrParam;
    }
    int err = 0;
    if (aDurable_WriteAll(fd, data, length, &err) != aErrNone) {
        if (sysError) *sysError = err;
        Abandon();
        return aErrIO;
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
    int err = 0;
    const int closing = fd;
    // fd is cleared before the sync so that the Abandon on a failure path does not close the
    // descriptor a second time.
    fd = -1; // closed by the sync whatever it says
    if (aDurable_SyncClose(closing, &err) != aErrNone) return failWith(aErrIO, err);
    // The check sees the synced temporary file; a refusal yields aErrCancel with sysError set to
    // 0, and the file is discarded.
    if (check && !check(temporary)) return failWith(aErrCancel, 0);
    if (aDurable_Replace(temporary.c_str(), target.c_str(), &err) != aErrNone) return failWith(aErrIO, err);
    // Clearing the name marks success, so a later Abandon or the destructor removes nothing.
    temporary.clear();
    return aErrNone;
}

void AtomicFileWriter::Abandon() {
    // Receives -1 when nothing is open and nullptr when no temporary name is held.
    aDurable_Discard(fd, temporary.empty() ? nullptr : temporary.c_str());
    fd = -1;
    temporary.clear();
}
