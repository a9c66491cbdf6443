/*
 * Helpers for LPC recovery images: they parse a four-word fingerprint, check or set the
 * vector-table checksum, and encode a firmware block's image so that decoding with the same words
 * restores it. Setting the checksum on the plain image comes before encoding; decoding followed by
 * vector_table_valid shows what the chip would get.
 */
#include "tools/birdtool/lpc_recovery.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

namespace birdwriter {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Word 0 fills key[0..3], most significant byte first: 0x11223344 gives 11 22 33 44.
void key_bytes(const uint32_t words[4], uint8_t key[16]) {
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) key[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
}

constexpr size_t kVectorBytes = 32;

} // namespace

bool parse_fingerprint(const std::string& text, uint32_t words[4]) {
    std::istringstream in(text);
    std::string part;
    int n = 0;
    while (std::getline(in, part, ',')) {
        // A fifth part, an empty part such as in "1,,2", or a part longer than "0x" plus eight
        // digits is rejected.
        if (n == 4 || part.empty() || part.size() > 10) return false;
        const char* digits = part.c_str();
        // A bare "0x" keeps its prefix and then fails the hex-digit check.
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) digits += 2;
        if (*digits == '\0' || std::string(digits).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            std::string(digits).size() > 8)
            return false;
        words[n++] = uint32_t(std::strtoul(digits, nullptr, 16));
    }
    // getline yields no empty part for a trailing comma, so a trailing comma is caught here.
    return n == 4 && !text.empty() && text.back() != ',';
}

bool vector_table_valid(const uint8_t* image, size_t size) {
    if (size < kVectorBytes) return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < kVectorBytes; i += 4) sum += le32(image + i);
    return sum == 0;
}

bool fix_vector_checksum(Block& firmware, uint32_t& before, uint32_t& after) {
    if (firmware.type != kFirmware || firmware.data.size() < 4 + kVectorBytes) return false;
    const uint8_t* a = firmware.data.data();
    if ((uint32_t(a[0]) | a[1] | a[2] | a[3]) != 0) return false; // loads elsewhere: not the vector table
    uint8_t* table = firmware.data.data() + 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < 28; i += 4) sum += le32(table + i);
    before = le32(table + 28);
    // A sum of 0x10 for entries 0 to 6 gives 0xFFFFFFF0, which brings all eight entries to zero;
    // it is stored little-endian in table bytes 28 to 31.
    after = uint32_t(0) - sum;
    if (before == after) return false;
    for (int b = 0; b < 4; ++b) table[28 + b] = uint8_t(after >> (8 * b));
    return true;
}

void encode_for_fingerprint(Block& firmware, const uint32_t words[4]) {
    uint8_t key[16];
    key_bytes(words, key);
    uint8_t previous = 0;
    // Starting at index 4 leaves the load address plain. Because each byte chains on the previous
    // plain byte, decoding must run in order from the first image byte.
    for (size_t i = 4; i < firmware.data.size(); ++i) {
        const uint8_t plain = firmware.data[i];
        firmware.data[i] = uint8_t(plain ^ key[(i - 4) % 16] ^ previous);
        previous = plain;
    }
}

std::vector<uint8_t> decode_for_fingerprint(const uint8_t* image, size_t size, const uint32_t words[4]) {
    uint8_t key[16];
    key_bytes(words, key);
    std::vector<uint8_t> out(size);
    uint8_t previous = 0;
    for (size_t i = 0; i < size; ++i) {
        // Index 0 here is encode's index 4, and previous takes the decoded byte, matching encode's
        // chaining.
        out[i] = uint8_t(image[i] ^ key[i % 16] ^ previous);
        previous = out[i];
    }
    return out;
}

} // namespace birdwriter
