// Fingerprint (-N) of an LPC chip: the real Updater against the simulated boot ROM.
#include <nlohmann/json.hpp>

#include "tests/e2e/lpc_recovery_fixture.h"

namespace {
// Adds nothing to LpcRecovery: the tests reuse its temporary store, simulator start and countFiles
// under their own suite name.
class LpcFingerprint : public LpcRecovery {};
} // namespace

TEST_F(LpcFingerprint, FingerprintShowsTheChipsFourWordsWithoutTouchingTheStore) {
    startSim();
    // The store path is passed only so the test can check afterwards that fingerprinting wrote
    // nothing there.
    auto run = runUpdater({"-N", "-s", sim->path(), "-i", store.string(), "-u", kNoServer});
    EXPECT_EQ(run.status, 0) << run.err;
    // The four words are kFingerprint in order, which startSim hands the simulator through
    // --serial.
    EXPECT_NE(run.out.find("[ 0400A001 55AA55AA FFFFFFFF 00000007 ]"), std::string::npos) << run.out;
    EXPECT_EQ(countFiles(store), 0u);
    EXPECT_TRUE(sim->hasEvent("line 115200"));
}

TEST_F(LpcFingerprint, FingerprintOfASilentPortFails) {
    // A pseudo-terminal that nobody answers: grantpt and unlockpt make its slave openable, and the
    // master stays open until the run ends, so the port exists but stays silent.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    auto run = runUpdater({"-N", "-s", ::ptsname(master), "-i", store.string(), "-u", kNoServer});
    ::close(master);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Got no response from chip"), std::string::npos) << run.err;
    EXPECT_EQ(countFiles(store), 0u);
}

TEST_F(LpcFingerprint, FingerprintAsJson) {
    startSim();
    auto run = runUpdater({"-N", "--json", "-s", sim->path(), "-i", store.string(), "-u", kNoServer});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "standard output is one document and nothing else:\n" << run.out;
    EXPECT_EQ(doc, nlohmann::json({{"serialPort", sim->path()},
                                   {"fingerprint", {"0400A001", "55AA55AA", "FFFFFFFF", "00000007"}}}));
    EXPECT_EQ(countFiles(store), 0u);
}
