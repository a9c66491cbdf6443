#pragma once
// Fixtures for firmware-update runs: BIRD files made with birdtool, the reference
// update server started on the lab's host side (where the updater runs, so that
// its 127.0.0.1 is the updater's), and the flash a simulated module wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/netlab.h"

namespace update_e2e {

namespace fs = std::filesystem;

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
    const std::string s = read_text(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct Image {
    uint32_t build = 1200;
    std::string version = "2.11.0";
    std::string serial = "40F5849A"; // descriptor serial; "" for a generic image
    std::string model = "VM-Temp-4";
    std::string serialOffsets; // "S:D" for a generic image
    std::vector<uint8_t> loader = pattern(100, 1);
    std::vector<uint8_t> firmware = pattern(1000, 2);
    int stampAt = -1; // >= 0: birdtool writes build and version into the firmware there
};

// The firmware as the module must hold it when the image was stamped: "VMID", the
// build (least significant byte first) and the version text padded with NUL.
inline std::vector<uint8_t> flashed(const Image& image) {
    std::vector<uint8_t> out = image.firmware;
    if (image.stampAt < 0) return out;
    const size_t at = static_cast<size_t>(image.stampAt);
    if (out.size() < at + 24) out.resize(at + 24, 0);
    const uint8_t record[8] = {'V',
                               'M',
                               'I',
                               'D',
                               uint8_t(image.build),
                               uint8_t(image.build >> 8),
                               uint8_t(image.build >> 16),
                               uint8_t(image.build >> 24)};
    std::copy(record, record + 8, out.begin() + long(at));
    for (size_t i = 0; i < 16; ++i) out[at + 8 + i] = i < image.version.size() ? uint8_t(image.version[i]) : 0;
    return out;
}

// Writes the image as a BIRD file: one loader block at 0x10000000, one firmware block at 0.
inline bool make_bird(const fs::path& out, const Image& image) {
    const fs::path dir = out.parent_path();
    fs::create_directories(dir);
    const fs::path loader = dir / (out.filename().string() + ".loader");
    const fs::path firmware = dir / (out.filename().string() + ".fw");
    write_bytes(loader, image.loader);
    write_bytes(firmware, image.firmware);
    std::vector<std::string> argv = {std::string(TEST_BINARY_DIR) + "/tools/birdtool/birdtool",
                                     "create",
                                     "-o",
                                     out.string(),
                                     "--loader",
                                     "0x10000000:" + loader.string(),
                                     "--firmware",
                                     "0:" + firmware.string()};
    if (image.stampAt >= 0) argv.insert(argv.end(), {"--stamp", std::to_string(image.stampAt)});
    argv.insert(argv.end(),
                {"--build", std::to_string(image.build), "--version", image.version, "--model", image.model});
    if (!image.serial.empty()) argv.insert(argv.end(), {"--serial", image.serial});
    if (!image.serialOffsets.empty()) argv.insert(argv.end(), {"--serial-offsets", image.serialOffsets});
    ProcessResult r = run_process(argv);
    fs::remove(loader);
    fs::remove(firmware);
    return r.exitStatus == 0;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A word single-quoted for /bin/sh (runs of several commands inside one USB lab go through a shell).
inline std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The image as the module must hold it: the generic image with the serial number
// patched in (32 bits least significant first, and eight hex digits in the low
// bytes of a 16-bit text).
inline std::vector<uint8_t> patched(std::vector<uint8_t> firmware, uint32_t serial, size_t numberAt, size_t textAt) {
    for (int i = 0; i < 4; ++i) firmware[numberAt + i] = static_cast<uint8_t>(serial >> (8 * i));
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    for (int i = 0; i < 8; ++i) firmware[textAt + 2 * i] = static_cast<uint8_t>(text[i]);
    return firmware;
}

// A test's own scratch root under the build tree (PREFIX, the process id and the
// test's name, so parallel runs never share one) holding an empty store and the
// directory where simulated modules write their flash; removed when the test ends.
class UpdateRootTest : public ::testing::Test {
protected:
    UpdateRootTest(std::string prefix, std::string serial) : prefix_(std::move(prefix)), serial_(std::move(serial)) {}

    void SetUp() override {
        root = fs::path(TEST_BINARY_DIR) / (prefix_ + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "store");
        fs::create_directories(root / "flash");
    }
    void TearDown() override { fs::remove_all(root); }

    // What a module (by default the fixture's) holds in flash, and its attribute file in the store.
    std::vector<uint8_t> flash(const std::string& serial = {}) const {
        return read_bytes(root / "flash" / ((serial.empty() ? serial_ : serial) + "-00000000.bin"));
    }
    std::string settings(const std::string& serial = {}) const {
        return read_text(root / "store" / "updater" / (serial.empty() ? serial_ : serial) / ".settings");
    }

    fs::path root;

private:
    std::string prefix_, serial_;
};

// The reference update server, run on the lab's host side.
class HostServer {
public:
    bool start(const netlab::NetLab& lab, const fs::path& catalog) {
        return server_.start(catalog, {}, lab.host_prefix());
    }
    const std::string& url() const { return server_.url(); }

private:
    server_e2e::UpdateServer server_;
};

} // namespace update_e2e
