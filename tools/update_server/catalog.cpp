/*
 * Answers catalog queries straight from the file system. Each build file is parsed only far enough
 * to read its descriptor, and describe caches that result, or the failure, per path, size and
 * modification time under a mutex, so a replaced file is read again. builds scans a device folder
 * and optionally its hidden folder, and latest chooses among the results by version, then by build
 * number. token and recovery read the token and fingerprints files line by line.
 */
#include "tools/update_server/catalog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

namespace update_server {

namespace {

// Big-endian, e.g. the bytes 00 00 01 02 give 258.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Cuts a 16-byte fixed field at its first space, e.g. "2.4.1" followed by eleven spaces gives
// "2.4.1".
std::string trim_field(const char* p) {
    std::string s(p, 16);
    size_t end = s.find(' ');
    if (end != std::string::npos) s.erase(end);
    return s;
}

// Inflates the payload and reads the first descriptor block; false when the file is
// not a BIRD file at all.
bool read_descriptor(const std::string& path, Build& build) {
    std::string file;
    // The file must start with "bird"; the zlib stream begins at byte 6 and runs to the end of the
    // file.
    if (!Catalog::readFile(path, file) || file.size() < 6 || file.compare(0, 4, "bird") != 0) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(file.data() + 6);
    z.avail_in = static_cast<uInt>(file.size() - 6);
    std::string payload;
    unsigned char chunk[1 << 16];
    int rc = Z_OK;
    // Inflates in 64 KiB pieces until zlib reports either the end of the stream or an error; a
    // truncated or damaged stream stops with another code, and the file is rejected.
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        payload.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    size_t pos = 4;
    // After 4 bytes the payload is a run of blocks, each made of a type byte (low five bits), a
    // 4-byte big-endian length and the data. A block at pos has its data at pos + 5, and the next
    // block starts at pos + 5 + len. A length running past the payload end stops the walk.
    while (pos + 5 <= payload.size()) {
        uint8_t type = p[pos] & 0x1F;
        uint32_t len = be32(p + pos + 1);
        if (len > payload.size() - pos - 5) break;
        // The descriptor is the first type-4 block of at least 64 bytes: a decimal build number in
        // bytes 0–15, the version in 16–31 up to the first space, and the model in 48–63 without
        // trailing spaces.
        if (type == 4 && len >= 64) {
            const char* d = payload.data() + pos + 5;
            build.number = static_cast<uint32_t>(std::strtoul(std::string(d, 16).c_str(), nullptr, 10));
            build.version = trim_field(d + 16);
            std::string model(d + 48, 16);
            model.erase(model.find_last_not_of(' ') + 1);
            build.model = model;
            return true;
        }
        pos += 5 + len;
    }
    // A file without a descriptor is still accepted: number stays 0 and version empty, and
    // describe falls back to the file name.
    return true;
}

struct CacheKey {
    std::string path;
    off_t size;
    time_t mtime;
    bool operator<(const CacheKey& o) const { return std::tie(path, size, mtime) < std::tie(o.path, o.size, o.mtime); }
};

// Shared by every caller of describe; entries are never removed, so each size and time seen for a
// path keeps its own entry.
std::mutex cache_mutex;
std::map<CacheKey, std::optional<Build>> cache;

std::optional<Build> describe(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    CacheKey key{path, st.st_size, st.st_mtime};
    {
        // The lock is released while the file is read and inflated, so a slow parse does not hold
        // up other lookups.
        std::lock_guard<std::mutex> lock(cache_mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    Build b;
    b.path = path;
    std::optional<Build> result;
    if (read_descriptor(path, b)) {
        if (b.number == 0) {
            // No descriptor: the file name gives the build number.
            std::string name = path.substr(path.find_last_of('/') + 1);
            // strtoul reads only the leading digits, so "1234.bird" gives 1234 and a name without
            // leading digits gives 0.
            b.number = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
        }
        result = b;
    }
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Unreadable and non-BIRD files are cached as nullopt too, and are not parsed again until
    // their size or time changes.
    cache[key] = result;
    return result;
}

// "1.10.2" gives {1, 10, 2}. Vectors compare element by element, so 1.10 ranks above 1.9, and an
// empty version gives {}, which ranks below any other.
std::vector<int> version_numbers(const std::string& v) {
    std::vector<int> out;
    std::stringstream s(v);
    std::string part;
    while (std::getline(s, part, '.')) out.push_back(std::atoi(part.c_str()));
    return out;
}

} // namespace

std::optional<std::string> normalise_serial(const std::string& text) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    char out[16];
    // E.g. "abc" gives "00000ABC"; the length check keeps the value within 32 bits.
    std::snprintf(out, sizeof out, "%08lX", std::strtoul(text.c_str(), nullptr, 16));
    return std::string(out);
}

bool Catalog::readFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return true;
}

namespace {

bool scan_folder(const std::string& dir, std::vector<Build>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<Build> found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Only names longer than ".bird" that end in it are considered; files describe rejects are
        // left out without notice.
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".bird") != 0) continue;
        if (auto b = describe(dir + "/" + name)) found.push_back(*b);
    }
    ::closedir(d);
    // Sorted by build number within this folder only; builds then appends the hidden folder's own
    // sorted list after the listed one.
    std::sort(found.begin(), found.end(), [](const Build& a, const Build& b) { return a.number < b.number; });
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

} // namespace

std::optional<std::vector<Build>> Catalog::builds(const std::string& serial, bool includeHidden) const {
    const std::string dir = root_ + "/" + serial;
    std::vector<Build> out;
    if (!scan_folder(dir, out)) return std::nullopt;
    // A missing or unreadable hidden folder is not an error; the listed builds are still returned.
    if (includeHidden) scan_folder(dir + "/hidden", out);
    return out;
}

std::optional<Build> Catalog::latest(const std::vector<Build>& builds) {
    const Build* best = nullptr;
    for (const Build& b : builds) {
        if (best == nullptr) {
            best = &b;
            continue;
        }
        auto vb = version_numbers(b.version), vbest = version_numbers(best->version);
        // A strictly greater version wins, or an equal version with a higher build number; on a
        // full tie the earlier build stays.
        if (vb > vbest || (vb == vbest && b.number > best->number)) best = &b;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

std::optional<std::string> Catalog::token(const std::string& serial) const {
    std::string text;
    if (!readFile(root_ + "/" + serial + "/token", text)) return std::nullopt;
    // Only the first line counts, without its line end; an empty first line means no token.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) return std::nullopt;
    return text;
}

bool Catalog::recovery(const uint32_t words[4], uint32_t& serial, uint32_t& build) const {
    std::ifstream in(root_ + "/fingerprints");
    std::string line;
    // A missing file reads as empty and gives false. Lines with fewer than six fields are skipped,
    // and the first line whose four words all match wins.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string w[4], sn, bld;
        if (!(s >> w[0] >> w[1] >> w[2] >> w[3] >> sn >> bld)) continue;
        bool match = true;
        for (int i = 0; i < 4; ++i) match = match && std::strtoul(w[i].c_str(), nullptr, 16) == words[i];
        if (!match) continue;
        serial = static_cast<uint32_t>(std::strtoul(sn.c_str(), nullptr, 16));
        build = static_cast<uint32_t>(std::strtoul(bld.c_str(), nullptr, 10));
        return true;
    }
    return false;
}

} // namespace update_server
