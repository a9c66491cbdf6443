#pragma once
// LPC recovery images. The updater writes a recovery image into an LPC chip through the
// boot ROM after decoding its firmware blocks with the chip's fingerprint (the four words
// the ROM reports for its device serial number), so an image only works on the chip it
// was made for. These helpers make such an image from a plain firmware binary, and let a
// catalog check see whether an image decodes to something the ROM would start.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/birdtool/birdwriter.h"

namespace birdwriter {

// Parses "W0,W1,W2,W3": four hexadecimal words (an optional 0x each), word 0 first.
bool parse_fingerprint(const std::string& text, uint32_t words[4]);

// The LPC17xx boot ROM only starts user code whose first eight vector-table words
// (little-endian) add up to zero. True when `image` (without its load address) starts
// with such a table.
bool vector_table_valid(const uint8_t* image, size_t size);

// For a firmware block loading at address 0 with a whole vector table: sets entry 7 to
// the two's complement of the sum of entries 0 to 6, as lpc21isp and the vendor's flash
// tools do. Returns true when the entry changed, with the old and new values.
bool fix_vector_checksum(Block& firmware, uint32_t& before, uint32_t& after);

// Encodes the image bytes of a firmware block (not its load address) so that the
// updater's decoding with these words gives them back: each byte is XORed with the key
// byte (the words' bytes, most significant first, cycling every 16) and with the
// previous plain byte.
void encode_for_fingerprint(Block& firmware, const uint32_t words[4]);

// The inverse, on a copy: what the updater writes into the chip's flash.
std::vector<uint8_t> decode_for_fingerprint(const uint8_t* image, size_t size, const uint32_t words[4]);

} // namespace birdwriter
