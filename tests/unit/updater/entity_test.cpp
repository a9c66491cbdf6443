// The upgrade entity against a simulated module: piece sizes, resends, byte-sum
// checks, the byte-string path and the bounded behaviour on a misbehaving loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "updater/ui/Log.h"
#include "tests/support/netlab.h"
#include "tests/unit/object/sim_module.h"
#include "updater/UpdaterEntity.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Velmarine::Module;

// The same serial appears in the simulator's options; connectTo finds the module by it and
// events_of filters the module's events by it.
constexpr uint32_t kSerial = 0x40F5849A;

// progressOn and spins count only the calls that turn the display on; fractions keeps every
// progress value in the order it was reported.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool on) override { progressOn += on ? 1 : 0; }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool on, const char*) override { spins += on ? 1 : 0; }
    void info_message(const char*) override {}
    void error_message(const char*) override {}
    int progressOn = 0;
    int spins = 0;
    std::vector<double> fractions;
};

// A firmware block as the flows hand it over: load address (most significant first), then the image.
std::vector<uint8_t> block(uint32_t address, size_t imageBytes) {
    // Image byte i is i*7+3 truncated to 8 bits, so neighbouring bytes differ and a piece that is
    // sent misplaced changes its byte sum.
    std::vector<uint8_t> b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    for (size_t i = 0; i < imageBytes; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
    return b;
}

// Captures the log in a temporary file.
class LogCapture {
public:
    // The mask is replaced and output goes to a temporary file; the destructor puts the mask back,
    // and text() rereads the whole file from its start each time.
    explicit LogCapture(uint32_t mask) : saved(Log::package_bitmask), file(std::tmpfile()) {
        Log::package_bitmask = mask;
        Log::SetOutput(file);
    }
    ~LogCapture() {
        Log::SetOutput(nullptr);
        Log::package_bitmask = saved;
        std::fclose(file);
    }
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        return out;
    }

private:
    uint32_t saved;
    FILE* file;
};

// Starts a simulated module with a fixed serial, model and address over TCP and without discovery,
// adding the test's options. When the simulator is not ready, module and entity are left unset,
// which is why every test asserts sim.ready() before using them.
struct Bench {
    explicit Bench(const std::string& options, bool validate = true, bool router = false)
        : sim("module serial=40F5849A model=19 address=6 transport=tcp hb=0 " + options, {}, {"--no-discovery"}) {
        if (!sim.ready()) return;
        module = objtest::connectTo(sim, kSerial, 6);
        // validate turns the byte-sum check after each piece on or off, and router selects the
        // reboot wait used through a router; later tests set each of them.
        entity.init(module.get(), 0, validate, router);
    }
    // rfind(prefix, 0) == 0 keeps only the events that begin with prefix.
    std::vector<std::string> events(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : sim.events_of(kSerial))
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    netlab::SimProcess sim;
    std::unique_ptr<Module> module;
    UpdaterEntity entity;
    RecordingDisplay display;
};

TEST(UpdaterEntity, FirmwareBlockGoesOutInPiecesOfTheBlockSizeEachCheckedAndWritten) {
    // Both ways of sending run the same checks; the "uei_data" option makes the simulator take
    // byte strings, which CheckUEIDataSupport must confirm before the transfer.
    for (const char* path : {"", "uei_data"}) {
        SCOPED_TRACE(*path ? "byte strings" : "packets");
        Bench b(std::string("in_loader block_size=256 ") + path);
        ASSERT_TRUE(b.sim.ready()) << b.sim.error();
        if (*path) {
            ASSERT_EQ(b.entity.CheckUEIDataSupport(), aErrNone);
        }
        // The block is 4 address bytes and 1000 image bytes; with 256-byte pieces that is three
        // full pieces at 0x8000, 0x8100 and 0x8200 and 1000 - 768 = 232 bytes at 0x8300.
        const auto data = block(0x8000, 1000);
        uint16_t blockSize = 0;
        ASSERT_EQ(b.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, &blockSize), aErrNone);
        EXPECT_EQ(blockSize, 256);
        ASSERT_EQ(b.entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, b.display), aErrNone);
        EXPECT_EQ(b.events("upgrade-write"),
                  (std::vector<std::string>{"upgrade-write 0x00008000 256", "upgrade-write 0x00008100 256",
                                            "upgrade-write 0x00008200 256", "upgrade-write 0x00008300 232"}));
        EXPECT_EQ(b.events("upgrade-sum").size(), 4u);
        ASSERT_EQ(b.display.fractions.size(), 4u);
        // The first fraction counts the 4 address bytes with the first piece: 260 of 1004 bytes.
        EXPECT_DOUBLE_EQ(b.display.fractions[0], 260.0 / 1004.0);
        EXPECT_DOUBLE_EQ(b.display.fractions[3], 1.0);
    }
}

