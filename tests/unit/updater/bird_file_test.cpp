// BirdFile against fixtures made by the authoring library: header test, loading,
// scan mismatches, descriptor queries and the three in-memory patches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/unit/updater/bird_test_support.h"
#include "updater/BirdFile.h"

using namespace birdwriter;
using ::testing::HasSubstr;

namespace {

// Builds a byte vector from ints, each cut to its low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

// Fills n bytes with start, start+1 and so on, wrapping past 255.
std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
    return v;
}

// A small well-formed file with three blocks in this order. The descriptor has build 1234, version
// 1.4.2, serial 0x0A1B2C3D and model HUB. It is followed by a 40-byte loader image at 0x20000000
// and a 100-byte firmware image at 0x1000.
BirdSpec plainSpec() {
    BirdSpec spec;
    spec.blocks.push_back(descriptorBlock(1234, "1.4.2", 0x0A1B2C3D, "HUB"));
    spec.blocks.push_back(loaderBlock(0x20000000, counting(40)));
    spec.blocks.push_back(firmwareBlock(0x1000, counting(100)));
    return spec;
}

// Reads four bytes, least significant first.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// VerifyFile looks only at the six-byte header. It wants the lower-case signature and, by the
// cases, two version bytes that are both non-zero. A bare header therefore passes here, even
// though loading it throws below.
TEST(BirdVerify, HeaderChecks) {
    ScratchDir dir;
    std::vector<uint8_t> good = make_bird(plainSpec());
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool expected;
    } cases[] = {
        {"good", good, true},
        {"upper-case signature",
         [&] {
             auto f = good;
             f[0] = 'B';
             return f;
         }(),
         false},
        {"version 01 00",
         [&] {
             auto f = good;
             f[5] = 0;
             return f;
         }(),
         false},
        {"version 00 01",
         [&] {
             auto f = good;
             f[4] = 0;
             return f;
         }(),
         false},
        {"version 07 09 is accepted",
         [&] {
             auto f = good;
             f[4] = 7;
             f[5] = 9;
             return f;
         }(),
         true},
        {"five bytes", bytes({'b', 'i', 'r', 'd', 1}), false},
        {"header only", bytes({'b', 'i', 'r', 'd', 1, 1}), true},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        std::string p = dir.write("f.bird", c.file);
        EXPECT_EQ(BirdFile::VerifyFile(p), c.expected) << c.name;
    }
    // A missing file is refused, and the logged error names the path.
    LogCapture log(Log::DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile(dir.file("missing.bird")));
    EXPECT_THAT(log.text(), HasSubstr("BIRDFILE: Error - cannot open bird file: '" + dir.file("missing.bird") + "'\n"));
}

