// The ISP host against a simulated boot ROM on a pseudo-terminal: the exact bytes
// it sends, the chip state it leaves, and its answers to checksum trouble.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/NXPSerial.h"
#include "tests/unit/recovery/nxp_pty_chip.h"

namespace {

// Seeded generator, so the same count and seed always give the same bytes and a failing case
// repeats exactly.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Strips one trailing carriage return per line; a final line without a newline is still kept, and
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// A chip that has been synchronised and told to stop echoing, as the recovery drives it.
struct Connected {
    // When timed, each received character is paced by 10,000,000 / rate microseconds, which is ten
    // bit times: 86 µs at 115200 and 2083 µs at 4800. The constructor uses EXPECT because a
    // constructor cannot return from the test on a failed ASSERT.
    explicit Connected(const lpcsim::ChipConfig& config = {}, bool echoOff = true, bool timed = false,
                       unsigned rate = 115200)
        : chip(config, false, timed, std::chrono::microseconds(timed ? 10'000'000 / rate : 0)) {
        EXPECT_EQ(nxp.Connect(chip.path().c_str(), rate), aErrNone);
        EXPECT_EQ(nxp.Sync(), aErrNone);
        if (echoOff) {
            EXPECT_EQ(nxp.SetEcho(false), aErrNone);
        }
        // Discards the handshake and echo-off bytes, so every test's takeReceived sees only its
        // own commands.
        chip.takeReceived();
    }
    // Members are built in declaration order and destroyed in reverse, so the pseudo-terminal
    // exists before nxp and outlives it.
    PtyChip chip;
    NXPSerialClass nxp;
};

} // namespace

