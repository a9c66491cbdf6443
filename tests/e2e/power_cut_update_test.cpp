// A module that loses power in the middle of an update over TCP/IP: the run ends
// with an error message that says where it stopped and what to do (the loader
// phase changes no flash; a module whose application was partly rewritten comes
// back in its loader), and the same update run again completes it; the same for an
// LPC recovery. The full sweep over every cut point is tests/sweep (`make sweep`).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/lpc_recovery_fixture.h"
#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;

constexpr const char* kSerial = "40F5849A";

class PowerCutUpdate : public UpdateRootTest {
protected:
    PowerCutUpdate() : UpdateRootTest("power-cut-update-", kSerial) {}
};

TEST_F(PowerCutUpdate, RunEndsWithAMessageSayingWhatToDoAndTheSameUpdateThenCompletes) {
    struct Case {
        unsigned cut;        // packets of the packet-path run: 1-4 queries, 5-12 loader, 13 on firmware
        const char* backIn;  // the state the module's flash brings it back in
        const char* message; // the error line, around the code and its text
        const char* advice;
    };
    const Case cases[] = {
        {9, "firmware", "Update failed while loading the loader [",
         "]; the module's firmware was not changed, run the update again\n"},
        {40, "loader", "Update failed while transferring firmware [",
         "]; the module may be left in its loader, run the update again to complete it\n"},
    };
    Image image;
    image.stampAt = 800;
    const fs::path bird = root / "in" / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    for (const Case& c : cases) {
        SCOPED_TRACE("power cut after packet " + std::to_string(c.cut));
        fs::remove_all(root / "flash");
        fs::create_directories(root / "flash");
        netlab::NetLab lab("module serial=40F5849A model=19 address=6 build=1001 version=2.10.4 transport=tcp hb=0 "
                           "power_cut=" +
                               std::to_string(c.cut) + ":300\n",
                           {"--flash-dir", (root / "flash").string()});
        ASSERT_TRUE(lab.ok()) << lab.error();
        std::vector<std::string> argv = lab.host_prefix();
        argv.insert(argv.end(), {UPDATER_BIN, "-U", "-d", kSerial, "-f", bird.string(), "-m", "0", "-i",
                                 (root / "store").string()});
        ProcessOptions o;
        o.timeout = 90s;
        o.workingDirectory = root.string();
        fault_e2e::TimedRun first = fault_e2e::timed_run(argv, o);
        EXPECT_EQ(first.result.exitStatus, 1) << first.all();
        const auto at = first.result.err.find(c.message);
        ASSERT_NE(at, std::string::npos) << first.all();
        EXPECT_NE(first.result.err.find(c.advice, at), std::string::npos) << first.all();
        EXPECT_LT(first.seconds, 30) << first.all();
        EXPECT_TRUE(lab.sim().wait_event(" back-in " + std::string(c.backIn), 1ms));

        // The power is back 300 ms after the cut; the port opens again then.
        EXPECT_TRUE(lab.sim().wait_event("tcp-port-open", 5s));
        ProcessResult second = run_process(argv, o);
        EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
        EXPECT_EQ(flash(), flashed(image));
        EXPECT_TRUE(lab.sim().wait_event("upgrade-identity 1200 0x2B000000", 1ms));
    }
}

} // namespace

namespace {

using namespace std::chrono_literals;
using update_e2e::contains;

// An LPC chip that loses power as the ISP command that copies the first chunk into
// flash arrives (after the erase): the recovery says so and what to do, and the
// chip, back in its boot ROM by itself, takes the recovery run again.
TEST(PowerCutRecovery, LpcRecoveryCutAfterTheEraseSaysSoAndTheNextRecoveryCompletes) {
    server_e2e::TempDir tmp("power-cut-lpc");
    const fs::path root = tmp.path();
    fs::create_directories(root / "catalog" / "0A0B0C0D");
    std::ofstream(root / "catalog" / "fingerprints") << "0400A001 55AA55AA FFFFFFFF 00000007 0A0B0C0D 42\n";
    const auto image = lpctest::randomBytes(5000, 7);
    lpcbird::writeFile(
        (root / "catalog" / "0A0B0C0D" / "42.bird").string(),
        lpcbird::bird({lpcbird::descriptor(42, "1.0.42", 0x0A0B0C0D, "LPC"),
                       lpcbird::firmware(0x8000, lpcbird::encodeForChip(image, lpctest::kFingerprint))}));
    server_e2e::UpdateServer server;
    ASSERT_TRUE(server.start(root / "catalog"));
    LpcSimProcess chip;
    // Commands of a recovery: N (identification), U, P, E, then per chunk W, P, C.
    ASSERT_TRUE(chip.start((root / "flash.bin").string(),
                           {"--fault-command", "*", "--vanish", "8:300", "--serial", lpctest::kFingerprintArg}));
    const std::vector<std::string> argv = {
        UPDATER_BIN, "-U", "-t", "RECOVER", "-s", chip.path(), "-i", (root / "store").string(), "-u", server.url()};
    ProcessOptions o;
    o.timeout = 60s;
    ProcessResult first = run_process(argv, o);
    EXPECT_EQ(first.exitStatus, 1) << first.out << first.err;
    EXPECT_TRUE(contains(first.err, "Recovery failed: could not copy ")) << first.out << first.err;
    EXPECT_TRUE(contains(first.err, "The module is left erased in its boot ROM; run the recovery again to bring it "
                                    "back.\n"))
        << first.out << first.err;
    EXPECT_TRUE(chip.hasEvent("vanish C 8"));
    bool back = false;
    for (int i = 0; i < 100 && !(back = chip.hasEvent("power-up")); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(back);
    ProcessResult second = run_process(argv, o);
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
    chip.stop();
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x8000));
}

} // namespace