TEST(BirdLoad, LoadsBlocksInFileOrder) {
    ScratchDir dir;
    BirdSpec spec = plainSpec();
    // Flags pass through unchanged; block 1 is the loader.
    spec.blocks[1].flags = 5;
    spec.blocks.push_back(Block{17, 2, bytes({9, 9})}); // an unknown type stays in the list
    std::string p = dir.write("a.bird", make_bird(spec));

    BirdFile f(p);
    EXPECT_EQ(f.path, p);
    EXPECT_EQ(f.signature, 0x62697264u);
    EXPECT_EQ(f.version, 0x0101);
    ASSERT_EQ(f.blocks.size(), 4u);
    EXPECT_EQ(f.blockCount, 4u);
    EXPECT_EQ(f.blocks[1].type, BLOCK_LOADER);
    EXPECT_EQ(f.blocks[1].flags, 5);
    // A loaded block's length counts its four address bytes plus the image, so a 40-byte loader
    // image gives 44, and the image starts at data+4.
    EXPECT_EQ(f.blocks[1].length, 44u);
    EXPECT_EQ(f.blocks[1].address, 0x20000000u);
    EXPECT_EQ(f.blocks[2].address, 0x1000u);
    EXPECT_EQ(std::memcmp(f.blocks[2].data + 4, counting(100).data(), 100), 0);
    EXPECT_EQ(f.blocks[3].type, 17);
    // The unknown type 17 is kept in file order but, holding only two data bytes, reports address
    // 0.
    EXPECT_EQ(f.blocks[3].address, 0u);
    EXPECT_EQ(f.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
    EXPECT_TRUE(f.FindBlocks(BLOCK_LOADER_START).empty());
    // With no serial-offsets block, the flag stays false.
    EXPECT_FALSE(f.hasSerialOffsets);

    uint32_t sum = 0;
    std::vector<uint8_t> payload = make_payload(spec);
    // The checksum is the plain byte sum of the payload without its last four bytes, where the
    // stored checksum sits.
    for (size_t i = 0; i + 4 < payload.size(); ++i) sum += payload[i];
    EXPECT_EQ(f.checksum, sum);

    // Moving keeps the blocks pointing at the payload that moved with them.
    BirdFile moved;
    // Blocks hold pointers into the payload, so after the move they must still point inside the
    // moved object's payload, which the bounds below check.
    moved = std::move(f);
    ASSERT_EQ(moved.blocks.size(), 4u);
    EXPECT_GE(moved.blocks[2].data, moved.GetPayload());
    EXPECT_LE(moved.blocks[2].data + moved.blocks[2].length, moved.GetPayload() + moved.GetPayloadLength());
    EXPECT_EQ(moved.GetBuild(), 1234u);
}

TEST(BirdLoad, ScanMismatchesAreLoggedNotFatal) {
    ScratchDir dir;
    struct Case {
        const char* name;
        BirdSpec spec;
        size_t blocksKept;
        const char* logged;
    };
    // Each spec breaks one total the loader cross-checks: a block count of 2 for three blocks, or
    // a checksum of three bytes, so the scan comes up one byte short.
    BirdSpec countHigh = plainSpec();
    countHigh.blockCount = 2;
    BirdSpec shortSum = plainSpec();
    shortSum.checksumBytes = 3;
    BirdSpec overlong = plainSpec();
    overlong.blocks.push_back(firmwareBlock(0, counting(16)));
    Case cases[] = {
        {"three blocks, count 2", countHigh, 3, "Block parsing mismatch in number of blocks. (3 != 2)\n"},
        {"three bytes left for the checksum", shortSum, 3,
         "Block parsing mismatch in data size. (-1 bytes remaining)\n"},
    };
    for (const Case& c : cases) {
        LogCapture log(Log::DEBUG_BirdFile);
        BirdFile f(dir.write("m.bird", make_bird(c.spec)));
        // The mismatch is logged, but all three blocks are kept and the descriptor still answers.
        EXPECT_EQ(f.blocks.size(), c.blocksKept) << c.name;
        EXPECT_THAT(log.text(), HasSubstr(c.logged)) << c.name;
        EXPECT_EQ(f.GetBuild(), 1234u) << c.name;
    }

    // A block whose stated length runs past the payload is dropped; the file still loads.
    std::vector<uint8_t> payload = make_payload(overlong);
    // The payload ends with the 4-byte checksum, preceded by the last block's 20 bytes (a 16-byte
    // image plus 4 address bytes). The four bytes before those are its length field, whose first
    // byte is set to 0x7F.
    size_t lastLength = payload.size() - 4 - 20 - 4; // the last block's length field
    payload[lastLength] = 0x7F;
    LogCapture log(Log::DEBUG_BirdFile);
    // The oversized block is dropped, leaving three of the four counted blocks, and both the size
    // and the count mismatch are logged.
    BirdFile f(dir.write("o.bird", wrap_payload(payload)));
    EXPECT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("Block parsing mismatch in data size. ("));
    EXPECT_THAT(log.text(), HasSubstr("Block parsing mismatch in number of blocks. (3 != 4)"));
}

TEST(BirdLoad, FailuresThrowTheLoadError) {
    ScratchDir dir;
    std::vector<uint8_t> good = make_bird(plainSpec());
    // Dropping the last five bytes cuts the compressed stream short. Flipping byte 10 corrupts it
    // just past the six-byte header.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
    std::vector<uint8_t> corrupt = good;
    corrupt[10] ^= 0xFF;
    std::vector<uint8_t> tiny = bytes({'b', 'i', 'r'});
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"empty", {}},
        {"three bytes", tiny},
        {"header only", bytes({'b', 'i', 'r', 'd', 1, 1})},
        {"truncated stream", truncated},
        {"corrupt stream", corrupt},
    };
    // Every case throws runtime_error with the same message, including the bare header that
    // VerifyFile accepted.
    for (const Case& c : cases) {
        std::string p = dir.write("bad.bird", c.file);
        try {
            BirdFile f(p);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data") << c.name;
        }
    }
    LogCapture log(Log::DEBUG_BirdFile);
    // A missing file throws too, but logs a different message that names the path.
    EXPECT_THROW(BirdFile(dir.file("none.bird")), std::runtime_error);
    EXPECT_THAT(log.text(), HasSubstr("BIRDFILE: BIRD file not found [" + dir.file("none.bird") + "]\n"));
}