TEST(NxpChip, SyncHandshakeAndIdentification) {
    lpcsim::ChipConfig config;
    config.serial = {0x0400A001u, 0x55AA55AAu, 0xFFFFFFFFu, 7u};
    config.partId = 0x26113F37u;
    config.bootMajor = 4;
    config.bootMinor = 1;
    PtyChip chip(config);
    NXPSerialClass nxp;
    ASSERT_EQ(nxp.Connect(chip.path().c_str(), 100000), aErrNone);
    // The requested 100000 is not a supported rate, so the next supported rate above it, 115200,
    // is used.
    EXPECT_EQ(nxp.rate(), 115200u);
    EXPECT_STREQ(nxp.portName(), chip.path().c_str());
    ASSERT_EQ(nxp.Sync(), aErrNone);
    EXPECT_EQ(chip.takeReceived(), "?Synchronized\r\n14746\r\n");

    ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
    EXPECT_EQ(chip.takeReceived(), "N\r\n");
    // The four identification words must arrive in the configured order.
    EXPECT_EQ(std::vector<uint32_t>(nxp.deviceID(), nxp.deviceID() + 4),
              std::vector<uint32_t>(config.serial.begin(), config.serial.end()));

    long long part = 0;
    ASSERT_EQ(nxp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26113F37ll);
    int major = 0, minor = 0;
    ASSERT_EQ(nxp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

// The port opens, but the chip never answers, so the handshake and the identification must both
// report failure.
TEST(NxpChip, SilentPortFailsTheHandshakeAndTheIdentification) {
    PtyChip chip({}, /*silent=*/true);
    NXPSerialClass nxp;
    ASSERT_EQ(nxp.Connect(chip.path().c_str(), 115200), aErrNone);
    EXPECT_NE(nxp.Sync(), aErrNone);
    EXPECT_NE(nxp.GetDeviceID(), aErrNone);
}

TEST(NxpChip, ConnectToAMissingPortReportsTheStreamError) {
    NXPSerialClass nxp;
    EXPECT_EQ(nxp.Connect("/dev/does-not-exist-lpc", 115200), aErrNotFound);
}

// With echo on, a five-character reply puts the code at index 2; once echo is off, the code starts
// at index 0.
TEST(NxpChip, EchoFlagFollowsTheChip) {
    Connected c({}, /*echoOff=*/false);
    EXPECT_TRUE(c.nxp.echo());
    EXPECT_EQ(c.nxp.GetErrorIndex(5), 2u);
    ASSERT_EQ(c.nxp.SetEcho(false), aErrNone);
    EXPECT_FALSE(c.nxp.echo());
    EXPECT_EQ(c.nxp.GetErrorIndex(5), 0u);
    // Only the echo-off command has been sent since the constructor cleared the log; SetEcho(true)
    // follows below.
    EXPECT_EQ(c.chip.takeReceived(), "A 0\r\n");
    ASSERT_EQ(c.nxp.SetEcho(true), aErrNone);
    EXPECT_TRUE(c.nxp.echo());
}

// A start sector above the end sector is refused locally, and nothing reaches the chip. The next
// three commands are sent and then refused by the chip.
TEST(NxpChip, RefusedCommandsFailAndRangesAreCheckedBeforeSending) {
    Connected c;
    EXPECT_EQ(c.nxp.Prepare(5, 3), aErrParam);
    EXPECT_EQ(c.nxp.Erase(5, 3), aErrParam);
    EXPECT_EQ(c.chip.takeReceived(), "");
    EXPECT_EQ(c.nxp.Prepare(0, 30), aErrParam); // INVALID_SECTOR
    EXPECT_EQ(c.nxp.Erase(0, 1), aErrParam);    // locked until "U"
    ASSERT_EQ(c.nxp.Unlock(), aErrNone);
    EXPECT_EQ(c.nxp.Erase(0, 1), aErrParam); // not prepared
    EXPECT_EQ(c.nxp.Write(c.nxp.WRITE_ADDRESS, 6, nullptr), aErrParam);
    // The write with null data does not appear in the log: it is refused without sending anything.
    EXPECT_EQ(c.chip.takeReceived(), "P 0 30\r\nE 0 1\r\nU 23130\r\nE 0 1\r\n");
}

TEST(NxpChip, WriteSplitsIntoLinesOf45WithAChecksumEveryTwentyLines) {
    struct Case {
        uint32_t count;
        std::vector<size_t> lineBytes; // decoded bytes per data line, 0 marks a checksum line
    };
    std::vector<size_t> big(20, 45);
    big.push_back(0);
    big.push_back(4); // 901 rounded up to a multiple of four
    big.push_back(0);
    // 100 bytes need two full lines and a 10-byte line before one checksum; 904 bytes fill twenty
    // lines, then a checksum, then one 4-byte line and a closing checksum.
    Case cases[] = {{100, {45, 45, 10, 0}}, {20 * 45 + 4, big}};
    for (const Case& k : cases) {
        Connected c;
        auto data = randomBytes(k.count, k.count);
        ASSERT_EQ(c.nxp.Write(c.nxp.WRITE_ADDRESS, k.count, data.data()), aErrNone);
        auto lines = splitLines(c.chip.takeReceived());
        ASSERT_EQ(lines.size(), k.lineBytes.size() + 1);
        EXPECT_EQ(lines[0], "W 268439552 " + std::to_string(k.count));
        size_t pos = 0, sinceSum = 0;
        for (size_t i = 0; i < k.lineBytes.size(); ++i) {
            const std::string& l = lines[i + 1];
            if (k.lineBytes[i] == 0) {
                // Each checksum is the decimal sum of the bytes decoded since the previous
                // checksum line; in the 100-byte case it is the sum of all 100 bytes.
                uint32_t expect = std::accumulate(data.begin() + long(pos - sinceSum), data.begin() + long(pos), 0u);
                EXPECT_EQ(l, std::to_string(expect)) << "checksum line " << i;
                sinceSum = 0;
            } else {
                // The first character of a UU line encodes its byte count as (c - 32) & 0x3F: 'M'
                // gives 45, and '`' gives 0.
                EXPECT_EQ(size_t((l[0] - 32) & 0x3F), k.lineBytes[i]) << "line " << i;
                pos += k.lineBytes[i];
                sinceSum += k.lineBytes[i];
            }
        }
    }
}

// The chip asks for the block to be resent writeResends times. Two resends succeed on the third
// attempt; three exhaust the host's attempts and end in aErrTimeout.
TEST(NxpChip, WriteRetriesAfterResendAndGivesUpOnTheThird) {
    struct Case {
        unsigned resends;
        aErr result;
    } cases[] = {{2, aErrNone}, {3, aErrTimeout}};
    for (auto k : cases) {
        lpcsim::ChipConfig config;
        config.writeResends = k.resends;
        Connected c(config);
        auto data = randomBytes(200, 9);
        EXPECT_EQ(c.nxp.Write(c.nxp.WRITE_ADDRESS, 200, data.data()), k.result) << k.resends;
        auto lines = splitLines(c.chip.takeReceived());
        size_t sums = 0;
        for (auto& l : lines)
            sums += !l.empty() && std::all_of(l.begin(), l.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        // Two resends mean three attempts. Three resends also stop at three, because the third
        // refusal ends the write.
        EXPECT_EQ(sums, std::min(k.resends + 1, 3u)) << "one checksum per attempt";
    }
}

// 5120 bytes go in two chunks, 4096 bytes to 0x10000 and 1024 bytes to 0x11000. Both lie in sector
// 16, which is prepared again before each copy, and CopyLength(1024) stays 1024.
TEST(NxpChip, ProgrammingSequenceLeavesTheDataInFlashAndStartsIt) {
    Connected c;
    auto data = randomBytes(4096 + 1024, 5);
    NXPSerialClass& nxp = c.nxp;
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 29), aErrNone);
    for (uint32_t off = 0; off < data.size(); off += 4096) {
        uint32_t chunk = std::min<uint32_t>(4096, uint32_t(data.size()) - off);
        uint32_t flash = 0x10000 + off;
        ASSERT_EQ(nxp.Write(nxp.WRITE_ADDRESS, chunk, data.data() + off), aErrNone);
        ASSERT_EQ(nxp.Prepare(nxp.SectorFromAddress(flash), nxp.SectorFromAddress(flash + chunk - 1)), aErrNone);
        ASSERT_EQ(nxp.CopyToFlash(flash, nxp.WRITE_ADDRESS, nxp.CopyLength(chunk)), aErrNone);
    }
    ASSERT_EQ(nxp.SetEcho(true), aErrNone);
    ASSERT_EQ(nxp.ExecuteFrom(0), aErrNone);
    // The go event is logged by the chip thread after the host returns, so this polls up to 200 ×
    // 5 ms for it.
    for (int i = 0; i < 200 && c.chip.events().back() != "go 0 T"; ++i) usleep(5000);
    auto flash = c.chip.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));
    EXPECT_EQ(flash[0x10000 + data.size() - 1], data.back());
    EXPECT_EQ(c.chip.events().back(), "go 0 T");
}

