/*
 * Keeps a directory store on disk with one folder per device, named by serial number in eight hex
 * digits. Each folder holds a settings file and build files. `UpdaterStore` creates the root, adds
 * and finds device folders, and lists a device's builds through directory-listing callbacks.
 * `UpdaterStoreItem` stands for one entry and loads its settings. It writes files through
 * `AtomicFileWriter` in the order `BeginFile`, `Append`, `FinishFile`. Any item that is a symbolic
 * link, or lies behind one, becomes read-only: its settings refuse saving and its writes fail with
 * `aErrPermission`.
 */
#include "updater/UpdaterStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "updater/ui/Log.h"
#include "lib/unix/aDirectory.h"
#include "lib/unix/aPath.h"
#include "updater/AtomicFile.h"
#include "updater/path.h"

namespace {

std::string baseName(const std::string& path) {
    // A path without a slash is returned whole.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isLink(const std::string& path) {
    return aPath_Kind(path.c_str(), false, nullptr) == aPathLink;
}

// The root may be a link (a store moved to another disk); a device folder may not:
// whatever it points at lies outside the store, and the store only writes inside.
void ensureDirectory(const std::string& path, bool linkAllowed = true) {
    // The link test does not follow links, so it sees the folder itself. The kind test after it
    // follows links, so a linked root counts as a directory.
    if (!linkAllowed && isLink(path)) throw std::runtime_error("UpdaterStore: " + path + " is a symbolic link");
    const aPathKind kind = aPath_Kind(path.c_str(), true, nullptr);
    // A missing or unreadable path is created with mode 0755. Any creation error throws, so a
    // constructed store always has its root.
    if (kind == aPathMissing || kind == aPathUnknown) {
        aErr err = aDirectory_Ensure(path.c_str(), 0755);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(int(err)));
        Log::log(Log::DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
        return;
    }
    if (kind != aPathDirectory) throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    Log::log(Log::DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
}

std::string serialName(uint32_t serialNumber) {
    char text[16];
    // Pads to eight uppercase hex digits, e.g. `0x1A2B` gives `"00001A2B"`.
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

// Searches one directory for an entry whose own name is the searched text. Only
// the name is compared: a store kept under a path that happens to contain a serial
// number must not match every entry.
struct FindItem {
    result_t* result;
};

bool findItemProc(const aDirectoryListData* entry, void* ref) {
    result_t* result = static_cast<FindItem*>(ref)->result;
    Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             int(entry->isDirectory), int(entry->size), result->search.c_str());
    std::string full = entry->path;
    std::string name = baseName(full);
    // Returning true continues the listing. The first exact name match returns false and ends it.
    if (name == "." || name == ".." || name != result->search) return true;
    result->found = true;
    if (result->item != nullptr) {
        size_t slash = full.rfind('/');
        // The parent is cut from the entry's path, and a path with no slash gives an empty parent.
        std::string parent = slash == std::string::npos ? std::string() : full.substr(0, slash);
        *result->item = UpdaterStoreItem(parent, name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

bool findItem(const std::string& directory, result_t& result) {
    FindItem ref{&result};
    aDirectory_List(directory.c_str(), findItemProc, &ref);
    return result.found;
}

struct FindItems {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
    bool writable; // false inside a linked device folder
};

bool findItemsProc(const aDirectoryListData* entry, void* ref) {
    auto* find = static_cast<FindItems*>(ref);
    Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, int(entry->isDirectory),
             int(entry->size));
    std::string name = baseName(entry->path);
    // Any name starting with a dot is skipped, which also drops `.` and `..`.
    if (name.empty() || name[0] == '.') return true; // ".", ".." and hidden files such as .settings
    find->items->push_back(UpdaterStoreItem(
        find->directory, name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE, find->writable));
    return true;
}

// Empty when an existing file at `path` may be replaced: there is none, it is a
// link (the link itself is replaced), or it is a regular file that reads to its end.
// A file that is there but cannot be read is kept: what it holds is unknown.
std::string unreplaceable(const std::string& path) {
    int err = 0;
    // Links are not followed here, so a link is reported as a link and may be replaced itself.
    switch (aPath_Kind(path.c_str(), false, &err)) {
    case aPathMissing:
    case aPathLink:
        return {};
    case aPathUnknown:
        return std::strerror(err);
    case aPathDirectory:
        return std::strerror(EISDIR);
    case aPathOther:
        return "not a regular file";
    case aPathFile:
        break;
    }
    // The file is read to its end. Any read error becomes the reason for keeping it.
    err = aPath_ReadThrough(path.c_str());
    return err != 0 ? std::strerror(err) : std::string();
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const std::string& parentPath, const std::string& entryName, store_item_t k,
                                   bool writable)
    : parent(parentPath), name(entryName), kind(k) {
    const std::string settings = BuildPath({parent, name, KeyValueStore::DEFAULT_FILENAME});
    // Only an entry that is writable and not itself a link loads its settings for normal use.
    if (writable && !isLink(Path())) {
        attributes.Load(settings);
        return;
    }
    behindLink = true;
    // Read what is there, create nothing, save nothing.
    if (aPath_Kind(settings.c_str(), true, nullptr) == aPathFile)
        attributes.Load(settings);
    else
        attributes.Add(KeyValueStore::KEY_CREATED_TIME, KeyValueStore::TimeStamp());
    attributes.Refuse(Path() + " is a symbolic link or lies behind one; the store does not write through links");
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath({parent, name});
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length) const {
    return WriteFile(fileName, data, length, AtomicFile_Check(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length,
                                 const AtomicFile_Check& check, std::string* why) const {
    // Null data fails with `aErrNotFound` before any file is opened.
    if (data == nullptr) {
        if (why) *why = "no data";
        Log::log(Log::DEBUG_Updater, "UpdaterStore: not writing %s/%s: %s\n", Path().c_str(), fileName.c_str(),
                 "no data");
        return aErrNotFound;
    }
    AtomicFileWriter writer;
    aErr err = BeginFile(fileName, writer, why);
    if (err != aErrNone) return err;
    int sysError = 0;
    // If appending fails, the write stops before `Commit`.
    err = writer.Append(data, length, &sysError);
    if (err != aErrNone) {
        const std::string path = BuildPath({parent, name, fileName});
        if (why) *why = path + ": " + std::strerror(sysError);
        Log::log(Log::DEBUG_Updater, "UpdaterStore: not writing %s: %s\n", path.c_str(), std::strerror(sysError));
        return err;
    }
    return FinishFile(fileName, writer, check, why);
}

aErr UpdaterStoreItem::BeginFile(const std::string& fileName, AtomicFileWriter& writer, std::string* why) const {
    auto refuse = [&](aErr err, const std::string& reason) {
        if (why) *why = reason;
        Log::log(Log::DEBUG_Updater, "UpdaterStore: not writing %s/%s: %s\n", Path().c_str(), fileName.c_str(),
                 reason.c_str());
        return err;
    };
    // The link test is repeated at write time because the folder may have become a link after the
    // item was built.
    if (behindLink || isLink(Path())) return refuse(aErrPermission, Path() + " is a symbolic link or lies behind one");
    std::string path = BuildPath({parent, name, fileName});
    const std::string kept = unreplaceable(path);
    // A file that cannot be fully read is never replaced; see `unreplaceable`.
    if (!kept.empty()) return refuse(aErrPermission, path + " cannot be read (" + kept + ") and is kept");
    int sysError = 0;
    aErr err = writer.Open(path, &sysError);
    if (err != aErrNone) return refuse(err, path + ": " + std::strerror(sysError));
    return err;
}

aErr UpdaterStoreItem::FinishFile(const std::string& fileName, AtomicFileWriter& writer, const AtomicFile_Check& check,
                                  std::string* why) const {
    auto refuse = [&](aErr err, const std::string& reason) {
        if (why) *why = reason;
        Log::log(Log::DEBUG_Updater, "UpdaterStore: not writing %s/%s: %s\n", Path().c_str(), fileName.c_str(),
                 reason.c_str());
        return err;
    };
    const std::string path = BuildPath({parent, name, fileName});
    int sysError = 0;
    aErr err = writer.Commit(&sysError, check);
    // `aErrCancel` from `Commit` means `check` refused the new content. It gets its own reason
    // instead of a system error.
    if (err == aErrCancel) return refuse(err, "the new content was refused");
    if (err != aErrNone) return refuse(err, path + ": " + std::strerror(sysError));
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    std::string path = BuildPath({parent, name, fileName});
    // Something that is not a file (a pipe would block the reader for good) is no BIRD file.
    const aPathKind kind = aPath_Kind(path.c_str(), true, nullptr);
    if (kind == aPathDirectory || kind == aPathOther) throw std::runtime_error("Invalid bird " + path);
    // A missing path still reaches `VerifyFile`, and either refusal throws the same error.
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
    result_t result;
    result.search = fileName;
    // Only names directly inside this item's folder are compared, and a directory with that name
    // also counts.
    return findItem(Path(), result);
}

UpdaterStore::UpdaterStore(const std::string& rootPath) : root(rootPath) {
    // The root may be a link, so construction throws only when the root cannot be created or is a
    // file.
    ensureDirectory(root);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
    return AddDevice(serialName(serialNumber));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    // Throws if the device folder is a link or an existing file. Otherwise the folder exists
    // afterwards, whether new or not.
    ensureDirectory(BuildPath({root, name}), false);
    return UpdaterStoreItem(root, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem& item) {
    return FindDevice(serialName(serialNumber), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem& item) {
    result_t result;
    result.search = name;
    result.item = &item;
    bool found = findItem(root, result);
    Log::log(Log::DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", name.c_str());
    return found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // The result is always true. An unknown device leaves `items` unchanged.
    if (!FindDevice(serialNumber, device)) return true;
    // Entries are appended without clearing `items`. A linked device folder gives entries marked
    // not writable.
    FindItems find{device.Path(), &items, !isLink(device.Path())};
    aDirectory_List(find.directory.c_str(), findItemsProc, &find);
    return true;
}
