// Device listings end to end: the Updater binary on the host side of a lab,
// listing simulated modules on TCP/IP and on a routing module's I2C bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/netlab.h"

namespace {

using namespace std::chrono_literals;

// getline drops each '\n', so a trailing newline adds no empty last element, while a '\r' would
// stay in the line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The attribute makes the compiler check format's arguments the way it checks printf's.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // vsnprintf truncates anything past 511 characters and always terminates the buffer; one table
    // row is far shorter than that.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A TCP/IP row of the device table.
std::string tcpRow(uint32_t serial, int module, int router, const char* model, int major, int minor, int patch,
                   unsigned build, const std::string& ip, const std::string& name) {
    // Rebuilds one row of the table: serial as eight upper-case hex digits, module and router as
    // two hex digits, the model padded to 12, the build right-aligned in 10, and the bracketed
    // address padded to 17. For example, address 0x24 appears as "24". An empty name leaves the
    // row ending in two spaces after the padded address.
    return format("    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", serial, module, router,
                  model, major, minor, patch, build, ("[" + ip + "]").c_str(), name.c_str());
}

// The store name combines the process id and the test name, so concurrent test processes and
// different tests never share a directory; TearDown removes it.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        store =
            std::filesystem::temp_directory_path() / ("discover-e2e-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // This is the throwing overload, so a store that cannot be made fails SetUp with an
        // exception.
        std::filesystem::create_directories(store);
    }
    void TearDown() override { std::filesystem::remove_all(store); }

    // Updater runs behind lab.host_prefix(), putting it on the lab's host side; the store is
    // always appended last, and 60 s bounds a hung run.
    ProcessResult updater(netlab::NetLab& lab, std::vector<std::string> args) {
        std::vector<std::string> argv = lab.host_prefix();
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", store.string()});
        ProcessOptions o;
        o.timeout = 60000ms;
        return run_process(argv, o);
    }

    std::filesystem::path store;
};

// Matches whole lines only, so a row must agree character for character, padding included.
bool has(const std::vector<std::string>& v, const std::string& line) {
    return std::find(v.begin(), v.end(), line) != v.end();
}

TEST_F(Listing, TcpipListsEveryModuleWithItsIdentity) {
    // A name exactly 32 bytes long is configured, to check that the whole name is shown and
    // nothing after it.
    const std::string fullName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"; // exactly 32 bytes, no terminator
    netlab::NetLab lab("module serial=40F5849A model=19 address=6 version=2.10.4 build=1001 name=\"Bench supply\" "
                       "transport=tcp hb=0\n"
                       "module serial=3C5A1B20 model=13 address=2 version=2.10.3 build=998 name=\"Hidden\" "
                       "transport=tcp hb=0\n"
                       "module serial=0000F00D model=4 address=8 version=2.11.0 build=7 name=\"" +
                       fullName +
                       "\" transport=tcp hb=0\n"
                       "module serial=0000B5B5 model=5 address=10 transport=tcp busy\n");
    // The lab's own error is printed when the lab cannot be built, so a setup failure is not
    // mistaken for an Updater fault.
    ASSERT_TRUE(lab.ok()) << lab.error();
    ProcessResult r = updater(lab, {"-D", "-t", "TCPIP"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto out = lines(r.out);
    const std::string ip = lab.lab_address();

    EXPECT_TRUE(has(out, "Discovered Devices: (TCPIP)")) << r.out;
    EXPECT_TRUE(has(out, "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                         "Device Name"));
    // For a module on TCP/IP, the module and router columns both show the module's own address.
    EXPECT_TRUE(has(out, tcpRow(0x40F5849A, 6, 6, "VM-Temp-4", 2, 10, 4, 1001, ip, "Bench supply"))) << r.out;
    EXPECT_TRUE(has(out, tcpRow(0x3C5A1B20, 2, 2, "VM-Router", 2, 10, 3, 998, ip, ""))) << "2.10.3 has no name\n"
                                                                                        << r.out;
    EXPECT_TRUE(has(out, tcpRow(0x0000F00D, 8, 8, "VM-Core", 2, 11, 0, 7, ip, fullName)))
        << "a 32-byte name is shown whole and nothing after it\n"
        << r.out;
    // The module that refuses the connection stays in the list, with no identity read from it.
    auto busy =
        std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("    0000B5B5  ", 0) == 0; });
    ASSERT_NE(busy, out.end()) << r.out;
    EXPECT_NE(busy->find("[Error ("), std::string::npos) << *busy;
    // Rows start with four spaces and the first hex digit of a serial; the four configured serials
    // start with 4, 3 or 0, and the header starts with "    Device". A count of exactly four means
    // no module is listed twice and no extra row appears.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) {
                                return l.rfind("    0", 0) == 0 || l.rfind("    3", 0) == 0 || l.rfind("    4", 0) == 0;
                            }),
              4);
}

