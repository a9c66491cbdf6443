/*
 * Encodes bytes to base64 text and decodes it back, either in one call or piece by piece through
 * Base64Decoder. Both decoders look characters up in the same 256-entry table built at compile
 * time, which maps each byte to its sextet, to an invalid marker or to a padding marker. The
 * one-call decoder checks the whole text before allocating anything, while Base64Decoder carries
 * an unfinished group and a padded flag across Feed calls so that Finish can judge the text as a
 * whole.
 */
#include "updater/base64.h"

#include <cstdint>
#include <cstdlib>

const char encoding_table[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                                 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
                                 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                                 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

namespace {

// Both markers are negative, so a sign test on a table value separates them from the sextets 0 to
// 63.
constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

struct DecodingTable {
    int8_t value[256];
    constexpr DecodingTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kInvalid;
        // The alphabet is regenerated by encoding_table_init so the table can be filled in a
        // constant expression; it must stay in step with encoding_table, or encoding and decoding
        // would disagree.
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(encoding_table_init(i))] = static_cast<int8_t>(i);
        value[static_cast<unsigned char>('=')] = kPad;
    }
    static constexpr char encoding_table_init(int i) {
        return i < 26    ? static_cast<char>('A' + i)
               : i < 52  ? static_cast<char>('a' + i - 26)
               : i < 62  ? static_cast<char>('0' + i - 52)
               : i == 62 ? '+'
                         : '/';
    }
};

constexpr DecodingTable kDecoding;

} // namespace

char* base64_encode(const unsigned char* data, size_t length, size_t* outLength) {
    // The output length rounds up to whole groups: length 4 gives 4 * ((4 + 2) / 3) = 8
    // characters, the last two of them padding.
    const size_t out = 4 * ((length + 2) / 3);
    char* text = static_cast<char*>(std::malloc(out + 1));
    if (text == nullptr) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t a = data[i];
        // Bytes past the end count as zero so the last group is emitted whole; its surplus
        // characters are overwritten with "=" below.
        uint32_t b = i + 1 < length ? data[i + 1] : 0;
        uint32_t c = i + 2 < length ? data[i + 2] : 0;
        uint32_t triple = (a << 16) | (b << 8) | c;
        text[o++] = encoding_table[(triple >> 18) & 0x3F];
        text[o++] = encoding_table[(triple >> 12) & 0x3F];
        text[o++] = encoding_table[(triple >> 6) & 0x3F];
        text[o++] = encoding_table[triple & 0x3F];
    }
    static const int kPadCount[3] = {0, 2, 1};
    // A remainder of one byte needs two pad characters and a remainder of two needs one: for
    // length 4, the remainder is 1, so positions 7 and 6 become "=".
    for (int i = 0; i < kPadCount[length % 3]; ++i) text[out - 1 - i] = '=';
    text[out] = '\0';
    if (outLength != nullptr) *outLength = out;
    return text;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
    if (length % 4 != 0) return nullptr;
    if (length > 0 && text == nullptr) return nullptr;

    // Each trailing "=" takes one byte off: "QQ==" gives 3 - 1 - 1 = 1 byte.
    size_t out = length / 4 * 3;
    if (length > 0 && text[length - 1] == '=') --out;
    if (length > 1 && text[length - 2] == '=') --out;

    // Refuse anything outside the alphabet, and "=" anywhere but the two last places
    // (where "x=" followed by a letter would otherwise be accepted): such text is not
    // a file we can trust, and decoding it would produce bytes nobody sent.
    for (size_t i = 0; i < length; ++i) {
        int8_t v = kDecoding.value[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return nullptr;
        if (v == kPad) {
            bool last = i == length - 1;
            bool beforeLastPad = i == length - 2 && text[length - 1] == '=';
            if (!last && !beforeLastPad) return nullptr;
        }
    }

    // One extra byte leaves room for the terminating zero, even when out is 0.
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(out + 1));
    if (bytes == nullptr) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t sextets[4];
        for (int k = 0; k < 4; ++k) {
            int8_t v = kDecoding.value[static_cast<unsigned char>(text[i + k])];
            // Pad characters contribute zero bits, and the o < out checks below drop the bytes
            // they would fill.
            sextets[k] = v < 0 ? 0 : static_cast<uint32_t>(v);
        }
        uint32_t triple = (sextets[0] << 18) | (sextets[1] << 12) | (sextets[2] << 6) | sextets[3];
        if (o < out) bytes[o++] = static_cast<unsigned char>(triple >> 16);
        if (o < out) bytes[o++] = static_cast<unsigned char>(triple >> 8);
        if (o < out) bytes[o++] = static_cast<unsigned char>(triple);
    }
    bytes[out] = 0;
    if (outLength != nullptr) *outLength = out;
    return bytes;
}

// One complete group of four characters: the bytes it stands for, or a refusal
// when a character is foreign, "=" stands where it may not, or the group follows
// a padded one.
size_t Base64Decoder::quantum(const unsigned char* group, unsigned char* out) {
    int8_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = kDecoding.value[group[k]];
    // The first two characters must come from the alphabet, "=" may stand only in the fourth place
    // or in both the third and fourth, and no group may follow a padded one.
    if (padded || v[0] < 0 || v[1] < 0 || v[2] == kInvalid || v[3] == kInvalid || (v[2] == kPad && v[3] != kPad)) {
        failed = true;
        return 0;
    }
    size_t count = 3;
    if (v[3] == kPad) {
        padded = true;
        // "QQ==" yields 1 byte and "QUI=" yields 2.
        count = v[2] == kPad ? 1 : 2;
    }
    const uint32_t triple = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2] < 0 ? 0 : v[2]) << 6) |
                            uint32_t(v[3] < 0 ? 0 : v[3]);
    out[0] = static_cast<unsigned char>(triple >> 16);
    if (count > 1) out[1] = static_cast<unsigned char>(triple >> 8);
    if (count > 2) out[2] = static_cast<unsigned char>(triple);
    return count;
}

size_t Base64Decoder::Feed(const char* text, size_t length, unsigned char* out) {
    if (failed || length == 0) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t o = 0, i = 0;
    // Finish a group begun by an earlier piece.
    while (pending > 0 && i < length) {
        // Characters collect in held until four are present, however many Feed calls deliver them.
        held[pending++] = in[i++];
        if (pending == 4) {
            pending = 0;
            o += quantum(held, out + o);
            if (failed) return 0;
        }
    }
    // Whole groups straight from the piece: the common case, kept tight. Any group
    // with a character outside the alphabet (including "=") takes the careful path.
    while (length - i >= 4) {
        const int8_t a = kDecoding.value[in[i]], b = kDecoding.value[in[i + 1]], c = kDecoding.value[in[i + 2]],
                     d = kDecoding.value[in[i + 3]];
        // Sextets 0 to 63 leave the sign bit clear, so the OR turns negative only when some
        // character is foreign or "="; padded sends every later group to quantum, which refuses
        // it.
        if ((a | b | c | d) < 0 || padded) {
            o += quantum(in + i, out + o);
            if (failed) return 0;
        } else {
            const uint32_t triple = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
            out[o] = static_cast<unsigned char>(triple >> 16);
            out[o + 1] = static_cast<unsigned char>(triple >> 8);
            out[o + 2] = static_cast<unsigned char>(triple);
            o += 3;
        }
        i += 4;
    }
    while (i < length) held[pending++] = in[i++];
    return o;
}
