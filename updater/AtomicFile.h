#pragma once
// Whole-file replacement for the local store: the new content goes to a temporary
// file beside the target, reaches the disk, and is renamed over the target, so a
// reader (or the next run after a crash or a full disk) sees either the old or the
// new file, never a truncated one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/aError.h"

// aErrNone; aErrNotFound when the temporary file cannot be created (for instance
// the directory is missing); aErrIO when writing, syncing or renaming fails, in
// which case the target is left as it was. `sysError` receives errno on failure.
aErr AtomicFile_Write(const std::string& path, const uint8_t* data, size_t length, int* sysError = nullptr);

// Same, for content that must prove itself before it replaces anything: once the
// temporary file is complete and on disk, `check` is given its path, and only when
// it agrees is the file renamed over the target. aErrCancel when it does not agree;
// the temporary file is removed and the target left as it was.
using AtomicFile_Check = std::function<bool(const std::string& temporaryPath)>;
aErr AtomicFile_Write(const std::string& path, const uint8_t* data, size_t length, int* sysError,
                      const AtomicFile_Check& check);

// The same replacement for content that arrives in pieces: Open makes the temporary
// file, Append adds to it, Commit syncs it once, asks `check` and renames it over
// the target, with the results above. A writer that is destroyed or abandoned
// before a successful Commit removes its temporary file and leaves the target alone.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter() { Abandon(); }

    aErr Open(const std::string& path, int* sysError = nullptr);
    aErr Append(const uint8_t* data, size_t length, int* sysError = nullptr);
    aErr Commit(int* sysError = nullptr, const AtomicFile_Check& check = AtomicFile_Check());
    void Abandon();
    bool IsOpen() const { return fd >= 0; }

private:
    std::string target;
    std::string temporary;
    int fd = -1;
};
