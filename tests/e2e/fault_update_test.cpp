// Fault matrix for firmware updates over TCP/IP, directly and through a routing
// module: `-G -U` from the reference update server into a simulated module while
// one fault strikes, then a second, healthy run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_e2e;
using update_e2e::HostServer;
using update_e2e::Image;

enum class Path { Tcp, Router };

struct Target {
    std::string serial;
    std::vector<std::string> route; // extra updater arguments
    std::string lab(const std::string& faultKeys) const;
};

Target target(Path p) {
    if (p == Path::Tcp) return {"40F5849A", {}};
    return {"1B0B0010", {"-r", "52A0C0DE"}};
}

std::string Target::lab(const std::string& faultKeys) const {
    const std::string upgraded = " build_after_update=1200 version_after_update=2.11.0 ";
    if (route.empty())
        return "module serial=" + serial + " model=19 address=6 version=2.10.4 build=1001 transport=tcp hb=0" +
               upgraded + faultKeys + "\n";
    return "router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
           "bus serial=" +
           serial + " model=19 address=0x10 version=2.10.4 build=16" + upgraded + faultKeys + "\n";
}

struct Case {
    Path path;
    Fault fault;
    int status;                        // exit status of the run that meets the fault
    std::vector<std::string> shown;    // lines that run must show
    double maxSeconds;                 // bound made of the time-outs the fault brings into play
    std::vector<std::string> env = {}; // the updater's environment of the run that meets the fault
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.path == Path::Tcp ? "Tcp_" : "Router_") + fault_name(info.param.fault);
}

// Upgrade-entity traffic of one run with the 100-byte loader and 1000-byte firmware
// below: 8 answers in the loader phase, then the firmware block's announcement and
// per 256-byte piece ten data acknowledgements, a sum and a write. Answer 25 is a
// data acknowledgement of the second piece; request 20 is the first piece's sum.
std::string fault_keys(Fault f) {
    switch (f) {
    case Fault::DroppedReply:
        return "drop_reply=25:95";
    case Fault::CorruptedFrame:
        return "corrupt_reply=25:95";
    case Fault::ByteSumMismatch:
        return "bad_upgrade_sum=5";
    case Fault::VanishesAndReturns:
        return "vanish=20:1500";
    case Fault::NeverReturns:
        return "vanish=20";
    default:
        return "";
    }
}

// How the reference update server misbehaves on the BIRD request, for the faults of
// the server.
std::vector<std::string> server_faults(Fault f) {
    switch (f) {
    case Fault::ServerDies:
        return {"--fault", "die", "--fault-op", "bird"};
    case Fault::GarbageBird:
        return {"--fault", "garbage", "--fault-op", "bird"};
    case Fault::ShortBird:
        return {"--fault", "short", "--fault-op", "bird"};
    case Fault::WrongBuild:
        return {"--fault", "wrong-build", "--fault-op", "bird"};
    case Fault::EndlessBody:
        return {"--fault", "endless", "--fault-op", "bird"};
    case Fault::DripBody:
        return {"--fault", "drip", "--drip-rate", "2", "--fault-op", "bird"};
    default:
        return {};
    }
}

class UpdateFaults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        root = fs::path(TEST_BINARY_DIR) /
               ("fault-update-" + std::to_string(::getpid()) + "-" + case_name({GetParam(), 0}));
        fs::remove_all(root);
        fs::create_directories(root / "store");
        fs::create_directories(root / "flash");
        image.serial = target(GetParam().path).serial;
        if (GetParam().fault == Fault::DiskFull) image.firmware = update_e2e::pattern(12000, 3);
        ASSERT_TRUE(update_e2e::make_bird(root / "catalog" / image.serial / "1200.bird", image));
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> updater_argv(const std::string& url) const {
        const Target t = target(GetParam().path);
        std::vector<std::string> argv = {
            UPDATER_BIN, "-G", "-U", "-d", t.serial, "-u", url, "-i", (root / "store").string()};
        argv.insert(argv.end(), t.route.begin(), t.route.end());
        // FAULT_TRACE=<mask> adds the updater's diagnostics when a case needs looking into.
        if (const char* mask = std::getenv("FAULT_TRACE")) argv.insert(argv.end(), {"-X", mask});
        return argv;
    }
    ProcessOptions options(const std::vector<std::string>& env = {}) const {
        ProcessOptions o;
        o.timeout = 150s;
        o.workingDirectory = root.string();
        o.setEnv = env;
        return o;
    }
    std::vector<uint8_t> flash() const {
        return update_e2e::read_bytes(root / "flash" / (image.serial + "-00000000.bin"));
    }

    fs::path root;
    Image image;
};