TEST(UpdaterEntity, ShortAcknowledgementResendsThePieceAndNeverEndlessly) {
    const auto data = block(0, 26);
    {
        Bench once("in_loader short_ack");
        ASSERT_TRUE(once.sim.ready()) << once.sim.error();
        uint32_t counter = 0;
        // The module took nothing of the short-acknowledged piece, so its sum only
        // matches when the very same 26 bytes went out again.
        EXPECT_EQ(once.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, nullptr), aErrNone);
        // The piece starts after the 4 address bytes; the counter ends at 1 although the
        // short-acknowledged piece went out twice.
        EXPECT_EQ(once.entity._block_transfer(data.data() + 4, 26, counter), aErrNone);
        EXPECT_EQ(counter, 1u);
    }
    {
        // short_ack=1000 acknowledges every send short, so the piece can never get through and the
        // resends must stop on their own with aErrPacket.
        Bench stuck("in_loader short_ack=1000");
        ASSERT_TRUE(stuck.sim.ready()) << stuck.sim.error();
        uint32_t counter = 0;
        EXPECT_EQ(stuck.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, nullptr), aErrNone);
        EXPECT_EQ(stuck.entity._block_transfer(data.data() + 4, 26, counter), aErrPacket);
        EXPECT_TRUE(stuck.events("upgrade-sum").empty()) << "a failed block is not validated";
    }
}

TEST(UpdaterEntity, SumMismatchFailsTheBlockAndIsLoggedEvenWithAnEmptyMask) {
    Bench b("in_loader bad_upgrade_sum");
    ASSERT_TRUE(b.sim.ready()) << b.sim.error();
    const auto data = block(0, 300);
    uint16_t blockSize = 0;
    ASSERT_EQ(b.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, &blockSize), aErrNone);
    // The capture starts after TransferPrepare and with an empty mask, so whatever it holds was
    // logged by the failing transfer regardless of the mask.
    LogCapture log(0);
    EXPECT_EQ(b.entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, b.display), aErrInvalidOption);
    const std::string text = log.text();
    EXPECT_NE(text.find("\nNETWORK: Unable to validate transfer [00] ["), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Failed to transfer firmware\n"), std::string::npos) << text;
    // The sum is checked before the write, so a mismatch leaves no write at all.
    EXPECT_TRUE(b.events("upgrade-write").empty());
}

TEST(UpdaterEntity, WithoutValidationNoSumIsAsked) {
    Bench b("in_loader", /*validate=*/false);
    ASSERT_TRUE(b.sim.ready()) << b.sim.error();
    const auto data = block(0, 100);
    uint16_t blockSize = 0;
    ASSERT_EQ(b.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, &blockSize), aErrNone);
    EXPECT_EQ(b.entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, b.display), aErrNone);
    EXPECT_TRUE(b.events("upgrade-sum").empty());
    EXPECT_EQ(b.events("upgrade-write").size(), 1u);
}

