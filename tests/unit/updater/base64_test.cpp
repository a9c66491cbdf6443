/*
 * Exercises the base64 codec: whole-buffer encode and decode against known vectors and every byte
 * value, strict refusal of malformed text, and an incremental Base64Decoder that is fed pieces
 * through Feed and settled by Finish. The two helpers wrap the whole-buffer calls and release
 * their results with free. The incremental tests hold every split of a text to the whole-text
 * result and check that each Feed stays within the room MaxOutput asks for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "updater/base64.h"

namespace {

// The codec's buffers are released with std::free, so unique_ptr needs this deleter rather than
// delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::string encode(const std::string& in) {
    size_t n = 0;
    std::unique_ptr<char, FreeDeleter> t(
        base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n));
    // n holds the encoded length, and the text is copied out before the unique_ptr frees the
    // buffer.
    return std::string(t.get(), n);
}

// Returns false when the decoder refused the text.
bool decode(const std::string& in, std::string& out) {
    // n starts non-zero, so the empty vector only decodes to an empty string if the decoder sets n
    // to 0.
    size_t n = 99;
    std::unique_ptr<unsigned char, FreeDeleter> b(base64_decode(in.data(), in.size(), &n));
    // The decoder refuses text by returning null.
    if (!b) return false;
    // The buffer holds the n bytes plus a zero, so reading index n stays in bounds.
    EXPECT_EQ(b.get()[n], 0) << "decoded buffer must carry a terminating zero";
    out.assign(reinterpret_cast<const char*>(b.get()), n);
    return true;
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.plain), c.coded);
        std::string back;
        ASSERT_TRUE(decode(c.coded, back)) << c.coded;
        EXPECT_EQ(back, c.plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 254, 255 and 256 leave remainders of 2, 0 and 1 after groups of three bytes, which covers
    // one pad, none and two.
    for (size_t len : {254u, 255u, 256u}) {
        std::string back;
        ASSERT_TRUE(decode(encode(all.substr(0, len)), back));
        EXPECT_EQ(back, all.substr(0, len));
    }
    // 0xFB 0xFF begins with the six-bit groups 62 and 63, the two non-alphanumeric symbols of the
    // standard alphabet, and then 111100, which is 60 and encodes as '8'.
    EXPECT_EQ(encode("\xfb\xff").substr(0, 3), "+/8");
}

TEST(Base64, EightCharactersWithTwoPadsGiveFourBytes) {
    std::string out;
    // Eight characters make two groups of three bytes, and each pad drops one byte, so 6 - 2
    // leaves 4.
    ASSERT_TRUE(decode("AQIDBA==", out));
    EXPECT_EQ(out, std::string("\x01\x02\x03\x04", 4));
}

TEST(Base64, RefusesMalformedText) {
    // The refusals cover a length that is not a multiple of four, a line break, a space, the
    // URL-safe alphabet, other symbols, padding placed early or alone, data after padding, and a
    // byte above 0x7F.
    for (const char* bad :
         {"Zm9vY", "Zm9v\nmFy", "Zm9v YmFy", "Zm9v-_Fy", "Zm9v*mFy", "Z=9v", "====", "Zg==Zm9v", "Zm\x80v"}) {
        std::string out;
        EXPECT_FALSE(decode(bad, out)) << "accepted [" << bad << "]";
    }
}

// Decodes the text handed over in the given pieces; false when the decoder refused it.
bool decodeInPieces(const std::string& in, const std::vector<size_t>& cuts, std::string& out) {
    Base64Decoder decoder;
    out.clear();
    size_t from = 0;
    // The end of the text is added as the last cut, so an empty cut list hands over the whole text
    // in a single Feed.
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t to : ends) {
        // One extra byte past MaxOutput holds the marker 0xA5, and finding it intact shows that
        // Feed wrote no further than the room it asked for.
        std::vector<unsigned char> room(Base64Decoder::MaxOutput(to - from) + 1, 0xA5);
        // Feed returns how many bytes it wrote. A partial group must stay in the decoder until
        // later pieces complete it, or splits inside a group would lose bytes.
        size_t n = decoder.Feed(in.data() + from, to - from, room.data());
        EXPECT_LE(n, Base64Decoder::MaxOutput(to - from));
        EXPECT_EQ(room[Base64Decoder::MaxOutput(to - from)], 0xA5) << "wrote past the room it asked for";
        out.append(reinterpret_cast<const char*>(room.data()), n);
        from = to;
    }
    // Finish gives the verdict on the whole stream, so a text that is only wrong at its end, such
    // as one cut short, still fails here.
    return decoder.Finish();
}

// Whatever the pieces, incremental decoding agrees with decoding the whole text:
// the same bytes, or a refusal of the same texts.
TEST(Base64, InPiecesAgreesWithWholeTextAtEverySplit) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The encodings of 256, 255 and 254 bytes end in two pads, none and one, and are long enough
    // to cross any cut.
    const std::vector<std::string> texts = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy",
                                            "AQIDBA==", encode(all), encode(all.substr(1)), encode(all.substr(2)),
                                            // refused: length, foreign characters, line breaks, padding out of place
                                            "Z", "Zm9vY", "Zg=", "Zm9v\nmFy", "Zm9vYmFy\n", "Zm9vYmFy\r", "Zm9v YmFy",
                                            "Zm9v-_Fy", "Zm\x80v", "Z=9v", "====", "Z===", "Zg=a", "Zg==Zm9v",
                                            "Zg==Zg==", "Zm8=Zg", "Zm9v====", "Zg==\n", encode(all) + "*AAA",
                                            "*" + encode(all)};
    for (const std::string& text : texts) {
        SCOPED_TRACE("[" + text.substr(0, 24) + "] of " + std::to_string(text.size()));
        std::string whole;
        const bool accepted = decode(text, whole);
        std::string pieces;
        EXPECT_EQ(decodeInPieces(text, {}, pieces), accepted);
        if (accepted) {
            EXPECT_EQ(pieces, whole);
        }
        // The cut runs from 0 to the full length, so empty first and last pieces are fed too.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            ASSERT_EQ(decodeInPieces(text, {cut}, pieces), accepted) << "split at " << cut;
            if (accepted) {
                ASSERT_EQ(pieces, whole) << "split at " << cut;
            }
        }
        // Texts of up to 64 characters also get every two-cut split, roughly n squared over two
        // decodes. The 344-character encoding of 256 bytes gets single cuts only.
        if (text.size() <= 64) {
            // One character at a time, and every split into three pieces.
            std::vector<size_t> each;
            // Cuts at 1 through size-1 feed one character per call.
            for (size_t i = 1; i < text.size(); ++i) each.push_back(i);
            ASSERT_EQ(decodeInPieces(text, each, pieces), accepted);
            if (accepted) {
                ASSERT_EQ(pieces, whole);
            }
            for (size_t a = 0; a <= text.size(); ++a)
                for (size_t b = a; b <= text.size(); ++b) {
                    ASSERT_EQ(decodeInPieces(text, {a, b}, pieces), accepted) << a << "," << b;
                    if (accepted) {
                        ASSERT_EQ(pieces, whole) << a << "," << b;
                    }
                }
        }
    }
}

TEST(Base64, InPiecesStopsWritingOnceRefused) {
    Base64Decoder decoder;
    unsigned char room[16];
    // Zg== decodes to one byte.
    EXPECT_EQ(decoder.Feed("Zg==", 4, room), 1u);
    EXPECT_TRUE(decoder.Finish());
    // Finish does not reset the decoder, so data after the padding that ended the first stream is
    // refused.
    EXPECT_EQ(decoder.Feed("Zm9v", 4, room), 0u) << "nothing may follow the padding";
    EXPECT_TRUE(decoder.Failed());
    EXPECT_FALSE(decoder.Finish());
    // Once failed, the decoder stays failed: later Feed calls write nothing, even for valid text,
    // and Finish keeps returning false.
    EXPECT_EQ(decoder.Feed("Zm9vYmFy", 8, room), 0u);
    EXPECT_FALSE(decoder.Finish());
}

} // namespace