TEST(BirdLoad, InflatesFarBeyondEightToOne) {
    // 16 MiB of erased flash compresses to a few KiB; such firmware is legitimate.
    ScratchDir dir;
    BirdSpec spec;
    spec.blocks.push_back(firmwareBlock(0, std::vector<uint8_t>(16u << 20, 0xFF)));
    std::vector<uint8_t> file = make_bird(spec);
    // The assertion makes sure the file really compresses beyond eight to one, so a successful
    // load shows that no inflation ratio limit rejects it.
    ASSERT_LT(file.size() * 8, size_t(16u << 20));
    BirdFile f(dir.write("ff.bird", file));
    ASSERT_EQ(f.blocks.size(), 1u);
    // 16 MiB of image plus the four address bytes.
    EXPECT_EQ(f.blocks[0].length, (16u << 20) + 4);
    EXPECT_EQ(f.blocks[0].data[4 + (16u << 20) - 1], 0xFF);
}

// A file is inflated as it is read, a slice at a time: a file of several slices
// loads exactly as its bytes do in memory, and one cut short anywhere (inside the
// first slice, on a slice boundary, in the last) is refused.
TEST(BirdLoad, LargeFilesLoadAsTheirBytesDo) {
    ScratchDir dir;
    std::vector<uint8_t> noise(3u << 20);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        // The top byte of a linear congruential generator gives bytes that do not compress, so the
        // file stays above 3 MiB and spans several slices.
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 24);
    }
    BirdSpec spec;
    spec.blocks.push_back(descriptorBlock(1234, "1.4.2", 0x0A1B2C3D, "HUB"));
    spec.blocks.push_back(firmwareBlock(0x1000, noise));
    const std::vector<uint8_t> file = make_bird(spec);
    ASSERT_GT(file.size(), 3u << 20) << "noise must not compress";

    BirdFile fromDisk(dir.write("big.bird", file));
    BirdFile inMemory;
    // LoadData parses the same bytes from memory; both routes must give the same payload, block
    // count, build and transfer verdict.
    ASSERT_TRUE(inMemory.LoadData(file.data(), file.size()));
    ASSERT_EQ(fromDisk.GetPayloadLength(), inMemory.GetPayloadLength());
    EXPECT_EQ(std::memcmp(fromDisk.GetPayload(), inMemory.GetPayload(), inMemory.GetPayloadLength()), 0);
    EXPECT_EQ(fromDisk.GetBlockCount(), 2u);
    EXPECT_EQ(fromDisk.GetBuild(), 1234u);
    EXPECT_EQ(fromDisk.TransferProblem(), inMemory.TransferProblem());

    // The cuts fall inside the first slice (100 bytes), exactly on a slice boundary (the 6-byte
    // header plus 1 MiB) and one byte short of the end.
    for (size_t keep : {size_t(100), size_t(6 + (1u << 20)), file.size() - 1}) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + long(keep));
        BirdFile f;
        f.path = dir.write("cut.bird", cut);
        // Load reports failure by returning false and leaves no payload, where the constructor
        // would throw.
        EXPECT_FALSE(f.Load()) << keep;
        EXPECT_EQ(f.GetPayload(), nullptr) << keep;
    }
}

// descriptorBlockText sets the raw text fields. The cases read the build from the leading decimal
// digits, the version up to the first space, and the serial as hex in either letter case.
TEST(BirdDescriptor, Queries) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        uint32_t build;
        const char* version;
        uint32_t serial;
    } cases[] = {
        {"padded fields", {descriptorBlockText("1234", "1.4.2", "0A1B2C3D", "HUB")}, 1234, "1.4.2", 0x0A1B2C3D},
        {"lower-case hex, digits stop at a letter",
         {descriptorBlockText("77x9", "2.0 beta", "ab12cd34", "HUB")},
         77,
         "2.0",
         0xAB12CD34},
        {"no descriptor", {firmwareBlock(0, counting(8))}, 0, "", 0},
        {"only the first descriptor counts",
         {descriptorBlockText("5", "a", "1", "X"), descriptorBlockText("6", "b", "2", "Y")},
         5,
         "a",
         1},
        {"short descriptor reads as padding", {Block{BLOCK_DESCRIPTOR, 0, bytes({'4', '2'})}}, 42, "", 0},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        BirdSpec spec;
        spec.blocks = c.blocks;
        BirdFile f(dir.write("d.bird", make_bird(spec)));
        EXPECT_EQ(f.GetBuild(), c.build) << c.name;
        EXPECT_EQ(f.GetVersion(), c.version) << c.name;
        EXPECT_EQ(f.GetSerialNumber(), c.serial) << c.name;
        // ValidateSerialNumber is an exact comparison, so even the 0 reported without a descriptor
        // validates, while serial+1 never does.
        EXPECT_TRUE(f.ValidateSerialNumber(c.serial)) << c.name;
        EXPECT_FALSE(f.ValidateSerialNumber(c.serial + 1)) << c.name;
    }
}

