/*
 * Checks a catalog the way the server and the updater will use it, printing a report and counting
 * each problem found. check_catalog goes through every device folder, then the default i.MX
 * recovery loader, then each line of the fingerprints file. Each check reads builds through
 * Catalog, so it sees what the server lists, and also loads each file with birdwriter to count its
 * blocks and test its contents. The count returned is the number of problems; notes are printed
 * but not counted.
 */
#include "tools/update_server/catalog_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "tools/birdtool/birdwriter.h"
#include "tools/birdtool/lpc_recovery.h"
#include "tools/update_server/catalog.h"

namespace update_server {

namespace {

constexpr const char* kDefaultSerial = "DEADDEAD";

// Collects the output: line prints a heading or detail, problem prints a MISSING line and counts
// it, and note prints without counting.
struct Report {
    std::FILE* out;
    int problems = 0;

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vfprintf(out, format, args);
        va_end(args);
        std::fputc('\n', out);
    }
    void problem(const std::string& text) {
        ++problems;
        std::fprintf(out, "  MISSING: %s\n", text.c_str());
    }
    void note(const std::string& text) { std::fprintf(out, "  note: %s\n", text.c_str()); }
};

// Names in dir, sorted, that are folders when `folders` is set and anything else otherwise; stat
// follows links, and an unreadable dir gives an empty list.
std::vector<std::string> entries(const std::string& dir, bool folders) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (folders == S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Pointers into info.blocks in file order; they are valid only while info lives.
std::vector<const birdwriter::BlockInfo*> blocks_of(const birdwriter::BirdInfo& info, uint8_t type) {
    std::vector<const birdwriter::BlockInfo*> found;
    for (const auto& b : info.blocks)
        if (b.type == type) found.push_back(&b);
    return found;
}

// Reads and parses a file with birdwriter and requires the "bird" signature; on failure `why`
// holds the text used in the report.
bool load(const std::string& path, birdwriter::BirdInfo& info, std::string& why) {
    std::vector<uint8_t> bytes;
    if (!birdwriter::read_file(path, bytes)) {
        why = "cannot be read";
        return false;
    }
    if (!birdwriter::parse_bird(bytes, info, why)) return false;
    if (info.signature != "bird") {
        why = "is not a BIRD file";
        return false;
    }
    return true;
}

// One device folder: its builds as the server lists them, and files it will never serve.
void check_device(const Catalog& catalog, const std::string& root, const std::string& name, Report& r) {
    // The folder name must already be the normalised serial: "00000abc" normalises to "00000ABC"
    // and is reported as not served, as is any name that is not one to eight hex digits.
    const auto serial = normalise_serial(name);
    if (!serial || *serial != name) {
        r.line("folder %s:", name.c_str());
        r.problem("not served: a device folder is named by its serial number as eight upper-case hex digits" +
                  (serial ? " (" + *serial + ")" : std::string()));
        return;
    }
    const std::vector<Build> listed = catalog.builds(name).value_or(std::vector<Build>{});
    const auto latest = Catalog::latest(listed);
    const bool token = catalog.token(name).has_value();
    if (latest)
        r.line("device %s: %zu build(s), latest %u (%s)%s", name.c_str(), listed.size(), latest->number,
               latest->version.empty() ? "no version" : latest->version.c_str(), token ? ", feature token" : "");
    else
        r.line("device %s: no builds%s", name.c_str(), token ? ", feature token" : "");

    std::set<uint32_t> seen;
    // Checks the device folder, then its hidden folder. `seen` spans both, so a build number found
    // in both a listed and a hidden file is noted as a duplicate.
    for (const std::string& sub : {std::string(), std::string("/hidden")}) {
        for (const std::string& file : entries(root + "/" + name + sub, false)) {
            if (!ends_with(file, ".bird")) continue;
            const std::string path = root + "/" + name + sub + "/" + file;
            birdwriter::BirdInfo info;
            std::string why;
            // A file birdwriter cannot load counts as a problem, and the loop moves on without
            // looking it up.
            if (!load(path, info, why)) {
                r.problem(name + sub + "/" + file + " " + why + ": never served");
                continue;
            }
            auto it = std::find_if(listed.begin(), listed.end(), [&](const Build& b) { return b.path == path; });
            const std::vector<Build> hidden =
                sub.empty() ? std::vector<Build>{} : catalog.builds(name, true).value_or(std::vector<Build>{});
            auto ht = std::find_if(hidden.begin(), hidden.end(), [&](const Build& b) { return b.path == path; });
            // The file's Build is found by path in the server's own lists; a file the server does
            // not list is skipped here without a line.
            const Build* b = it != listed.end() ? &*it : ht != hidden.end() ? &*ht : nullptr;
            if (b == nullptr) continue;
            r.line("  %s%s: build %u, version %s, model %s, %zu loader and %zu firmware block(s)%s",
                   sub.empty() ? "" : "hidden/", file.c_str(), b->number, b->version.empty() ? "-" : b->version.c_str(),
                   b->model.empty() ? "-" : b->model.c_str(), blocks_of(info, birdwriter::kLoader).size(),
                   blocks_of(info, birdwriter::kFirmware).size(), sub.empty() ? "" : " (served on request only)");
            if (!seen.insert(b->number).second)
                r.note("build " + std::to_string(b->number) + " is in more than one file; the first one is served");
            // The build number comes from the descriptor, not the name: a file "17.bird" holding
            // build 20 is served as build 20.
            if (std::strtoul(file.c_str(), nullptr, 10) != b->number)
                r.note(file + " holds build " + std::to_string(b->number) + " and is served under that number");
        }
    }
}

// The default recovery image: what an i.MX boot ROM gets to run before the module can
// be fingerprinted. The updater downloads the latest build of DEADDEAD for it.
void check_default_loader(const Catalog& catalog, bool haveFingerprints, Report& r) {
    // A missing DEADDEAD folder and a folder without builds both leave no latest build.
    const auto listed = catalog.builds(kDefaultSerial);
    const auto latest = listed ? Catalog::latest(*listed) : std::nullopt;
    if (!latest) {
        r.line("i.MX recovery loader (latest build of %s): none", kDefaultSerial);
        if (haveFingerprints)
            r.note("i.MX modules cannot be fingerprinted or recovered from this catalog; LPC modules can");
        return;
    }
    birdwriter::BirdInfo info;
    std::string why;
    if (!load(latest->path, info, why)) {
        r.line("i.MX recovery loader (latest build of %s): build %u", kDefaultSerial, latest->number);
        r.problem(latest->path + " " + why);
        return;
    }
    const auto loaders = blocks_of(info, birdwriter::kLoader);
    // The start address printed is this default, unless the build has a loader-start block of at
    // least 4 bytes, which is read big-endian.
    uint32_t start = 0x20000400;
    const auto starts = blocks_of(info, birdwriter::kLoaderStart);
    if (!starts.empty() && starts.front()->data.size() >= 4) {
        const auto& d = starts.front()->data;
        start = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    }
    r.line("i.MX recovery loader (latest build of %s): build %u, %zu loader block(s), started at 0x%08X",
           kDefaultSerial, latest->number, loaders.size(), start);
    if (loaders.empty()) r.problem("the latest build of DEADDEAD holds no loader block: no i.MX module can start it");
}

// What a chip with this fingerprint gets, as the updater would fetch it: the serial
// number and build the map names, then that build checked against the device's list.
void check_fingerprint(const Catalog& catalog, const uint32_t words[4], const std::string& snText, uint32_t build,
                       Report& r) {
    r.line("fingerprint %08X %08X %08X %08X -> %s build %u", words[0], words[1], words[2], words[3], snText.c_str(),
           build);
    const auto serial = normalise_serial(snText);
    if (!serial) {
        r.problem("'" + snText + "' is not a serial number");
        return;
    }
    // Only listed builds count here; a build found only among the hidden ones is still reported as
    // a problem, with that hint added.
    const auto listed = catalog.builds(*serial);
    if (!listed) {
        r.problem("no folder " + *serial + ": the chip cannot be recovered");
        return;
    }
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Build& b) { return b.number == build; });
    if (it == listed->end()) {
        const auto all = catalog.builds(*serial, true).value_or(std::vector<Build>{});
        const bool hidden = std::any_of(all.begin(), all.end(), [&](const Build& b) { return b.number == build; });
        r.problem("build " + std::to_string(build) + " is not listed for " + *serial +
                  (hidden ? " (it is hidden, and the updater checks the list before downloading)" : ""));
        return;
    }
    birdwriter::BirdInfo info;
    std::string why;
    if (!load(it->path, info, why)) {
        r.problem(it->path + " " + why);
        return;
    }
    const auto firmware = blocks_of(info, birdwriter::kFirmware);
    if (firmware.empty()) {
        r.problem(it->path + " holds no firmware block: nothing to recover with");
        return;
    }
    // A build that still has serial-offset blocks is reported and checked no further.
    if (!blocks_of(info, birdwriter::kSerialOffsets).empty()) {
        r.problem(it->path + " still needs its serial number patched in: the updater refuses to recover with it");
        return;
    }
    // Whether the image suits an LPC chip with this fingerprint: decoded with it, the
    // block at 0 must start with a vector table the boot ROM accepts. An i.MX module's
    // firmware is not encoded, so this is only a hint.
    for (const auto* b : firmware) {
        // Only the first firmware block at address 0 with at least 4 bytes is judged; its first 4
        // bytes are left out of the decoding, and the function returns after that block.
        if (b->address != 0 || b->data.size() < 4) continue;
        const auto decoded = birdwriter::decode_for_fingerprint(b->data.data() + 4, b->data.size() - 4, words);
        if (birdwriter::vector_table_valid(decoded.data(), decoded.size()))
            r.line("  ok: %s, an LPC image for this chip", it->path.c_str());
        else
            r.line("  ok: %s; not an LPC image for this chip (its block at 0 does not decode to a bootable vector "
                   "table), fine for an i.MX module",
                   it->path.c_str());
        return;
    }
    // No firmware block at address 0 means there is nothing to test against the fingerprint, so
    // the build passes as it is.
    r.line("  ok: %s", it->path.c_str());
}

} // namespace