// Both ways the block must fail without sending: a refused prepare returns aErrInvalidOption and
// leaves the caller's block size as it was (77 here), and a reported size of 0 is accepted by
// prepare but refused by the transfer instead of splitting the block into zero-sized pieces.
TEST(UpdaterEntity, RefusedPrepareAndZeroBlockSizeFailTheBlock) {
    {
        Bench refused("in_loader prepare_status=1");
        ASSERT_TRUE(refused.sim.ready()) << refused.sim.error();
        const auto data = block(0, 10);
        uint16_t blockSize = 77;
        EXPECT_EQ(refused.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, &blockSize), aErrInvalidOption);
        EXPECT_EQ(blockSize, 77) << "the block size is left as it was";
    }
    {
        Bench zero("in_loader block_size=0");
        ASSERT_TRUE(zero.sim.ready()) << zero.sim.error();
        const auto data = block(0, 10);
        uint16_t blockSize = 77;
        ASSERT_EQ(zero.entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, &blockSize), aErrNone);
        EXPECT_EQ(blockSize, 0);
        EXPECT_EQ(zero.entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, zero.display),
                  aErrInvalidOption);
        EXPECT_TRUE(zero.events("upgrade-write").empty());
    }
}

// The loader phase runs in this order: LoaderInit, TransferPrepare, LoaderTransfer, then
// LoaderStart, which the module records once as "upgrade-load 1".
TEST(UpdaterEntity, LoaderPhaseFromInitToStart) {
    Bench b("");
    ASSERT_TRUE(b.sim.ready()) << b.sim.error();
    ASSERT_EQ(b.entity.LoaderInit(), aErrNone);
    const auto loader = block(0x10000000, 60);
    ASSERT_EQ(b.entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, nullptr), aErrNone);
    ASSERT_EQ(b.entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    EXPECT_EQ(b.entity.LoaderStart(), aErrNone);
    EXPECT_EQ(b.events("upgrade-load"), (std::vector<std::string>{"upgrade-load 1"}));
}

TEST(UpdaterEntity, SilentLoaderStartReconnectsThenTimesOut) {
    Bench b("no_load_reply");
    ASSERT_TRUE(b.sim.ready()) << b.sim.error();
    ASSERT_EQ(b.entity.LoaderInit(), aErrNone);
    // With no reply to the start, LoaderStart reconnects and then gives up with aErrTimeout; the
    // log shows the first of five reconnect attempts succeeding before the final failure.
    LogCapture log(Log::DEBUG_Network | Log::DEBUG_Network_FIRM);
    EXPECT_EQ(b.entity.LoaderStart(), aErrTimeout);
    const std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Reconnected to device\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Invalid or reply when starting loader (Reconnect). [18, "), std::string::npos)
        << text;
}

TEST(UpdaterEntity, RebootThroughARouterWaitsOneStep) {
    Bench b("in_loader", true, /*router=*/true);
    ASSERT_TRUE(b.sim.ready()) << b.sim.error();
    // Through a router the wait is a single spinner step, and the module must still receive the
    // reboot.
    EXPECT_EQ(b.entity.LoaderReboot(b.display), aErrNone);
    EXPECT_EQ(b.display.spins, 1);
    EXPECT_TRUE(b.sim.wait_event("upgrade-reboot", 2000ms));
}

// A rebooting module is away for a moment: its link drops and the wait ends with it.
// One whose link never drops is waited for only the bounded number of passes.
TEST(UpdaterEntity, DirectRebootWaitEndsWithTheLinkAndIsBounded) {
    for (bool keepsLink : {false, true}) {
        SCOPED_TRACE(keepsLink ? "link kept" : "link dropped");
        Bench b(keepsLink ? "in_loader reboot_keeps_link" : "in_loader");
        ASSERT_TRUE(b.sim.ready()) << b.sim.error();
        // A module that keeps its link is waited for exactly kRebootWaitPasses spinner steps; one
        // whose link drops ends the wait earlier, after at least one step.
        EXPECT_EQ(b.entity.LoaderReboot(b.display), aErrNone);
        if (keepsLink)
            EXPECT_EQ(b.display.spins, int(UpdaterEntity::kRebootWaitPasses));
        else
            EXPECT_LT(b.display.spins, int(UpdaterEntity::kRebootWaitPasses)) << "the dropped link went unnoticed";
        EXPECT_GE(b.display.spins, 1);
        EXPECT_TRUE(b.sim.wait_event("upgrade-reboot", 2000ms));
    }
}

} // namespace
