/*
 * Converts between dotted-quad IPv4 text and the 32-bit address in network byte order, the way
 * inet_pton and inet_ntop store it in in_addr.s_addr.
 */
#include "lib/unix/aAddress.h"

#include <arpa/inet.h>

bool aAddress_ParseIPv4(const char* text, uint32_t* pAddress) {
    if (text == nullptr) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    // pAddress may be null, which only checks that the text parses.
    if (pAddress != nullptr) *pAddress = parsed.s_addr;
    return true;
}

bool aAddress_FormatIPv4(uint32_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size)) == nullptr) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}