TEST(NxpChip, ReadReturnsMemoryAcrossChecksumBlocksWithAndWithoutEcho) {
    for (bool echoOff : {false, true}) {
        lpcsim::ChipConfig config;
        // The whole read runs once with echo on and once with echo off.
        config.readBadSums = 1; // the first block arrives damaged and is asked for again
        Connected c(config, echoOff);
        auto data = randomBytes(2000, 11);
        // Loads flash under the PtyChip mutex, so the chip thread never sees it half written.
        c.chip.withChip([&](lpcsim::LpcChip& chip) { std::copy(data.begin(), data.end(), chip.flash().begin()); });
        std::vector<uint8_t> back(2000);
        ASSERT_EQ(c.nxp.Read(0, 2000, back.data()), aErrNone) << "echo off: " << echoOff;
        EXPECT_EQ(back, data) << "echo off: " << echoOff;
    }
}

TEST(NxpChip, ReadGivesUpAfterThreeBadChecksums) {
    lpcsim::ChipConfig config;
    config.readBadSums = 3;
    Connected c(config);
    std::vector<uint8_t> back(100);
    // Three damaged blocks in a row end the read with aErrTimeout instead of returning data.
    EXPECT_EQ(c.nxp.Read(0, 100, back.data()), aErrTimeout);
}

