// birdtool from the command line: a file it creates loads in BirdFile as described,
// `info` shows it, and bad arguments are refused with a message and exit status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "tests/unit/updater/bird_test_support.h"
#include "updater/BirdFile.h"

using ::testing::HasSubstr;

namespace {

// Every test in BirdTool runs this executable; SetUp skips the test when the path is not
// executable, so an unbuilt tool shows up as skipped tests, not failures.
const std::string kTool = std::string(TEST_BINARY_DIR) + "/tools/birdtool/birdtool";

// status is the tool's exit code, or -1 when popen fails or the tool did not exit normally, so
// such a run matches neither 0 nor 2.
struct ToolRun {
    int status;
    std::string output; // stdout and stderr together
};

// Runs the tool through the shell, so args is split on spaces as on a command line; "2>&1" sends
// error messages into the same pipe, so the checks on messages see them in output. Reading stops
// at end of file, and pclose then waits for the tool to exit.
ToolRun runTool(const std::string& args) {
    std::string cmd = kTool + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ToolRun r{-1, {}};
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int st = pclose(p);
    // A run ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

class BirdTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "birdtool not built";
        // The loader is 40 bytes of 0x11; fw.bin holds the bytes 0 to 99 with byte i equal to i,
        // so the tests can predict what sits at any offset of the image.
        birdwriter::write_file(dir.file("ld.bin"), std::vector<uint8_t>(40, 0x11));
        std::vector<uint8_t> fw(100);
        for (size_t i = 0; i < fw.size(); ++i) fw[i] = uint8_t(i);
        birdwriter::write_file(dir.file("fw.bin"), fw);
    }
    ScratchDir dir;
};