// A LAN that does not behave: a module that answers discovery twice, one that
// floods the reply port with its answer, one whose TCP port accepts and then says
// nothing, and one whose port refuses. The listing ends in a few seconds, shows
// every module once, and says what went wrong with the two it could not query.
TEST_F(Listing, HostileNetworkEndsInTimeAndTellsEachError) {
    // One module sends its discovery answer twice, one floods the reply port, one accepts the TCP
    // connection and stays silent, and one refuses it.
    netlab::NetLab lab("module serial=40F5849A model=19 address=6 version=2.10.4 build=1001 name=\"Bench supply\" "
                       "transport=tcp hb=0 discovery_copies=2\n"
                       "module serial=0000F10D model=13 address=8 version=2.10.3 build=77 transport=tcp hb=0 "
                       "discovery_flood=5\n"
                       "module serial=0000517E address=12 transport=tcp hb=0 silent\n"
                       "module serial=0000B5B5 address=10 transport=tcp busy\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = updater(lab, {"-D", "-t", "TCPIP"});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.started);
    // ASSERT skips the row checks when the run hit the 60 s limit, since its output would be
    // partial.
    ASSERT_FALSE(r.timedOut) << "the flood kept the listing going";
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto out = lines(r.out);
    const std::string ip = lab.lab_address();
    // A serial followed by two spaces marks the start of a row, so the serial appearing elsewhere
    // in a line is not counted.
    auto rowsOf = [&](const char* serial) {
        return std::count_if(out.begin(), out.end(), [&](const std::string& l) {
            return l.rfind(std::string("    ") + serial + "  ", 0) == 0;
        });
    };
    EXPECT_TRUE(has(out, tcpRow(0x40F5849A, 6, 6, "VM-Temp-4", 2, 10, 4, 1001, ip, "Bench supply"))) << r.out;
    EXPECT_TRUE(has(out, tcpRow(0x0000F10D, 8, 8, "VM-Router", 2, 10, 3, 77, ip, ""))) << r.out;
    // The silent module is listed with error 18, a time-out, and the refusing module with error
    // 25, a connection error.
    EXPECT_TRUE(has(out, "    0000517E  [Error (18): Timeout occurred]")) << r.out;
    EXPECT_TRUE(has(out, "    0000B5B5  [Error (25): Connection error]")) << r.out;
    for (const char* serial : {"40F5849A", "0000F10D", "0000517E", "0000B5B5"})
        EXPECT_EQ(rowsOf(serial), 1) << serial << "\n" << r.out;

    // The silent module was asked for its address once, not once per retry: its
    // link carried the route forcing on and off and that one question.
    ASSERT_TRUE(lab.sim().wait_event("0000517E disconnect tcp", 2000ms));
    auto ev = lab.sim().events_of(0x0000517E);
    auto down =
        std::find_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("disconnect tcp", 0) == 0; });
    ASSERT_NE(down, ev.end());
    // Exactly three packets crossed the silent module's link; a retried address question would
    // raise the count.
    EXPECT_EQ(down->rfind("disconnect tcp packets=3 ", 0), 0u) << *down;
    // Discovery waits 2 s after the last new module, the silent module costs one
    // reply time-out of 1 s; the rest is quick. A generous bound for a loaded machine.
    EXPECT_LT(took, 15s);
    // Only reports the duration in the test log; it asserts nothing.
    std::printf("listing of a hostile network took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Listing, TcpipWithoutModulesSaysSo) {
    // The lab configuration holds only a comment, so the lab starts with no modules.
    netlab::NetLab lab("# nothing here");
    ASSERT_TRUE(lab.ok()) << lab.error();
    ProcessResult r = updater(lab, {"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0);
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 2u);
    // The last two lines are the header and the empty-list notice, with nothing after them.
    EXPECT_EQ(out[out.size() - 2], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(out.back(), "    No devices found.");
}

TEST_F(Listing, RouterScanListsBusModulesInAddressOrder) {
    // The bus modules are configured out of address order, and 1B0B0030 refuses to answer.
    netlab::NetLab lab("router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                       "bus serial=1B0B0024 model=19 address=0x24 version=2.10.4 build=24\n"
                       "bus serial=1B0B0010 model=14 address=0x10 version=2.9.1 build=16\n"
                       "bus serial=1B0B0030 address=0x30 deny=9\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    ProcessResult r = updater(lab, {"-D", "-r", "52A0C0DE", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    auto out = lines(r.out);
    const std::string ip = lab.lab_address();
    // A bus module's row shows its bus address in the module column and the router's address, 4,
    // in the router column.
    auto row10 = std::find(out.begin(), out.end(), tcpRow(0x1B0B0010, 0x10, 4, "VM-Analog-8", 2, 9, 1, 16, ip, ""));
    auto row24 = std::find(out.begin(), out.end(), tcpRow(0x1B0B0024, 0x24, 4, "VM-Temp-4", 2, 10, 4, 24, ip, ""));
    ASSERT_NE(row10, out.end()) << r.out;
    ASSERT_NE(row24, out.end()) << r.out;
    EXPECT_LT(row10, row24) << "bus address order, not configuration order";
    EXPECT_EQ(r.out.find("1B0B0030"), std::string::npos) << "a module without a readable serial number is left out";
    // The serial followed by two spaces is how a row would begin, so this checks that no row is
    // printed for the router.
    EXPECT_EQ(r.out.find("52A0C0DE  "), std::string::npos) << "the router is not listed";

    // routeToMe 1 before the first probe, 0 after the last; the router's own address is never probed.
    auto ev = lab.sim().events_of(0x52A0C0DE);
    // std::find returns the first occurrence of each switch event.
    auto on = std::find(ev.begin(), ev.end(), "set 20 1");
    auto off = std::find(ev.begin(), ev.end(), "set 20 0");
    auto firstProbe =
        std::find_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("i2c-write", 0) == 0; });
    ASSERT_NE(on, ev.end());
    ASSERT_NE(off, ev.end());
    ASSERT_NE(firstProbe, ev.end());
    EXPECT_LT(on, firstProbe);
    auto lastProbe =
        std::find_if(ev.rbegin(), ev.rend(), [](const std::string& e) { return e.rfind("i2c-write", 0) == 0; });
    // base() of a reverse iterator points one past its element, so base() < off + 1 means the last
    // probe comes before the switch-off.
    EXPECT_LT(lastProbe.base(), off + 1);
    // No bus write is addressed to 0x04, the router's own address.
    EXPECT_EQ(
        std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("i2c-write 0x04 ", 0) == 0; }),
        0);
    // The total number of bus writes is fixed at 125; an extra retry or a skipped address changes
    // it.
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("i2c-write", 0) == 0; }),
              125);
}

TEST_F(Listing, RouterWithAnEmptyBusStillSwitchesRoutingOff) {
    netlab::NetLab lab("router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    // Without -t the router is looked for on USB first, then on TCP/IP.
    ProcessResult r = updater(lab, {"-D", "-r", "52A0C0DE"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(has(lines(r.out), "    No devices found.")) << r.out;
    // The switch-off is waited for up to 1 s because it may be recorded after Updater has exited.
    EXPECT_TRUE(lab.sim().wait_event("52A0C0DE set 20 0", 1000ms));
    auto ev = lab.sim().events_of(0x52A0C0DE);
    EXPECT_TRUE(has(ev, "set 20 1"));
}

TEST_F(Listing, RouterThatIsNowhereGivesAnEmptyListQuietly) {
    netlab::NetLab lab("module serial=40F5849A transport=tcp hb=0\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    // A router serial that matches nothing in the lab still gives exit status 0, the empty-list
    // line and an empty stderr.
    ProcessResult r = updater(lab, {"-D", "-r", "12345678", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(lines(r.out).back(), "    No devices found.");
    EXPECT_EQ(r.err, "");
}

} // namespace