// A chip that takes the time real flash takes: an older part's 450 ms erase, a
// slow copy. Each answer is awaited as long as that command's work needs.
TEST(NxpChip, ChipThatTakesItsTimeIsWaitedForCommandByCommand) {
    lpcsim::ChipConfig config;
    config.eraseMs = 450;
    config.prepareUs = 20'000;
    // Each delay stays under the host's bound for its command: erasing sectors 0–29 may take 8000
    // ms, a 4096-byte copy 660 ms, and a prepare 500 ms.
    config.copyUsPer256 = 5'000; // 80 ms for 4096 bytes
    Connected c(config, true, /*timed=*/true);
    NXPSerialClass& nxp = c.nxp;
    auto data = randomBytes(4096, 21);
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 29), aErrNone);
    ASSERT_EQ(nxp.Write(nxp.WRITE_ADDRESS, 4096, data.data()), aErrNone);
    // Sector 1 covers 0x1000–0x1FFF, the copy's target.
    ASSERT_EQ(nxp.Prepare(1, 1), aErrNone);
    ASSERT_EQ(nxp.CopyToFlash(0x1000, nxp.WRITE_ADDRESS, 4096), aErrNone);
    auto flash = c.chip.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x1000));
}

// With the echo off the host sends twenty data lines and a checksum without
// waiting; at 4800 baud they need 2.6 s on the wire, longer than the checksum
// answer's own bound. The wait for the answer starts when they have left.
TEST(NxpChip, RamWriteAtALowRateWaitsForItsLinesToLeaveTheWire) {
    // At 4800 the chip takes 2083 µs per character. Twenty 45-byte lines are 20 × (1 + 60 + 2) =
    // 1260 characters, or about 2.6 s.
    Connected c({}, true, /*timed=*/true, 4800);
    auto data = randomBytes(900, 22);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.nxp.Write(c.nxp.WRITE_ADDRESS, 900, data.data()), aErrNone);
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// An answer cut short, a lost one, or a line that streams noise after the
// handshake: the command fails, and within seconds, never as a success.
TEST(NxpChip, MissingHalfOrNoisyAnswersFailInBoundedTime) {
    struct Case {
        const char* name;
        const char* command;
        // A pointer to the ChipConfig counter that the case sets to 1, so one loop covers each
        // fault kind.
        unsigned lpcsim::ChipConfig::*fault;
        bool echoOff;
        bool nextFails; // the noise goes on: the next command, echo and all, fails too
    } cases[] = {
        {"half copy answer", "C", &lpcsim::ChipConfig::halfReplyAt, true, false},
        {"lost copy answer", "C", &lpcsim::ChipConfig::dropReplyAt, true, false},
        {"noise instead of the copy answer", "C", &lpcsim::ChipConfig::babbleAt, true, true},
        {"noise instead of answer and echo", "C", &lpcsim::ChipConfig::babbleAt, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        lpcsim::ChipConfig config;
        // Only the copy command ("C") is faulted; the unlock, RAM write and prepare before it must
        // succeed.
        config.faultCommand = k.command;
        config.*k.fault = 1;
        Connected c(config, k.echoOff);
        NXPSerialClass& nxp = c.nxp;
        auto data = randomBytes(256, 23);
        ASSERT_EQ(nxp.Unlock(), aErrNone);
        ASSERT_EQ(nxp.Write(nxp.WRITE_ADDRESS, 256, data.data()), aErrNone);
        ASSERT_EQ(nxp.Prepare(0, 0), aErrNone);
        // The time limit covers the failed copy and, in the noise cases, the following prepare.
        auto start = std::chrono::steady_clock::now();
        EXPECT_NE(nxp.CopyToFlash(0, nxp.WRITE_ADDRESS, 256), aErrNone);
        if (k.nextFails) {
            EXPECT_NE(nxp.Prepare(0, 0), aErrNone);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// The identifier becomes the fingerprint that picks the firmware: half of it, or
// noise after the handshake, must fail rather than give made-up words.
TEST(NxpChip, IdentificationFromAHalfOrNoisyAnswerFails) {
    // Uses a fresh chip with echo left on, and faults only the "N" command that reads the
    // identifier.
    for (auto fault : {&lpcsim::ChipConfig::halfReplyAt, &lpcsim::ChipConfig::babbleAt}) {
        lpcsim::ChipConfig config;
        config.faultCommand = "N";
        config.*fault = 1;
        PtyChip chip(config);
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(chip.path().c_str(), 115200), aErrNone);
        ASSERT_EQ(nxp.Sync(), aErrNone);
        auto start = std::chrono::steady_clock::now();
        EXPECT_NE(nxp.GetDeviceID(), aErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}