TEST_P(UpdateFaults, EndsClearlyInTimeKeepsTheStoreWholeAndASecondRunUpdates) {
    const Case& c = GetParam();
    const Target t = target(c.path);
    auto lab = std::make_unique<netlab::NetLab>(t.lab(fault_keys(c.fault)),
                                                std::vector<std::string>{"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab->ok()) << lab->error();
    auto server = std::make_unique<server_e2e::UpdateServer>();
    const std::vector<std::string> serverFaults = server_faults(c.fault);
    ASSERT_TRUE(server->start(root / "catalog", serverFaults, lab->host_prefix()));

    // The run that meets the fault.
    TimedRun first;
    fs::path storeSeen = root / "store" / "updater";
    if (c.fault == Fault::DiskFull) {
        storeSeen = root / "disk" / "updater";
        first = timed_run(
            on_small_disk(lab->host_prefix(), root / "store", 16, 12, root / "disk", updater_argv(server->url())),
            options());
        if (first.result.exitStatus == kNoSmallDisk) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    } else {
        std::vector<std::string> argv = lab->host_prefix();
        const auto u = updater_argv(server->url());
        argv.insert(argv.end(), u.begin(), u.end());
        first = timed_run(argv, options(c.env));
    }
    SCOPED_TRACE(first.all());
    ASSERT_FALSE(first.result.timedOut);
    EXPECT_EQ(first.result.exitStatus, c.status);
    for (const auto& line : c.shown) EXPECT_TRUE(contains(first.all(), line)) << "missing: " << line;
    EXPECT_LT(first.seconds, c.maxSeconds);
    RecordProperty("first_run_seconds", std::to_string(first.seconds));
    EXPECT_EQ(store_problems(storeSeen, root / "catalog"), "");
    if (HasFailure()) {
        std::string events;
        for (const auto& e : lab->sim().events()) events += e + "\n";
        ADD_FAILURE() << "what the lab saw:\n" << events;
    }

    // A device that never came back fails a run cleanly until it is repaired.
    if (c.fault == Fault::NeverReturns) {
        std::vector<std::string> argv = lab->host_prefix();
        const auto u = updater_argv(server->url());
        argv.insert(argv.end(), u.begin(), u.end());
        TimedRun gone = timed_run(argv, options());
        EXPECT_EQ(gone.result.exitStatus, 1) << gone.all();
        EXPECT_LT(gone.seconds, 30) << gone.all();
        EXPECT_EQ(store_problems(root / "store" / "updater", root / "catalog"), "");
        server.reset();
        lab.reset();
        lab = std::make_unique<netlab::NetLab>(t.lab(""),
                                               std::vector<std::string>{"--flash-dir", (root / "flash").string()});
        ASSERT_TRUE(lab->ok()) << lab->error();
    }
    if (!server || !serverFaults.empty()) {
        server = std::make_unique<server_e2e::UpdateServer>();
        ASSERT_TRUE(server->start(root / "catalog", {}, lab->host_prefix()));
    }

    // A module that rebooted at the end of the first run keeps its port closed for a
    // moment, as a real one does; the second run starts once it listens again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool closed = false;
        for (const auto& e : lab->sim().events()) {
            if (e.find("tcp-port-closed") != std::string::npos) closed = true;
            if (e.find("tcp-port-open") != std::string::npos) closed = false;
        }
        if (!closed || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The second, healthy run brings the device to the new firmware.
    fs::remove_all(root / "flash");
    fs::create_directories(root / "flash");
    std::vector<std::string> argv = lab->host_prefix();
    const auto u = updater_argv(server->url());
    argv.insert(argv.end(), u.begin(), u.end());
    TimedRun second = timed_run(argv, options());
    EXPECT_EQ(second.result.exitStatus, 0) << second.all();
    EXPECT_EQ(flash(), image.firmware);
    EXPECT_TRUE(
        contains(file_text(root / "store" / "updater" / image.serial / ".settings"), "LATEST_TRANSFER=1200.bird\n"));
    EXPECT_EQ(store_problems(root / "store" / "updater", root / "catalog"), "");
}

// A run whose download failed never goes on to update the module with something else.
const std::string kNotUpdated = "The download failed; the module was not updated";

// Bounds: a run without faults takes a few seconds here; each missing answer costs
// one 1000 ms reply time-out, each failed block attempt at most a few of them.
const Case kCases[] = {
    {Path::Tcp, Fault::DroppedReply, 0, {"  Retry 1", "Update time: "}, 30},
    {Path::Tcp, Fault::CorruptedFrame, 0, {"  Retry 1", "Update time: "}, 30},
    {Path::Tcp, Fault::ByteSumMismatch, 1, {"  Retry 4", "Transferred 0 blocks, 0 total bytes"}, 40},
    {Path::Tcp, Fault::VanishesAndReturns, 1, {"Transferred 0 blocks, 0 total bytes"}, 40},
    {Path::Tcp, Fault::NeverReturns, 1, {"Transferred 0 blocks, 0 total bytes"}, 40},
    {Path::Tcp, Fault::ServerDies, 1, {"Download failed", "Failed to retrieve a valid BIRD file", kNotUpdated}, 30},
    {Path::Tcp, Fault::DiskFull, 1, {"Failed to write file with 6", kNotUpdated}, 30},
    // A download that arrives whole but is not the file asked for is never stored.
    {Path::Tcp,
     Fault::GarbageBird,
     1,
     {"The downloaded file is not a BIRD file", "Failed to retrieve a valid BIRD file", kNotUpdated},
     30},
    {Path::Tcp,
     Fault::ShortBird,
     1,
     {"The downloaded BIRD file is damaged", "Failed to retrieve a valid BIRD file", kNotUpdated},
     30},
    {Path::Tcp,
     Fault::WrongBuild,
     1,
     {"The downloaded BIRD file holds build 1201, not build 1200", "Failed to retrieve a valid BIRD file", kNotUpdated},
     30},
    // Answers that never end are cut off: at the body ceiling, or when the rate stays
    // under the floor for the stall time (both made small here).
    {Path::Tcp,
     Fault::EndlessBody,
     1,
     {"Download failed", "Failed to retrieve a valid BIRD file", kNotUpdated},
     30,
     {"UPDATER_HTTP_MAX_BODY=8000000"}},
    {Path::Tcp,
     Fault::DripBody,
     1,
     {"Download failed", "Failed to retrieve a valid BIRD file", kNotUpdated},
     30,
     {"UPDATER_HTTP_STALL_TIME=3"}},
    {Path::Router, Fault::DroppedReply, 0, {"  Retry 1", "Update time: "}, 40},
    // The damaged answer puts the router's link out of step; the retried block's
    // first request waits for it to be back in step instead of failing at once.
    {Path::Router, Fault::CorruptedFrame, 0, {"  Retry 1", "Update time: "}, 40},
    {Path::Router, Fault::ByteSumMismatch, 1, {"  Retry 4", "Transferred 0 blocks, 0 total bytes"}, 50},
    {Path::Router, Fault::VanishesAndReturns, 1, {"Transferred 0 blocks, 0 total bytes"}, 50},
    {Path::Router, Fault::NeverReturns, 1, {"Transferred 0 blocks, 0 total bytes"}, 50},
    {Path::Router, Fault::ServerDies, 1, {"Download failed", "Failed to retrieve a valid BIRD file", kNotUpdated}, 40},
    {Path::Router, Fault::DiskFull, 1, {"Failed to write file with 6", kNotUpdated}, 40},
};

INSTANTIATE_TEST_SUITE_P(Matrix, UpdateFaults, ::testing::ValuesIn(kCases), case_name);

} // namespace
