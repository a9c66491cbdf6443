// The loader phase of an update against a simulated module.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "tests/support/netlab.h"
#include "tests/unit/object/sim_module.h"
#include "tools/birdtool/birdwriter.h"
#include "updater/Updater_update.h"

namespace {

// Swallows every progress, spinner and message call, so the loader transfer runs without output.
class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// Writes a BIRD file holding two 40-byte loader blocks at different addresses, one firmware block
// and a descriptor for serial 40F5849A, then returns its path.
std::string twoLoaderBlocks() {
    birdwriter::BirdSpec spec;
    spec.blocks = {birdwriter::loaderBlock(0x10000000, std::vector<uint8_t>(40, 0x11)),
                   birdwriter::loaderBlock(0x10000100, std::vector<uint8_t>(40, 0x22)),
                   birdwriter::firmwareBlock(0, std::vector<uint8_t>(64, 0x33)),
                   birdwriter::descriptorBlock(1200, "2.11.0", 0x40F5849A, "VM-Temp-4")};
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    const std::string path = ::testing::TempDir() + "loader-" + std::to_string(::getpid()) + ".bird";
    EXPECT_TRUE(birdwriter::write_file(path, birdwriter::make_bird(spec)));
    return path;
}

std::vector<std::string> upgradeEvents(const netlab::SimProcess& sim) {
    std::vector<std::string> out;
    // Keeps only this module's events that start with "upgrade-", cut at the first space so any
    // arguments drop off; an event with no space is kept whole because find returns npos.
    for (const auto& e : sim.events_of(0x40F5849A))
        if (e.rfind("upgrade-", 0) == 0) out.push_back(e.substr(0, e.find(' ')));
    return out;
}

TEST(TransferLoader, AllBlocksThenStart) {
    netlab::SimProcess sim("module serial=40F5849A model=19 address=6 transport=tcp hb=0", {}, {"--no-discovery"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    auto module = objtest::connectTo(sim, 0x40F5849A, 6);
    const std::string path = twoLoaderBlocks();
    BirdFile image(path);
    QuietDisplay display;
    EXPECT_EQ(_transfer_loader(display, *module, image), aErrNone);
    // One init, then a prepare and a sum for each loader block in file order, and a load only
    // after both blocks went through.
    EXPECT_EQ(upgradeEvents(sim), (std::vector<std::string>{"upgrade-init", "upgrade-prepare", "upgrade-sum",
                                                            "upgrade-prepare", "upgrade-sum", "upgrade-load"}));
    std::remove(path.c_str());
}

TEST(TransferLoader, StopsAtTheFirstFailedBlockAndNeverStartsAnIncompleteLoader) {
    // Every data piece is acknowledged short: the first block fails after its bounded resends.
    netlab::SimProcess sim("module serial=40F5849A model=19 address=6 transport=tcp hb=0 short_ack=1000", {},
                           {"--no-discovery"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    auto module = objtest::connectTo(sim, 0x40F5849A, 6);
    const std::string path = twoLoaderBlocks();
    BirdFile image(path);
    QuietDisplay display;
    // The failed first block ends the transfer with aErrPacket.
    EXPECT_EQ(_transfer_loader(display, *module, image), aErrPacket);
    // No sum for the failed block, no second block and no load.
    EXPECT_EQ(upgradeEvents(sim), (std::vector<std::string>{"upgrade-init", "upgrade-prepare"}));
    std::remove(path.c_str());
}

} // namespace