TEST_F(BirdTool, CreateThenLoadAndInfo) {
    std::string out = dir.file("a.bird");
    // The serial offsets lie inside the firmware loaded at 0x1000, so 0x1008 and 0x1020 are
    // offsets 8 and 0x20 of the image; the checks after ReplaceSerialNumber read exactly those
    // offsets.
    ToolRun c =
        runTool("create -o " + out + " --build 1234 --version 1.4.2 --serial 0a1b2c3d --model HUB" +
                " --loader 0x20000000:" + dir.file("ld.bin") + " --flags 3 --firmware 0x1000:" + dir.file("fw.bin") +
                " --serial-offsets 0x1008:0x1020 --loader-start 0x20000400");
    ASSERT_EQ(c.status, 0) << c.output;

    ASSERT_TRUE(BirdFile::VerifyFile(out));
    BirdFile f(out);
    EXPECT_EQ(f.GetBuild(), 1234u);
    EXPECT_EQ(f.GetVersion(), "1.4.2");
    EXPECT_EQ(f.GetSerialNumber(), 0x0A1B2C3Du);
    EXPECT_TRUE(f.ValidateModel("HUB"));
    EXPECT_TRUE(f.hasSerialOffsets);
    ASSERT_EQ(f.FindBlocks(BLOCK_LOADER).size(), 1u);
    EXPECT_EQ(f.FindBlocks(BLOCK_LOADER)[0].flags, 3);
    EXPECT_EQ(f.FindBlocks(BLOCK_LOADER)[0].address, 0x20000000u);
    ASSERT_EQ(f.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
    // A block's length counts its 4-byte load address as well: 4 + 100 image bytes is 104, and the
    // loader's 4 + 40 is the 44 that info prints below.
    EXPECT_EQ(f.FindBlocks(BLOCK_FIRMWARE)[0].length, 104u);
    ASSERT_EQ(f.FindBlocks(BLOCK_LOADER_START).size(), 1u);
    // 0xCAFEF00D must land at image offset 8 least significant byte first (0x0D at 8, 0xCA at 11),
    // and as text at 0x20, where its first two characters are checked two bytes apart.
    EXPECT_TRUE(f.ReplaceSerialNumber(0xCAFEF00D));
    // data + 4 skips the load address that starts the block, so image[0] is the first firmware
    // byte.
    const uint8_t* image = f.FindBlocks(BLOCK_FIRMWARE)[0].data + 4;
    EXPECT_EQ(image[8], 0x0D);
    EXPECT_EQ(image[11], 0xCA);
    EXPECT_EQ(image[0x20], 'C');
    EXPECT_EQ(image[0x22], 'A');

    ToolRun i = runTool("info " + out);
    EXPECT_EQ(i.status, 0) << i.output;
    EXPECT_THAT(i.output, HasSubstr("header: signature \"bird\" version 01 01\n"));
    EXPECT_THAT(i.output, HasSubstr("5 blocks stated, 5 found"));
    // Each descriptor field is printed in brackets and padded with spaces to 16 characters.
    EXPECT_THAT(i.output, HasSubstr("descriptor: build [1234            ] version [1.4.2           ] serial "
                                    "[0A1B2C3D        ] model [HUB             ]\n"));
    EXPECT_THAT(i.output, HasSubstr("type 0 (loader) flags 3 length 44 address 0x20000000\n"));
    EXPECT_THAT(i.output, HasSubstr("type 1 (firmware) flags 0 length 104 address 0x00001000\n"));
}

// An LPC recovery image comes back as the plain firmware only when the updater decodes
// it with the fingerprint it was made for; the block at 0 gets the vector checksum the
// boot ROM wants, and no other block is touched.
TEST_F(BirdTool, LpcRecoveryImageDecodesWithItsFingerprint) {
    const std::string out = dir.file("lpc.bird");
    // The same 100-byte image goes in twice: at address 0, the block that gets the vector
    // checksum, and at 0x1000, which must come back unchanged.
    ToolRun c =
        runTool("create -o " + out + " --build 7 --serial 0A0B0C0D --firmware 0:" + dir.file("fw.bin") +
                " --firmware 0x1000:" + dir.file("fw.bin") + " --lpc-fingerprint 0x0400A001,55aa55aa,FFFFFFFF,7");
    ASSERT_EQ(c.status, 0) << c.output;
    // The image is the bytes 0 to 99: entry 7 (1F1E1D1C) becomes the negated sum of entries 0-6.
    uint32_t sum = 0;
    // Entry e is the little-endian word of bytes 4e to 4e+3; since byte i is i, entry 0 is
    // 03020100 and entry 7 is 1F1E1D1C. Setting entry 7 to 0 minus the sum of entries 0 to 6 makes
    // all eight entries add up to zero modulo 2^32.
    for (int e = 0; e < 7; ++e)
        sum += uint32_t(4 * e) | uint32_t(4 * e + 1) << 8 | uint32_t(4 * e + 2) << 16 | uint32_t(4 * e + 3) << 24;
    const uint32_t entry7 = 0u - sum;
    char expected[96];
    std::snprintf(expected, sizeof expected, "vector checksum (entry 7) of the block at 0 set from 1F1E1D1C to %08X",
                  entry7);
    EXPECT_THAT(c.output, HasSubstr(expected));

    std::vector<uint8_t> plain(100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    std::vector<uint8_t> bootable = plain;
    // The bootable image differs from the plain one only in bytes 28 to 31, entry 7, stored least
    // significant byte first.
    for (int b = 0; b < 4; ++b) bootable[28 + b] = uint8_t(entry7 >> (8 * b));

    struct Case {
        uint32_t words[4];
        bool matches;
    } cases[] = {{{0x0400A001, 0x55AA55AA, 0xFFFFFFFF, 7}, true}, {{0x0400A001, 0x55AA55AA, 0xFFFFFFFF, 8}, false}};
    for (const Case& k : cases) {
        BirdFile f(out);
        // A file made with a fingerprint has no serial offsets, since the tool refuses the two
        // options together.
        EXPECT_FALSE(f.hasSerialOffsets);
        ASSERT_TRUE(f.DecodeFirmwareBlocks(k.words));
        const auto blocks = f.FindBlocks(BLOCK_FIRMWARE);
        ASSERT_EQ(blocks.size(), 2u);
        ASSERT_EQ(blocks[0].length, 104u);
        EXPECT_EQ(blocks[0].address, 0u) << "the load address is not encoded";
        EXPECT_EQ(blocks[1].address, 0x1000u);
        const std::vector<uint8_t> first(blocks[0].data + 4, blocks[0].data + 104);
        const std::vector<uint8_t> second(blocks[1].data + 4, blocks[1].data + 104);
        // Both blocks must come out as expected with the matching fingerprint, and neither with
        // the other one.
        EXPECT_EQ(first == bootable, k.matches) << k.words[3];
        EXPECT_EQ(second == plain, k.matches) << k.words[3];
    }
}

TEST_F(BirdTool, RefusesBadArguments) {
    const std::string fw = dir.file("fw.bin");
    const std::string out = " -o " + dir.file("x.bird");
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {"", "missing command"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"create --firmware 0:" + fw, "create needs -o OUT"},
        {"create" + out + " --firmware 0x10" + fw, "--firmware expects NUMBER:FILE"},
        {"create" + out + " --firmware zz:" + fw, "--firmware expects NUMBER:FILE"},
        {"create" + out + " --firmware 0:" + dir.file("missing.bin"), "cannot read"},
        {"create" + out + " --flags 1", "--flags must follow"},
        {"create" + out + " --firmware 0:" + fw + " --flags 8", "--flags must be 0 to 7"},
        {"create" + out + " --serial XYZ", "--serial must be a hexadecimal number"},
        {"create" + out + " --serial 1FFFFFFFF", "--serial must be a hexadecimal number"},
        {"create" + out + " --build -1", "--build must be a decimal number"},
        {"create" + out + " --model SEVENTEEN-LETTERS", "--model is longer than 16 characters"},
        {"create" + out + " --raw 32:" + fw, "block type must be 0 to 31"},
        {"create" + out + " --bogus 1", "unknown option --bogus"},
        {"create" + out + " --model", "needs a value"},
        {"create" + out + " --firmware 0:" + fw + " --lpc-fingerprint 1,2,3", "expects four hexadecimal words"},
        {"create" + out + " --firmware 0:" + fw + " --lpc-fingerprint 1,2,3,4,", "expects four hexadecimal words"},
        {"create" + out + " --firmware 0:" + fw + " --lpc-fingerprint 1,2,3,123456789",
         "expects four hexadecimal words"},
        {"create" + out + " --firmware 0:" + fw + " --serial-offsets 8:16 --lpc-fingerprint 1,2,3,4",
         "exclude each other"},
        {"create" + out + " --loader 0:" + fw + " --lpc-fingerprint 1,2,3,4", "needs the firmware to encode"},
        {"info", "info takes exactly one FILE"},
        {"info " + dir.file("missing.bird"), "cannot read"},
        {"info " + fw, "payload does not inflate"},
    };
    for (const Case& c : cases) {
        ToolRun r = runTool(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.message)) << c.args;
    }
    // Every create case names the same output x.bird, so its absence shows that none of the
    // refused creates left a file behind.
    EXPECT_NE(access(dir.file("x.bird").c_str(), F_OK), 0) << "a refused create writes nothing";
}
