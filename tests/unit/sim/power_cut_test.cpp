// A module that loses power after its N-th packet: what it answers, what it has
// forgotten, and the state its flash brings it back in.
#include "sim/imx/imx_rom.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {

using simtest::Bench;
using simtest::Bytes;
using vmsim::Packet;

// One update conversation, packet by packet: loader (one 26-byte block), start,
// then one firmware block of two 26-byte pieces at 0, each summed and written,
// then the reboot. The module reports sums; the test does not check them here.
const std::vector<Bytes> kConversation = {
    {0x5F, 0},                   // 1 init
    {0x5F, 3, 0, 0x10, 0, 0, 0}, // 2 prepare the loader block
    Bytes(28, 0x11),             // 3 loader piece (header patched below)
    {0x5F, 4},                   // 4 sum
    {0x5F, 2},                   // 5 start the loader
    {0x5F, 3, 0, 0, 0, 0, 0},    // 6 prepare the firmware block
    Bytes(28, 0x22),             // 7 first piece
    {0x5F, 4},                   // 8 sum
    {0x5F, 5, 0, 26},            // 9 write: the application is no longer whole
    Bytes(28, 0x33),             // 10 second piece
    {0x5F, 4},                   // 11 sum
    {0x5F, 5, 0, 26},            // 12 write
    {0x5F, 6},                   // 13 reboot
};

Bytes request(std::size_t i) {
    Bytes r = kConversation[i];
    if (r.size() == 28 && r[0] != 0x5F) r[0] = 0x5F, r[1] = 1;
    return r;
}

// The stamped identity of the new image sits in the first piece: build 1200, 2.11.0.
Bytes stamped_piece() {
    Bytes r{0x5F, 1, 'V', 'M', 'I', 'D', 0xB0, 0x04, 0, 0, '2', '.', '1', '1', '.', '0'};
    r.resize(28, 0);
    return r;
}

TEST(SimPowerCut, NthPacketIsHandledThenNothingMoreIsAnsweredAndTheModuleComesBackAsItsFlashSays) {
    struct Case {
        unsigned cut;        // power goes after this packet of the conversation
        bool backInLoader;   // the application was partly rewritten
        uint32_t buildAfter; // what the module then reports
    };
    const Case cases[] = {
        {1, false, 1001},  // the loader phase writes no flash
        {5, false, 1001},  // the started loader was only in RAM
        {8, false, 1001},  // a piece received and summed, not yet written
        {9, true, 1001},   // the first write tore the old application
        {12, true, 1001},  // every byte written, but not yet completed by the reboot
        {13, false, 1200}, // the reboot request completed the update first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cut after packet " + std::to_string(c.cut));
        Bench b("module serial=40F5849A address=2 transport=tcp hb=0 build=1001 power_cut=" + std::to_string(c.cut) +
                ":250");
        for (unsigned i = 1; i <= c.cut; ++i) {
            Bytes r = i == 7 ? stamped_piece() : request(i - 1);
            auto answers = b.ask(r);
            if (i < c.cut) continue;
            EXPECT_TRUE(answers.empty()) << "the packet the power went after is never answered";
        }
        EXPECT_TRUE(b.session().dropped()) << "the link goes with the power";
        auto restart = b.top().take_restart();
        ASSERT_TRUE(restart.has_value()) << "TCP port closed / USB device off the bus meanwhile";
        EXPECT_EQ(restart->away_ms, 250u);
        EXPECT_EQ(b.top().loader_running(), c.backInLoader);
        EXPECT_TRUE(b.top().loader().empty()) << "a loader sent to RAM is gone";
        EXPECT_EQ(b.top().option(43)->value, c.buildAfter);
        EXPECT_EQ(b.top().flash().empty(), c.cut < 9) << "flash keeps exactly what was written";
    }
}

TEST(SimPowerCut, ModuleBackInItsLoaderTakesTheWholeUpdateAgain) {
    Bench b("module serial=40F5849A address=2 transport=tcp hb=0 build=1001 power_cut=9:250");
    for (unsigned i = 1; i <= 9; ++i) b.ask(i == 7 ? stamped_piece() : request(i - 1));
    ASSERT_TRUE(b.top().loader_running());
    EXPECT_TRUE(b.ask({0x5F, 0}).empty()) << "no power yet";
    b.advance(250);
    // A new link once the power is back: the whole conversation again.
    vmsim::EventLog log;
    vmsim::Session again(b.top(), log, vmsim::Session::Clock::now() + std::chrono::seconds(1));
    for (unsigned i = 1; i <= kConversation.size(); ++i) {
        again.receive(Packet{2, i == 7 ? stamped_piece() : request(i - 1)},
                      vmsim::Session::Clock::now() + std::chrono::seconds(1));
    }
    EXPECT_FALSE(b.top().loader_running());
    EXPECT_EQ(b.top().option(43)->value, 1200u);
    EXPECT_EQ(b.top().option(7)->value, vmsim::pack_version(2, 11, 0));
}

