#include "updater/ui/SafeText.h"

#include <cstdint>
#include <cstdio>

namespace {

void escape_byte(std::string& out, unsigned char c) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at text[i] (1 for ASCII), or 0 when
// the bytes there are not one: stray continuation bytes, overlong forms, surrogates,
// code points past U+10FFFF and sequences cut short.
size_t sequence_length(std::string_view text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (!continuation(static_cast<unsigned char>(text[i + k]))) return 0;
    return length;
}

std::string escape(std::string_view text, bool keepLayout) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = sequence_length(text, i);
        if (length == 0) {
            escape_byte(out, c);
            ++i;
        } else if (length == 1) {
            const bool layout = keepLayout && (c == '\n' || c == '\t');
            if ((c < 0x20 || c == 0x7F) && !layout)
                escape_byte(out, c);
            else
                out += static_cast<char>(c);
            ++i;
        } else {
            // U+0080 to U+009F, encoded C2 80 to C2 9F: the C1 controls (CSI is U+009B).
            if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                escape_byte(out, c);
                escape_byte(out, static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        }
    }
    return out;
}

} // namespace

std::string SafeText(std::string_view text) {
    return escape(text, false);
}

std::string SafeOutput(std::string_view text) {
    return escape(text, true);
}

std::string_view CutText(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t cut = bytes;
    while (cut > 0 && continuation(static_cast<unsigned char>(text[cut]))) --cut;
    return text.substr(0, cut);
}