// By the cases, a name passes when it is a case-sensitive prefix of the field. A field of HUB2
// accepts HUB, and the empty name passes against HUB, while a field of HUB rejects HUB2 and hub.
TEST(BirdDescriptor, ValidateModel) {
    struct Case {
        const char* field;
        const char* name;
        bool expected;
    } cases[] = {
        {"HUB", "HUB", true}, {"HUB", "HUB2", false}, {"HUB2", "HUB", true},
        {"HUB", "", true},    {"HUB", "hub", false},  {"SENSOR-16CHANNEL", "SENSOR-16CHANNEL", true},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        BirdSpec spec;
        spec.blocks.push_back(descriptorBlockText("1", "1", "1", c.field));
        BirdFile f(dir.write("m.bird", make_bird(spec)));
        LogCapture log(Log::DEBUG_BirdFile);
        EXPECT_EQ(f.ValidateModel(c.name), c.expected) << c.field << " vs " << c.name;
        if (c.expected) {
            // A match is logged with both strings.
            EXPECT_THAT(log.text(),
                        HasSubstr(std::string("Model matches model number ([") + c.field + "] == [" + c.name + "])\n"));
        }
    }
    BirdSpec none;
    none.blocks.push_back(firmwareBlock(0, counting(4)));
    BirdFile f(dir.write("n.bird", make_bird(none)));
    // Without a descriptor there is no model to match, so even the empty name fails.
    EXPECT_FALSE(f.ValidateModel(""));
}

TEST(BirdPatch, ReplaceSerialNumber) {
    // The firmware and loader images are 64 bytes of 0xEE at A. The cases give the serial's
    // absolute address in S and the text field's in D.
    const uint32_t A = 0x10000;
    const size_t image = 64;
    struct Case {
        const char* name;
        bool offsetsBlock;
        uint32_t S, D;
        bool result;
        int serialAt; // image offset of the 32-bit serial, -1 when untouched
        int textAt;   // image offset of the first text character, -1 when untouched
    } cases[] = {
        {"serial at A+8", true, A + 8, 0, true, 8, -1},
        {"text field at A+16", true, 0, A + 16, true, -1, 16},
        {"both", true, A + 4, A + 32, true, 4, 32},
        {"serial outside the block still reports true", true, A + 0x1000, 0, true, -1, -1},
        {"serial below the block", true, A - 4, 0, true, -1, -1},
        {"serial in the last four bytes", true, A + image - 4, 0, true, int(image) - 4, -1},
        {"serial one byte past the end", true, A + image - 3, 0, true, -1, -1},
        {"text one byte past the end", true, 0, A + image - 15, false, -1, -1},
        {"serial address wraps", true, 0xFFFFFFFE, 0, true, -1, -1},
        {"text address wraps", true, 0, 0xFFFFFFF8, false, -1, -1},
        {"both zero", true, 0, 0, false, -1, -1},
        {"no offsets block", false, 0, 0, false, -1, -1},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        BirdSpec spec;
        if (c.offsetsBlock) spec.blocks.push_back(serialOffsetsBlock(c.S, c.D));
        spec.blocks.push_back(firmwareBlock(A, std::vector<uint8_t>(image, 0xEE)));
        spec.blocks.push_back(loaderBlock(A, std::vector<uint8_t>(image, 0xEE)));
        BirdFile f(dir.write("s.bird", make_bird(spec)));
        EXPECT_EQ(f.hasSerialOffsets, c.offsetsBlock) << c.name;
        // The serial lands as four little-endian bytes at S-A only when all four fit, so A+61 is
        // left alone. The eight hex digits go at D-A, one every other byte, spanning 16 bytes, so
        // a field at A+49 would end at 65, past the 64-byte image, and is refused. An unplaced
        // serial still returns true. An unplaced text field returns false, as do two zero
        // addresses or a missing offsets block.
        EXPECT_EQ(f.ReplaceSerialNumber(0x0A1B2C3D), c.result) << c.name;

        std::vector<uint8_t> expected(image, 0xEE);
        if (c.serialAt >= 0) {
            const uint8_t le[4] = {0x3D, 0x2C, 0x1B, 0x0A};
            std::memcpy(&expected[c.serialAt], le, 4);
        }
        if (c.textAt >= 0)
            for (int i = 0; i < 8; ++i) expected[c.textAt + 2 * i] = uint8_t("0A1B2C3D"[i]);
        // Patching leaves the firmware block's address unchanged.
        const BirdBlock fw = f.FindBlocks(BLOCK_FIRMWARE)[0];
        EXPECT_EQ(std::vector<uint8_t>(fw.data + 4, fw.data + fw.length), expected) << c.name;
        EXPECT_EQ(fw.address, A) << c.name;
        const BirdBlock ld = f.FindBlocks(BLOCK_LOADER)[0];
        EXPECT_EQ(std::vector<uint8_t>(ld.data + 4, ld.data + ld.length), std::vector<uint8_t>(image, 0xEE))
            << c.name << ": loader blocks are never patched";
    }
}

