#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks. BIRD files
// travel from the update server in this form.
#include <cstddef>
#include <cstdint>

extern const char encoding_table[64];

// Returns a new NUL-terminated text of 4 * ceil(length / 3) characters, its length
// stored through outLength; null when memory runs out. Free with free().
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);

// Returns a new buffer of *outLength bytes followed by one zero byte; null when the
// length is not a multiple of 4, when a character is outside the alphabet, when
// padding appears anywhere but the last two places, or when memory runs out.
// An empty text decodes to an empty buffer. Free with free().
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// The same decoding for text that arrives in pieces (a download), without holding
// the text: fed the pieces in order, it produces exactly the bytes base64_decode
// gives for their concatenation, and Finish() refuses exactly what it refuses.
// Bytes come out as soon as each group of four characters is complete, so a caller
// must not trust them before Finish() has agreed.
class Base64Decoder {
public:
    // Room `out` must offer for a piece of `length` characters.
    static constexpr size_t MaxOutput(size_t length) { return (length + 3) / 4 * 3; }

    // Decodes what the piece completes into out (at least MaxOutput(length) bytes)
    // and returns how many bytes it wrote. Once the text is refused nothing more is
    // written.
    size_t Feed(const char* text, size_t length, unsigned char* out);
    // True when everything fed, taken whole, is text base64_decode accepts.
    bool Finish() const { return !failed && pending == 0; }
    bool Failed() const { return failed; }

private:
    size_t quantum(const unsigned char* group, unsigned char* out);

    unsigned char held[4] = {};
    size_t pending = 0;  // characters of an unfinished group, in held
    bool padded = false; // a group with "=" was seen: it must have been the last
    bool failed = false;
};
