// Fingerprint and recovery of an i.MX module with the real Updater: the boot ROM
// on emulated USB-HID (or on a pseudo-terminal) inside the USB lab, the recovery
// loader it starts appearing on USB as a module, and the reference update server
// on 127.0.0.1 naming the device and its build for the fingerprint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/imx_recovery_lab.h"
#include "tests/support/process_runner.h"
#include "tests/support/server_process.h"

namespace fs = std::filesystem;

namespace {

using namespace imxlab;

class ImxUsbRecovery : public ::testing::Test, protected Lab {
protected:
    void SetUp() override {
        createLab(tmp.path(), 3000, true);
        ASSERT_TRUE(server.start(catalog));
    }

    // Runs the Updater inside a USB lab holding the i.MX ROM (HID unless imx says
    // otherwise) and the module its recovery loader becomes; at most 120 s.
    // With linger, the lab stays up a second after the Updater ends, so that what
    // the module does after its last answer can be seen.
    ProcessResult run(const std::vector<std::string>& args, const std::string& imx = "", bool linger = false) {
        std::vector<std::string> argv = {kUsbSim,        "--events", (tmp.path() / "events").string(), "--usb",
                                         loaderModule(), "--imx",    "loader=DEADDEAD " + imx,         "--"};
        if (linger) argv.insert(argv.end(), {"/bin/sh", "-c", "\"$0\" \"$@\"; s=$?; sleep 1; exit $s"});
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", store.string(), "-u", server.url()});
        ProcessOptions o;
        o.timeout = std::chrono::seconds(120);
        return run_process(argv, o);
    }

    std::vector<std::string> events() const {
        std::ifstream in(tmp.path() / "events");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The events of the ROM and of the loader's system entity, in order.
    std::vector<std::string> romAndLoaderEvents() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.rfind("1FC90130 rom ", 0) == 0 || e.rfind("1FC90130 rom-", 0) == 0 || e == "DEADDEAD call 11")
                out.push_back(e);
        return out;
    }

    void recoverOverTheSerialRom(const std::string& line);

    server_e2e::TempDir tmp{"imx-usb"};
    server_e2e::UpdateServer server;
};

} // namespace

TEST_F(ImxUsbRecovery, FingerprintOverHidLoadsTheDefaultRecoveryLoaderAndResetsTheModule) {
    auto r = run({"-N", "-s", "USB"}, "", true);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("[ ") + kFingerprint + " ]"), std::string::npos) << r.out;
    // The default image was fetched without a word on the console.
    EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(store / "updater" / "DEADDEAD" / "7.bird"));
    EXPECT_NE(server.log().find("op=bird"), std::string::npos);

    const std::vector<std::string> wanted{
        "1FC90130 rom-plug",
        "1FC90130 rom error-status",
        "1FC90130 rom write-file 20000000 5000",
        "1FC90130 rom write-complete",
        "1FC90130 rom error-status",
        "1FC90130 rom write-file 20002000 300",
        "1FC90130 rom write-complete",
        "1FC90130 rom jump 20000800",
        "1FC90130 rom-unplug",
        "1FC90130 rom-started-loader DEADDEAD",
        "DEADDEAD call 11",
        "1FC90130 rom-plug",
    };
    EXPECT_EQ(romAndLoaderEvents(), wanted);
}

TEST_F(ImxUsbRecovery, RecoverOverHidPutsTheServersFirmwareIntoFlash) {
    auto r = run({"-U", "-t", "RECOVER", "-s", "USB"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::ifstream in(flash / "DEADDEAD-60000000.bin", std::ios::binary);
    std::vector<uint8_t> flashed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(flashed, firmware);
    const std::string log = server.log();
    EXPECT_NE(log.find("op=fix"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(store / "updater" / "0A0B0C0D" / "42.bird"));
}

// The serial ROM's line is paced at 115200 baud: the 5000-byte loader file alone
// is 434 ms on the wire, while the pseudo-terminal's drain returns at once, as a
// USB serial adapter's does. Behind the adapter's latency timer, the answers come
// in its ticks as well.
void ImxUsbRecovery::recoverOverTheSerialRom(const std::string& line) {
    const std::string tty = (tmp.path() / "rom-tty").string();
    auto r = run({"-U", "-t", "RECOVER", "-s", tty}, "tty=" + tty + " " + line);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    std::ifstream in(flash / "DEADDEAD-60000000.bin", std::ios::binary);
    std::vector<uint8_t> flashed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(flashed, firmware);
    // The loader went over the line, then the ROM stopped listening; no reset
    // was asked for, so the loader still runs.
    const std::vector<std::string> wanted{
        "1FC90130 rom write-file 20000000 5000", "1FC90130 rom write-complete", "1FC90130 rom write-file 20002000 300",
        "1FC90130 rom write-complete",           "1FC90130 rom jump 20000800",  "1FC90130 rom-started-loader DEADDEAD",
    };
    std::vector<std::string> got;
    for (const auto& e : romAndLoaderEvents())
        if (e.find("error-status") == std::string::npos && e.find("rom-tty") == std::string::npos) got.push_back(e);
    EXPECT_EQ(got, wanted);
}

TEST_F(ImxUsbRecovery, RecoverOverTheSerialRomPutsTheServersFirmwareIntoFlash) {
    recoverOverTheSerialRom("");
}

TEST_F(ImxUsbRecovery, RecoverOverTheSerialRomBehindAUsbSerialAdapter) {
    recoverOverTheSerialRom("adapter_latency=16");
}
