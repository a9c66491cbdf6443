// Plain -D against modules on emulated USB: the real Updater runs inside the
// USB lab (velmarine-usbsim), which answers libusb's requests for the modules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

// The USB simulator built alongside the tests; the Updater runs as its child process.
const std::string kUsbSim = TEST_BINARY_DIR "/sim/usb/velmarine-usbsim";

// Each test gets its own temporary directory, which holds the simulator's event log and the
// Updater's store.
struct UsbDiscover : ::testing::Test {
    TempDir tmp{"usb-discover"};
    std::filesystem::path dir = tmp.path();
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }

    // Each device string becomes one --usb argument. Everything after "--" is the command the
    // simulator runs, stopped after 60 seconds.
    ProcessResult run(const std::vector<std::string>& devices, const std::vector<std::string>& command) {
        std::vector<std::string> argv = {kUsbSim, "--events", (dir / "events").string()};
        for (auto& d : devices) {
            argv.push_back("--usb");
            argv.push_back(d);
        }
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        ProcessOptions o;
        o.timeout = std::chrono::seconds(60);
        return run_process(argv, o);
    }
    std::string events() const {
        std::ifstream in(dir / "events");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The four devices are a module with a name, a product that is not a module, a module whose serial
// string is lower case, and one already held by another program.
TEST_F(UsbDiscover, ListsModulesWithTheUsbHeading) {
    auto r = run({"serial=40F5849A product=0x13 version=2.10.4 build=1001 name=Bench",
                  "serial=11110001 product=0x8001",         // not a module
                  "serial=3C5A1B20 serial_string=3c5a1b20", // lower-case serial string
                  "serial=22220003 held"},                  // another program holds it
                 {UPDATER_BIN, "-D", "-i", (dir / "store").string()});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Discovered Devices: (USB)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    40F5849A  02       02      VM-Temp-4      2.10.4 (      1001)         Bench\n"),
              std::string::npos)
        << r.out;
    // Listed by enumeration, but "3C5A1B20" never matches its string when connecting.
    EXPECT_NE(r.out.find("    3C5A1B20  [Error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    22220003  [Error"), std::string::npos) << r.out;
    // The product that is not a module must never be listed and, per the event log, never opened.
    EXPECT_EQ(r.out.find("11110001"), std::string::npos) << r.out;

    const std::string ev = events();
    EXPECT_EQ(ev.find("11110001 usb-open"), std::string::npos) << ev;
    // The held device's claim of interface 0 is refused as busy, which is why its line shows an
    // error.
    EXPECT_NE(ev.find("22220003 usb-claim-busy 0"), std::string::npos) << ev;
    EXPECT_NE(ev.find("40F5849A usb-claim 0"), std::string::npos) << ev;
}

} // namespace