TEST(BirdPatch, DecodeFirmwareBlocks) {
    ScratchDir dir;
    BirdSpec spec;
    spec.blocks.push_back(firmwareBlock(0x01020304, bytes({1, 2, 3})));
    spec.blocks.push_back(firmwareBlock(0, bytes({1, 2, 3})));
    spec.blocks.push_back(loaderBlock(0, bytes({1, 2, 3})));
    BirdFile f(dir.write("k.bird", make_bird(spec)));
    // With a zero key, each output byte is its input XORed with the previous output, so 1, 2, 3
    // become 1, 1^2 = 3 and 3^3 = 0.
    EXPECT_TRUE(f.DecodeFirmwareBlocks(0, 0, 0, 0));
    for (int i = 0; i < 2; ++i) {
        const BirdBlock& b = f.blocks[i];
        EXPECT_EQ(std::vector<uint8_t>(b.data + 4, b.data + 7), bytes({1, 3, 0})) << "block " << i;
    }
    // The four address bytes before the image stay as they are, and the loader block is not
    // decoded.
    EXPECT_EQ(std::vector<uint8_t>(f.blocks[0].data, f.blocks[0].data + 4), bytes({1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(f.blocks[2].data + 4, f.blocks[2].data + 7), bytes({1, 2, 3}));

    // Key bytes run most significant first through the four words, wrapping after 16.
    BirdSpec zeros;
    zeros.blocks.push_back(firmwareBlock(0, std::vector<uint8_t>(18, 0)));
    BirdFile g(dir.write("z.bird", make_bird(zeros)));
    const uint32_t key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    g.DecodeFirmwareBlocks(key);
    std::vector<uint8_t> expected;
    uint8_t r = 0;
    // With zero input, each output is the key byte XORed with the previous output. The key bytes
    // run 1 to 16 from key[0]'s top byte, so output 16 uses key byte 1 again.
    for (int i = 0; i < 18; ++i) expected.push_back(r = uint8_t((i % 16 + 1) ^ r));
    EXPECT_EQ(std::vector<uint8_t>(g.blocks[0].data + 4, g.blocks[0].data + 22), expected);
}

TEST(BirdPatch, ReplaceVectorChecksum) {
    std::vector<uint8_t> table(40, 0);
    // Words 0 to 3 are 4 and words 4 to 6 are 0, so the first seven words sum to 16. Word 7 holds
    // 0x55 before the patch.
    for (int i = 0; i < 7; ++i) table[4 * i] = i < 4 ? 4 : 0; // entries 0-6 sum to 16
    table[28] = 0x55;
    ScratchDir dir;
    BirdSpec spec;
    spec.blocks.push_back(firmwareBlock(0, table));
    spec.blocks.push_back(firmwareBlock(0x2000, table));
    spec.blocks.push_back(firmwareBlock(0, bytes({1, 2, 3, 4}))); // too short for a table: untouched
    BirdFile f(dir.write("v.bird", make_bird(spec)));
    LogCapture log(Log::DEBUG_BirdFile);
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    // Word 7 becomes 0xFFFFFFF0, so the eight words sum to zero modulo 2 to the 32nd. Only the
    // block at address 0 is patched; the block at 0x2000 keeps 0x55.
    EXPECT_EQ(le32(f.blocks[0].data + 4 + 28), 0xFFFFFFF0u);
    EXPECT_EQ(le32(f.blocks[1].data + 4 + 28), 0x55u);
    EXPECT_EQ(std::vector<uint8_t>(f.blocks[2].data + 4, f.blocks[2].data + 8), bytes({1, 2, 3, 4}));
    EXPECT_THAT(log.text(), HasSubstr("BIRDFILE: updating vector checksum from 00000055 ==> FFFFFFF0\n"));
}

TEST(BirdDump, HexAndTextLines) {
    ScratchDir dir;
    BirdSpec spec;
    std::vector<uint8_t> image(52, 'a');
    image[0] = 0x01;
    spec.blocks.push_back(firmwareBlock(0x41424344, image));
    std::string p = dir.write("h.bird", make_bird(spec));
    BirdFile f(p);
    ::testing::internal::CaptureStdout();
    f.DumpBlocks(BLOCK_FIRMWARE);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The dump starts with the four address bytes. Here the first line holds 50 bytes, and its
    // text column shows 0x01 as a space. The second line starts at 000050 with the last six bytes.
    std::string expected = "BIRDFILE: BLOCK DUMP [" + p + "]\n \r\n000000: 41 42 43 44 01 ";
    for (int i = 0; i < 45; ++i) expected += "61 ";
    expected += " ABCD " + std::string(45, 'a') + "\r\n000050: 61 61 61 61 61 61  aaaaaa\n\n";
    EXPECT_EQ(out, expected);
}

// A file the update would start the loader for and then leave the module without (or
// with the wrong) firmware is named before anything is sent.
TEST(BirdTransfer, FilesThatCannotBeSentAreNamed) {
    ScratchDir dir;
    BirdSpec countHigh = plainSpec();
    // Unlike the scan test, the count here is one too high: four stated for three blocks.
    countHigh.blockCount = 4;
    BirdSpec shortSum = plainSpec();
    shortSum.checksumBytes = 3;
    BirdSpec noFirmware = plainSpec();
    noFirmware.blocks.pop_back();
    BirdSpec onlyAnAddress = plainSpec();
    // A firmware block with an empty image holds only its four address bytes.
    onlyAnAddress.blocks.back() = firmwareBlock(0x1000, {});
    BirdSpec stubLoader = plainSpec();
    // Two bytes cannot hold the four-byte load address.
    stubLoader.blocks[1].data = bytes({0x20, 0x00});
    BirdSpec generic = plainSpec();
    generic.blocks.push_back(serialOffsetsBlock(0x1010, 0));
    generic.blocks.push_back(Block{3, 0, bytes({1, 2, 3})}); // unknown types are kept and ignored
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string problem;
    };
    // The last block states more bytes than the payload holds.
    std::vector<uint8_t> pastTheEnd = make_payload(plainSpec());
    // The last block's 104 bytes (a 100-byte image plus 4 address bytes) sit just before the
    // 4-byte checksum. Adding 8 to the length byte before them makes the block claim 112 bytes,
    // past the 108 that remain.
    pastTheEnd[pastTheEnd.size() - 4 - 104 - 1] += 8; // low byte of its length
    const std::vector<Case> cases = {
        {"well formed", make_bird(plainSpec()), ""},
        {"generic image with an unknown block", make_bird(generic), ""},
        {"block count too high", make_bird(countHigh), "its blocks do not match its contents"},
        {"checksum cut short", make_bird(shortSum), "its blocks do not match its contents"},
        {"firmware runs past the payload", wrap_payload(pastTheEnd), "its blocks do not match its contents"},
        {"no firmware block", make_bird(noFirmware), "it holds no firmware"},
        {"firmware block of its address alone", make_bird(onlyAnAddress), "it holds no firmware"},
        {"loader block shorter than its address", make_bird(stubLoader),
         "a loader or firmware block is too short to hold its load address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile f(dir.write("t.bird", c.file));
        EXPECT_EQ(f.TransferProblem(), c.problem);
        BirdFile moved;
        // The verdict survives move assignment.
        moved = std::move(f);
        EXPECT_EQ(moved.TransferProblem(), c.problem);
    }
}
