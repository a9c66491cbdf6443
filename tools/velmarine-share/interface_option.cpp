/*
 * Turns command-line text into the values the sharing tools use: an IPv4 address for an interface
 * given as a dotted address or as an interface name, dotted text back from such an address, and a
 * serial number from up to eight hexadecimal digits. Addresses stay in network byte order
 * throughout, as inet_pton and getifaddrs give them, so dotted can print them unchanged.
 */
#include "tools/velmarine-share/interface_option.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace sharing_tools {

std::optional<uint32_t> interfaceAddress(const std::string& text) {
    in_addr parsed{};
    // Dotted text wins, and only text that is not an address is looked up as an interface name.
    if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) return parsed.s_addr;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<uint32_t> found;
    // The first IPv4 entry with that name is taken; entries without an address or of another
    // family are skipped, and an unknown name gives nullopt.
    for (ifaddrs* it = list; it && !found; it = it->ifa_next)
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && text == it->ifa_name)
            found = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    return found;
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

std::optional<uint32_t> serialNumber(const std::string& text) {
    std::string digits = text;
    // A leading 0x is dropped, so "0x1A2B" and "1A2B" give the same value; "0x" alone is kept and
    // then fails the digit test.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    // More than eight digits would not fit in 32 bits, so they are refused rather than wrapped.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    return value;
}

} // namespace sharing_tools
