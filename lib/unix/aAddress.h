#pragma once
// IPv4 addresses as text. Addresses are kept as uint32_t in network byte order,
// the way links, discovery replies and the sharing server carry them.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads a dotted quad ("192.168.1.20"); false, and *pAddress untouched, when the
// text is no IPv4 address. pAddress may be NULL to only check the text.
bool aAddress_ParseIPv4(const char* text, uint32_t* pAddress);

// Writes the dotted quad of address into buffer (16 bytes suffice); false when the
// buffer is too small, with the buffer left empty.
bool aAddress_FormatIPv4(uint32_t address, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
