// Errors that name their cause: a module that is absent, busy or not permitted, a
// serial port the user may not open, and Velmarine devices a listing could not open.
// Each keeps the message it always had and adds, on standard error, which node it was
// and what to do about it.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;

constexpr const char* kSerial = "40F5849A";
const std::string kUsbSim = TEST_BINARY_DIR "/sim/usb/velmarine-usbsim";
constexpr const char* kNoServer = "http://127.0.0.1:9/cgi/u"; // nothing listens there

// File permissions do not stop root: a run that must be refused at a node runs as an
// unprivileged user (nobody) when the test runs as root.
std::vector<std::string> as_unprivileged_user() {
    if (::getuid() != 0) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

class ErrorCause : public UpdateRootTest {
protected:
    ErrorCause() : UpdateRootTest("error-cause-", kSerial) {}

    void SetUp() override {
        UpdateRootTest::SetUp();
        // Open to the unprivileged user too.
        fs::permissions(root, fs::perms::all);
        fs::permissions(root / "store", fs::perms::all);
    }

    // One Updater run inside a USB lab holding the module described by `usbLine`.
    ProcessResult in_usb_lab(const std::string& usbLine, std::vector<std::string> args, bool unprivileged = false) {
        std::vector<std::string> argv = {kUsbSim, "--usb", usbLine, "--"};
        if (unprivileged) {
            const auto prefix = as_unprivileged_user();
            argv.insert(argv.end(), prefix.begin(), prefix.end());
        }
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-u", kNoServer, "-i", (root / "store").string()});
        ProcessOptions o;
        o.timeout = 60s;
        return run_process(argv, o);
    }
};

TEST_F(ErrorCause, FailedConnectSaysWhetherTheModuleIsAbsentBusyOrNotPermitted) {
    Image image;
    const fs::path bird = root / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    fs::permissions(bird, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string module = std::string("serial=") + kSerial + " product=0x13 version=2.10.4 build=1001";

    const struct {
        const char* name;
        std::string usbLine;
        const char* serial;
        bool unprivileged;
        std::vector<std::string> cause;
    } cases[] = {
        {"absent",
         module,
         "11111111",
         false,
         {"Module 11111111 was not found on USB or TCP/IP: check that it is powered and connected"}},
        {"busy", module + " held", kSerial, false, {"Module 40F5849A is busy: another program has it open"}},
        {"not permitted",
         module + " node_mode=000",
         kSerial,
         true,
         {"Module 40F5849A was not found; these Velmarine devices could not be opened and may be it:",
          "Permission denied on /dev/bus/usb/001/", "(Velmarine USB device, product 0x0013)",
          "install the udev rules 70-velmarine.rules", "/lib/udev/rules.d", "/etc/udev/rules.d",
          "add your user to the plugdev group"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = in_usb_lab(c.usbLine, {"-U", "-d", c.serial, "-f", bird.string()}, c.unprivileged);
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, std::string("Failed to connect to module [") + c.serial + "]\n")) << r.err;
        for (const auto& part : c.cause) EXPECT_TRUE(contains(r.err, part)) << part << "\n" << r.err;
    }
}

// The table stays as it always was ("No devices found.", status 0); the device that
// could not be opened is named beside it.
TEST_F(ErrorCause, ListingNamesVelmarineDevicesItCouldNotOpen) {
    ProcessResult r = in_usb_lab(std::string("serial=") + kSerial + " product=0x13 node_mode=000", {"-D"}, true);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Discovered Devices: (USB)\n    No devices found.\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "1 Velmarine USB device was found but could not be opened, so not listed:\n"
                                "Permission denied on /dev/bus/usb/001/"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "plugdev")) << r.err;
}

// A serial port without access is not a silent chip: both the fingerprint and the
// recovery name the port and the dialout group.
TEST_F(ErrorCause, SerialPortWithoutAccessNamesThePortAndTheDialoutGroup) {
    int master = -1, slave = -1;
    char name[256] = {0};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(::chmod(name, 0), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"fingerprint", {"-N", "-s", name}, "Got no response from chip\n"},
        {"recovery", {"-U", "-t", "RECOVER", "-s", name}, "Could not get Device Identifier\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = as_unprivileged_user();
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-u", kNoServer, "-i", (root / "store").string()});
        ProcessOptions o;
        o.timeout = 60s;
        ProcessResult r = run_process(argv, o);
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("Permission denied on ") + name + " (serial port)\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "add your user to the dialout group")) << r.err;
    }
    ::close(slave);
    ::close(master);
}

// The i.MX boot ROM's hidraw node without access: the fingerprint names the node and
// the udev rules instead of reporting a chip that does not answer.
TEST_F(ErrorCause, HidrawNodeWithoutAccessNamesTheNodeAndTheUdevRules) {
    // A stored default recovery image, so the run gets as far as opening the ROM.
    Image loader;
    loader.serial = "DEADDEAD";
    const fs::path device = root / "store" / "updater" / "DEADDEAD";
    ASSERT_TRUE(make_bird(device / "100.bird", loader));
    std::ofstream(device / ".settings") << "LATEST_DOWNLOAD=100.bird\n";

    std::vector<std::string> argv = {kUsbSim, "--imx", "node_mode=000", "--"};
    const auto prefix = as_unprivileged_user();
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {UPDATER_BIN, "-N", "-s", "USB", "-u", kNoServer, "-i", (root / "store").string()});
    ProcessOptions o;
    o.timeout = 60s;
    ProcessResult r = run_process(argv, o);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Got no response from chip\nPermission denied on /dev/hidraw")) << r.err;
    EXPECT_TRUE(contains(r.err, "(i.MX boot ROM on USB-HID)")) << r.err;
    EXPECT_TRUE(contains(r.err, "install the udev rules 70-velmarine.rules")) << r.err;
}

} // namespace