// An i.MX chip's boot ROM starts the application in flash only when it is whole;
// the test image closes with its identity record, as the lab's images do.
TEST(SimPowerCut, ChipBootsTheFlashedApplicationOnlyOnceItsIdentityRecordIsWritten) {
    Bench b("module serial=DEADDEAD address=2 transport=tcp hb=0 build=7 in_loader");
    const Bytes plain = request(6); // 26 bytes of 0x22
    for (const Bytes& r : {Bytes{0x5F, 3, 0, 0, 0, 0, 0}, plain, Bytes{0x5F, 4}, Bytes{0x5F, 5, 0, 26}}) b.ask(r);
    ASSERT_EQ(b.top().flash().size(), 1u) << "the first piece is in flash";
    EXPECT_FALSE(b.top().boot_from_flash()) << "half an image does not start";
    EXPECT_TRUE(b.top().loader_running());
    EXPECT_EQ(b.top().option(43)->value, 7u);

    for (const Bytes& r : {stamped_piece(), Bytes{0x5F, 4}, Bytes{0x5F, 5, 0, 26}}) b.ask(r);
    EXPECT_TRUE(b.top().boot_from_flash());
    EXPECT_FALSE(b.top().loader_running()) << "the application runs, not the loader";
    EXPECT_EQ(b.top().option(43)->value, 1200u);
    EXPECT_EQ(b.top().option(7)->value, vmsim::pack_version(2, 11, 0));
    EXPECT_EQ(b.top().option(9)->value, 0xDEADDEADu);
}

// The i.MX ROM counts what it takes in by the host's units, so that a power cut
// after the N-th strikes at the same point on a serial line as on USB-HID: each
// command, and each report's worth (1024 bytes) of file data.
TEST(SimPowerCut, ImxRomCountsCommandsAndEachReportOfFileData) {
    imxsim::ImxRom rom;
    std::string out;
    auto command = [&](uint8_t type, uint32_t count) {
        const uint8_t c[16] = {
            type,          type, 0x20, 0, 0, 0, 0x20, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8),
            uint8_t(count)};
        for (uint8_t x : c) rom.receive(x, out);
    };
    command(0x05, 0);
    EXPECT_EQ(rom.pieces(), 1u);
    EXPECT_EQ(rom.lastCommand(), 0x0505);
    command(0x04, 2500);
    EXPECT_EQ(rom.pieces(), 2u);
    std::vector<unsigned> after;
    for (unsigned i = 1; i <= 2500; ++i) {
        rom.receive(uint8_t(i), out);
        if (rom.pieces() != 2 + after.size()) after.push_back(i);
    }
    EXPECT_EQ(after, (std::vector<unsigned>{1024, 2048, 2500}));
    EXPECT_FALSE(rom.inData());
    command(0x0B, 0);
    EXPECT_EQ(rom.pieces(), 6u);
    EXPECT_EQ(rom.lastCommand(), 0x0B0B);
}

TEST(SimPowerCut, BusModuleLosesPowerAloneAndItsRouterKeepsTheLink) {
    Bench b("router serial=A address=4 transport=tcp hb=0\nbus serial=B address=0x10 power_cut=2:250\n");
    EXPECT_EQ(b.ask(0x10, {0x5F, 0}).size(), 1u);
    EXPECT_TRUE(b.ask(0x10, {0x5F, 3, 0, 0x10, 0, 0, 0}).empty()) << "its second packet: power gone, no answer";
    EXPECT_FALSE(b.session().dropped());
    EXPECT_FALSE(b.module(1).take_restart().has_value()) << "the bus module has no link of its own";
    EXPECT_TRUE(b.ask(0x10, {3, 0x49, 0x20}).empty()) << "off: unanswered";
    EXPECT_EQ(b.ask(0xAD, {}).size(), 1u) << "the router still answers";
    b.advance(250);
    EXPECT_EQ(b.ask(0x10, {0x5F, 0}).size(), 1u) << "back";
}

TEST(SimPowerCut, KeyIsChecked) {
    vmsim::LabConfig cfg;
    EXPECT_THROW(vmsim::parse_module_line("module serial=1 transport=tcp power_cut=0", cfg), std::runtime_error);
    EXPECT_THROW(vmsim::parse_module_line("module serial=1 transport=tcp power_cut=x:5", cfg), std::runtime_error);
    auto m = vmsim::parse_module_line("module serial=1 transport=tcp power_cut=7", cfg);
    EXPECT_EQ(m.power.after, 7u);
    EXPECT_EQ(m.power.off_ms, 300u);
}

} // namespace
