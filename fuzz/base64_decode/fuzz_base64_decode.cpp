// Decodes arbitrary text as Base64 (the form BIRD files take on the wire) and
// checks both directions: whatever decodes re-encodes to text that decodes to
// the same bytes, and any bytes encode to text that decodes back to them. The
// incremental decoder, fed the text in pieces whose sizes come from the input
// itself, must agree with the one-shot decoder byte for byte and on refusal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "updater/base64.h"

namespace {

void roundTrip(const unsigned char* bytes, size_t length) {
    size_t textLength = 0;
    char* text = base64_encode(bytes, length, &textLength);
    if (text == nullptr) std::abort();
    if (textLength != 4 * ((length + 2) / 3) || std::strlen(text) != textLength) std::abort();
    size_t back = 0;
    unsigned char* decoded = base64_decode(text, textLength, &back);
    if (decoded == nullptr || back != length || decoded[back] != 0) std::abort();
    if (length > 0 && std::memcmp(decoded, bytes, length) != 0) std::abort();
    std::free(decoded);
    std::free(text);
}

// Piece sizes from the text's own bytes (1 to 16), so the fuzzer explores splits
// together with content.
void compareInPieces(const char* text, size_t size, const unsigned char* whole, size_t wholeLength) {
    Base64Decoder decoder;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(Base64Decoder::MaxOutput(size) + 3));
    if (out == nullptr) std::abort();
    size_t produced = 0, at = 0, k = 0;
    while (at < size) {
        size_t piece = 1 + static_cast<unsigned char>(text[k++ % size]) % 16;
        if (piece > size - at) piece = size - at;
        const size_t n = decoder.Feed(text + at, piece, out + produced);
        if (n > Base64Decoder::MaxOutput(piece)) std::abort();
        produced += n;
        at += piece;
    }
    if (decoder.Finish() != (whole != nullptr)) std::abort();
    if (whole != nullptr && (produced != wholeLength || (produced > 0 && std::memcmp(out, whole, produced) != 0)))
        std::abort();
    std::free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The decoder is given an exact length, so the text need not be terminated;
    // a copy of exactly that size lets the address checker catch a read past it.
    char* text = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (size) std::memcpy(text, data, size);
    size_t length = 0;
    unsigned char* decoded = base64_decode(text, size, &length);
    compareInPieces(text, size, decoded, length);
    if (decoded != nullptr) {
        if (length > size / 4 * 3 || decoded[length] != 0) std::abort();
        roundTrip(decoded, length);
        std::free(decoded);
    }
    std::free(text);
    roundTrip(data, size);
    return 0;
}
