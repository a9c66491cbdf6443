// The pure parts of the ISP host: rate choice, timing, return codes, copy sizes,
// the sector table and the UU codec (checked against the simulator's own codec).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recovery/NXPSerial.h"
#include "sim/lpc/uucodec.h"

// A request above the largest rate falls back to index 2, the same index 9600 selects.
TEST(NxpHelpers, RateSelectionTakesTheFirstSupportedRateAtOrAbove) {
    struct Case {
        unsigned request, index;
    } cases[] = {{100000, 6}, {9600, 2}, {1000000, 2}, {1, 0}, {2400, 0}, {57600, 5}, {230400, 7}, {230401, 2}};
    for (auto c : cases) {
        EXPECT_EQ(NXPSerialClass::RateIndex(c.request), c.index) << c.request;
    }
    EXPECT_EQ(NXPSerialClass::SUPPORTED_RATES[6], 115200u);
}

// Nine bit times per character for the text plus its two line-end characters, rounded up: (14 + 2)
// × 9 / 115200 = 1.25 ms gives 2, and (0 + 2) × 9 / 2400 = 7.5 ms gives 8.
TEST(NxpHelpers, WaitTimeCountsNineBitTimesForTheTextAndItsLineEnd) {
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 9600), 6u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(0, 2400), 8u);
}

// The leading number is parsed with an automatic base, so "0x13" is 19. Codes beyond the known
// table, negative codes, and text without a number all give "Unknown error", so an empty reply
// never reads as success.
TEST(NxpHelpers, ErrorTextByReturnCode) {
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {
        {"0\r\n", "CMD_SUCCESS"},
        {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"19", "CODE_READ_PROTECTION_ENABLED"},
        {"0x13", "CODE_READ_PROTECTION_ENABLED"}, // automatic base
        {"20", "Unknown error"},
        {"42", "Unknown error"},
        {"-1", "Unknown error"},
        // No number at all (nothing arrived, or noise) is no success.
        {"", "Unknown error"},
        {"\r\n", "Unknown error"},
        {"###", "Unknown error"},
    };
    for (auto c : cases) EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
}

// With echo on, a five-character reply puts the code at 2, and replies of three characters or
// fewer at 0.
TEST(NxpHelpers, ErrorIndexWithEchoPointsAtTheCodeBeforeTheLineEnd) {
    NXPSerialClass nxp; // echo starts on, as the chip does
    EXPECT_EQ(nxp.GetErrorIndex(3), 0u);
    EXPECT_EQ(nxp.GetErrorIndex(5), 2u);
    EXPECT_EQ(nxp.GetErrorIndex(2), 0u);
}

// Counts round up to the next copy size among 256, 512, 1024 and 4096; 1808 becomes 4096. Counts
// above 4096 are returned unchanged, and CopyToFlash then refuses them.
TEST(NxpHelpers, CopyLengthRoundsUpToACopySize) {
    struct Case {
        unsigned count, length;
    } cases[] = {{1, 256}, {100, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (auto c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
}

// Sectors 0–15 are 4 KB each up to 0xFFFF, and 16–29 are 32 KB each up to 0x7FFFF. Every address
// from 0x80000 up maps to 30, the sector the chip refuses as invalid.
TEST(NxpHelpers, SectorFromAddressFollowsTheFlashLayout) {
    struct Case {
        uint32_t address;
        unsigned sector;
    } cases[] = {{0, 0},        {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto c : cases) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

// These are refused before any port is used: 0x1080 is not on a 256-byte boundary, and neither
// 2048 nor 5000 is a copy size.
TEST(NxpHelpers, CopyToFlashRefusesBadAddressesAndSizesWithoutAConnection) {
    NXPSerialClass nxp;
    EXPECT_EQ(nxp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 5000), aErrParam);
}

// The length character for three bytes is '#' (32 + 3), and zero-valued six-bit groups are written
// as '`', not as spaces.
TEST(NxpHelpers, UuEncodingOfThreeZeroBytes) {
    const uint8_t zeros[3] = {0, 0, 0};
    char line[8];
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    EXPECT_STREQ(line, "#````");
}

// Each encoded line must match the simulator's encoder exactly, and decoding must write exactly
// count bytes; the 0xEE filler marks any overrun.
TEST(NxpHelpers, UuCodecAgreesWithTheSimulatorsIndependentCodec) {
    std::mt19937 rng(3);
    for (size_t count : {1u, 2u, 4u, 44u, 45u}) {
        std::vector<uint8_t> data(count);
        for (auto& b : data) b = uint8_t(rng());
        char line[80];
        NXPSerialClass::uuencode(line, data.data(), count);
        EXPECT_EQ(std::string(line), lpcsim::uu_encode_line(data.data(), count)) << count;

        std::vector<uint8_t> back(64, 0xEE);
        std::string sent = line;
        sent += "\r\n";
        EXPECT_EQ(NXPSerialClass::uudecode(back.data(), back.size(), sent.c_str()), count);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_EQ(back[count], 0xEE) << "decoding stores exactly the announced bytes";
    }
    // Zero fields may also come as spaces.
    uint8_t out[3] = {1, 1, 1};
    EXPECT_EQ(NXPSerialClass::uudecode(out, 3, "#    "), 3u);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

// A 45-byte line does not fit in 44 bytes of room, so nothing is decoded. "M" announces 45 bytes,
// but four characters carry only three, and decoding stops there.
TEST(NxpHelpers, UuDecodeRefusesLinesLargerThanTheRoomAndStopsAtShortLines) {
    uint8_t data[45] = {};
    char line[80];
    NXPSerialClass::uuencode(line, data, 45);
    uint8_t room[44];
    EXPECT_EQ(NXPSerialClass::uudecode(room, sizeof room, line), 0u);
    uint8_t out[45];
    EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "M````\r\n"), 3u);
}

// The reply bounds grow with the work the chip was given: an erase with the sectors
// erased, a copy with the bytes programmed; everything else is short.
TEST(NxpHelpers, ReplyWaitFollowsTheWorkOfTheCommand) {
    // An erase allows 2000 ms plus 200 per sector, and a copy allows 500 ms plus 10 per 256 bytes,
    // so 4096 bytes give 660. Other commands and reversed or invalid sector ranges get 500.
    struct Case {
        const char* command;
        unsigned ms;
    } cases[] = {
        {"E 0 29\r\n", 2000 + 30 * 200},
        {"E 3 3\r\n", 2000 + 200},
        {"C 0 268439552 4096\r\n", 500 + 16 * 10},
        {"C 0 268439552 256\r\n", 510},
        {"P 0 29\r\n", 500},
        {"U 23130\r\n", 500},
        {"A 0\r\n", 500},
        {"E 29 0\r\n", 500},
        {"E 0 99\r\n", 500},
    };
    for (auto c : cases) EXPECT_EQ(NXPSerialClass::ReplyWaitMs(c.command), c.ms) << c.command;
    // Even the longest stays within seconds.
    EXPECT_LE(NXPSerialClass::ReplyWaitMs("E 0 29\r\n"), 10000u);
}