// Returns the number of problems, 0 when nothing is missing.
int check_catalog(const std::string& root, std::FILE* out) {
    Report r{out};
    Catalog catalog(root);
    struct stat st {};
    // Without the root directory nothing else can be checked, and this one problem is the result.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        r.line("catalog %s:", root.c_str());
        r.problem("no such directory");
        return r.problems;
    }
    r.line("catalog %s", root.c_str());
    for (const std::string& name : entries(root, true)) check_device(catalog, root, name, r);

    std::ifstream in(root + "/fingerprints");
    std::map<std::string, int> firstLine;
    int number = 0, fingerprints = 0;
    std::vector<std::string> lines;
    // All lines are read first so check_default_loader can tell whether any exist. `number` counts
    // every line, comments and blanks included, so each report names the line as it appears in the
    // file.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    check_default_loader(catalog, !lines.empty(), r);
    if (!in.is_open() && lines.empty()) r.line("fingerprints: none (no chip can be recovered from this catalog)");
    for (const std::string& line : lines) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        std::istringstream s(line);
        std::string w[4], sn, bld, extra;
        uint32_t words[4];
        char* end = nullptr;
        // Exactly six fields are required: a seventh makes `s >> extra` succeed, and the line
        // fails.
        bool ok = static_cast<bool>(s >> w[0] >> w[1] >> w[2] >> w[3] >> sn >> bld) && !(s >> extra);
        for (int i = 0; ok && i < 4; ++i) {
            ok = !w[i].empty() && w[i].size() <= 8 &&
                 w[i].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            words[i] = uint32_t(std::strtoul(w[i].c_str(), nullptr, 16));
        }
        // The build must be decimal digits to the end of its field and fit in 32 bits; e.g. "12a"
        // stops strtoul at 'a', leaves end pointing there, and fails.
        const unsigned long build = ok ? std::strtoul(bld.c_str(), &end, 10) : 0;
        if (!ok || end == nullptr || *end != '\0' || bld.empty() || build > 0xFFFFFFFFul) {
            r.line("fingerprints line %d: %s", number, line.c_str());
            r.problem("expected \"W0 W1 W2 W3 SERIAL BUILD\" (hexadecimal words and serial, decimal build)");
            continue;
        }
        ++fingerprints;
        char key[40];
        // Duplicates are found by the words' normalised form, so "abc" and "00000ABC" are the same
        // fingerprint. Only the first line is checked, as Catalog::recovery stops at the first
        // match.
        std::snprintf(key, sizeof key, "%08X %08X %08X %08X", words[0], words[1], words[2], words[3]);
        auto [at, fresh] = firstLine.emplace(key, number);
        if (!fresh) {
            r.line("fingerprints line %d: %s", number, line.c_str());
            r.note("never used: line " + std::to_string(at->second) + " maps the same fingerprint");
            continue;
        }
        // The serial field has not been validated yet; check_fingerprint normalises it and reports
        // it if it is not a serial number.
        check_fingerprint(catalog, words, sn, uint32_t(build), r);
    }
    r.line("%d fingerprint(s); %d problem(s)", fingerprints, r.problems);
    return r.problems;
}

} // namespace update_server
