/*
 * Rewrites a successful bird reply body into three damaged forms while keeping its "ok\n" line
 * framing: bytes of the same length that are no BIRD file, a Base64 line cut to half, and the same
 * file with a build number raised by one. Each public function first extracts the Base64 line with
 * bird_line and returns the body untouched when it is not such a reply. garbage and short work on
 * the text alone, while wrong-build decodes, inflates, edits, recompresses and re-encodes with
 * base64 from replies.h.
 */
#include "tools/update_server/faults.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "tools/update_server/replies.h"

namespace update_server {

namespace {

const char kHead[] = "ok\n";

// The Base64 line of a bird reply, or false when the body is something else.
bool bird_line(const std::string& body, std::string& line) {
    // Compares only the first three characters; the line runs to the next newline, or to the end
    // of the body when there is none.
    if (body.compare(0, 3, kHead) != 0) return false;
    size_t end = body.find('\n', 3);
    line = body.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    return !line.empty();
}

std::string reply(const std::string& line) {
    return kHead + line + "\n";
}

// Maps a standard Base64 character to its 6-bit value; '=' padding and any other character give
// -1.
int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Stops at the first character outside the alphabet, so padding ends the decode: "QQ==" gives 12
// bits, one byte out and 4 bits left over. Bits shifting off the top of the 32-bit word do no
// harm, because only the low count+8 bits are ever read.
std::string unbase64(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) break;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

std::string garbage_bird(const std::string& body) {
    std::string line;
    if (!bird_line(body, line)) return body;
    // Only the decoded length is kept; the bytes come from a fixed linear congruential sequence,
    // so every run gives the same garbage.
    std::string bytes(unbase64(line).size(), '\0');
    uint32_t x = 0x9E3779B9u;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    if (bytes.size() >= 4) bytes.replace(0, 4, "drib"); // never the BIRD signature
    return reply(base64(bytes));
}

std::string short_bird(const std::string& body) {
    std::string line;
    if (!bird_line(body, line)) return body;
    // Whole four-character groups only: a 100-character line gives 100/2 = 50, then 50/4*4 = 48
    // characters.
    return reply(line.substr(0, line.size() / 2 / 4 * 4));
}

std::string wrong_build_bird(const std::string& body) {
    std::string line;
    if (!bird_line(body, line)) return body;
    const std::string file = unbase64(line);
    // The first six bytes are a header starting "bird"; the rest is handed to zlib.
    if (file.size() < 6 || file.compare(0, 4, "bird") != 0) return body;

    uLongf size = 1 << 20;
    std::string payload;
    int rc = Z_BUF_ERROR;
    // Retries with a buffer four times larger each time zlib reports it too small, from 1 MiB up
    // to 1 GiB; any other error leaves the body unchanged.
    for (; rc == Z_BUF_ERROR && size <= (uLongf(1) << 30); size *= 4) {
        payload.assign(size, '\0');
        uLongf got = size;
        rc = uncompress(reinterpret_cast<Bytef*>(payload.data()), &got, reinterpret_cast<const Bytef*>(file.data() + 6),
                        uLong(file.size() - 6));
        if (rc == Z_OK) payload.resize(got);
    }
    if (rc != Z_OK) return body;

    auto* p = reinterpret_cast<unsigned char*>(payload.data());
    // After four leading bytes the payload is a run of records: a tag byte, a big-endian 32-bit
    // length, then that many bytes; a length running past the end stops the walk.
    for (size_t pos = 4; pos + 5 <= payload.size();) {
        const uint32_t len = be32(p + pos + 1);
        if (len > payload.size() - pos - 5) break;
        // The first record whose tag has 4 in its low five bits and holds at least 16 bytes
        // carries a left-aligned decimal number there; "1234" padded with spaces becomes "1235"
        // padded the same way, and text[17] leaves room for the NUL that snprintf writes.
        if ((p[pos] & 0x1F) == 4 && len >= 16) {
            char* field = payload.data() + pos + 5;
            const unsigned long build = std::strtoul(std::string(field, 16).c_str(), nullptr, 10);
            char text[17];
            std::snprintf(text, sizeof text, "%-16lu", build + 1);
            std::copy(text, text + 16, field);
            break;
        }
        pos += 5 + len;
    }
    std::string packed(compressBound(uLong(payload.size())), '\0');
    uLongf n = packed.size();
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(payload.data()),
                 uLong(payload.size())) != Z_OK)
        return body;
    packed.resize(n);
    // The original six-byte header goes back in front of the recompressed payload.
    return reply(base64(file.substr(0, 6) + packed));
}

} // namespace update_server
