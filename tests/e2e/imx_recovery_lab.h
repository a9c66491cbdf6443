#pragma once
// Shared ground of the i.MX recovery tests: the USB lab holds the i.MX boot ROM
// (on emulated USB-HID or on a pseudo-terminal) and the module its recovery loader
// becomes; the reference update server serves a catalog that names the device and
// its build for the loader's fingerprint.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/lpc_bird_writer.h"

namespace imxlab {

namespace fs = std::filesystem;

inline const std::string kUsbSim = TEST_BINARY_DIR "/sim/usb/velmarine-usbsim";
inline constexpr uint8_t kLoaderStart = 5;
// What the started loader reports for option 39, by subindex 0 to 3; the
// fingerprint holds them as words 3 to 0.
inline constexpr const char* kLoaderWords = "11A0B0C1,22A0B0C2,33A0B0C3,44A0B0C4";
inline constexpr const char* kFingerprint = "44A0B0C4 33A0B0C3 22A0B0C2 11A0B0C1";

// n bytes that look random, the same for the same seed.
inline std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// A block whose data starts with its load address (most significant byte first).
inline lpcbird::Block addressed(uint8_t type, uint32_t address, const std::vector<uint8_t>& payload) {
    lpcbird::Block b = lpcbird::firmware(address, payload);
    b.type = type;
    return b;
}

// The folders of one lab below a test's scratch folder, and the catalog the update
// server serves.
struct Lab {
    fs::path catalog, store, flash;
    std::vector<uint8_t> firmware; // what the module's build writes to its flash

    // The catalog holds the default recovery image (DEADDEAD/7.bird: the loader in
    // two blocks, 5000 bytes being five HID data reports, started inside the
    // first), the module's build 0A0B0C0D/42.bird with firmwareSize bytes of
    // firmware (and a loader of its own when buildHasLoader), and the fingerprint
    // that names both.
    void createLab(const fs::path& root, size_t firmwareSize, bool buildHasLoader) {
        catalog = root / "catalog";
        store = root / "store";
        flash = root / "flash";
        fs::create_directories(catalog / "DEADDEAD");
        fs::create_directories(catalog / "0A0B0C0D");
        fs::create_directories(store);
        fs::create_directories(flash);
        lpcbird::writeFile((catalog / "DEADDEAD" / "7.bird").string(),
                           lpcbird::bird({lpcbird::descriptor(7, "1.0.0", 0xDEADDEAD, "IMX"),
                                          addressed(lpcbird::LOADER, 0x20000000, bytes(5000, 1)),
                                          addressed(lpcbird::LOADER, 0x20002000, bytes(300, 2)),
                                          addressed(kLoaderStart, 0x20000800, {}),
                                          addressed(lpcbird::FIRMWARE, 0x60000000, bytes(64, 3))}));
        firmware = bytes(firmwareSize, 4);
        std::vector<lpcbird::Block> build{lpcbird::descriptor(42, "2.1.0", 0x0A0B0C0D, "IMX")};
        if (buildHasLoader) build.push_back(addressed(lpcbird::LOADER, 0x20000000, bytes(400, 5)));
        build.push_back(addressed(lpcbird::FIRMWARE, 0x60000000, firmware));
        lpcbird::writeFile((catalog / "0A0B0C0D" / "42.bird").string(), lpcbird::bird(build));
        std::ofstream(catalog / "fingerprints") << kFingerprint << " 0A0B0C0D 42\n";
    }

    // The lab's description of the module the recovery loader becomes, which writes
    // its firmware into flash/.
    std::string loaderModule() const {
        return std::string("serial=DEADDEAD in_loader fingerprint=") + kLoaderWords + " flash_dir=" + flash.string();
    }
};

} // namespace imxlab
