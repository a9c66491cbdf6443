// birdtool: make and inspect BIRD firmware files.
//   birdtool create -o OUT [descriptor] [images] [options]
//   birdtool info FILE
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/birdtool/birdwriter.h"
#include "tools/birdtool/lpc_recovery.h"

using namespace birdwriter;

namespace {

// Printed after every usage error and for -h or --help.
const char* const kUsage =
    "usage: birdtool create -o OUT [options]\n"
    "       birdtool info FILE\n"
    "\n"
    "create options (numbers are decimal or 0x-prefixed hexadecimal):\n"
    "  -o, --output FILE           file to write\n"
    "  --loader ADDR:FILE          loader image loading at ADDR (repeatable, kept in order)\n"
    "  --firmware ADDR:FILE        firmware image loading at ADDR (repeatable, kept in order)\n"
    "  --raw TYPE:FILE             a block of any type (0-31) holding FILE's bytes\n"
    "  --flags N                   block flags (0-7) of the image or raw block just given\n"
    "  --stamp OFFSET              write the build and version (--build, --version A.B.C) into the\n"
    "                              image just given at OFFSET: \"VMID\", build (32 bits, least\n"
    "                              significant byte first), version text (16 bytes, NUL-padded);\n"
    "                              a simulated module reports them after it was updated with it\n"
    "  --build N                   descriptor build number (decimal)\n"
    "  --version TEXT              descriptor version text (at most 16 characters)\n"
    "  --serial HEX                descriptor serial number (hexadecimal)\n"
    "  --model NAME                descriptor model name (at most 16 characters)\n"
    "  --serial-offsets S:D        address of the 32-bit serial number and of the 16-byte\n"
    "                              serial text inside the firmware (0 for absent)\n"
    "  --loader-start ADDR         start address of the recovery loader\n"
    "  --block-count N             block count written in the payload (default: actual)\n"
    "  --payload-only              write the uncompressed payload instead of a BIRD file\n"
    "  --lpc-fingerprint W0,W1,W2,W3\n"
    "                              make an LPC recovery image for the chip with this fingerprint\n"
    "                              (four hexadecimal words as Updater -N shows them): the firmware\n"
    "                              blocks are encoded for it, and a block loading at 0 gets the\n"
    "                              vector checksum the boot ROM needs to start it\n"
    "A descriptor block is written when any of --build, --version, --serial, --model is given.\n";

// Prints the message prefixed with "birdtool: " on stderr and returns 2, which every error path in
// this tool passes up as its exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "birdtool: %s\n", message.c_str());
    return 2;
}

// Accepts an unsigned number that fits in 32 bits in the given base; with base 0, strtoull reads a
// 0x prefix as hexadecimal. E.g. "0x1F" gives 31, while "12x" (text left after the digits),
// "4294967296" (above 0xFFFFFFFF), " 5" and "-1" are refused. The sign is checked up front because
// strtoull would otherwise wrap a negative value.
bool parseNumber(const std::string& text, uint32_t& value, int base = 0) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
    // value is written only on success, so a caller keeps its default when parsing fails.
    value = uint32_t(v);
    return true;
}

// "A:B" into its two parts; the second may itself hold colons (a path).
bool splitPair(const std::string& text, std::string& first, std::string& second) {
    // Splits at the first colon, so "0x100:C:/fw.bin" gives "0x100" and "C:/fw.bin"; an empty
    // side, as in ":f" or "a:", is refused.
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    first = text.substr(0, colon);
    second = text.substr(colon + 1);
    return true;
}

// Gives the name info shows for each block type; any type not listed shows as "other".
const char* typeName(uint8_t type) {
    switch (type) {
    case kLoader:
        return "loader";
    case kFirmware:
        return "firmware";
    case kSerialOffsets:
        return "serial-offsets";
    case kDescriptor:
        return "descriptor";
    case kLoaderStart:
        return "loader-start";
    default:
        return "other";
    }
}

// An LPC recovery image: the updater refuses to recover with a generic image (one that
// still needs its serial number patched in), decodes every firmware block with the
// chip's fingerprint and writes the result as it is, so the checksum the boot ROM
// wants in the vector table must be right before encoding.
int encodeForChip(std::vector<Block>& images, bool haveSerialOffsets, const uint32_t words[4]) {
    if (haveSerialOffsets)
        return fail("--lpc-fingerprint and --serial-offsets exclude each other: the updater refuses to recover "
                    "with an image that still needs its serial number");
    // Counts firmware blocks so an image without any can be refused after the loop; blocks of
    // other types are left untouched.
    size_t firmware = 0;
    for (Block& b : images) {
        if (b.type != kFirmware) continue;
        ++firmware;
        uint32_t before = 0, after = 0;
        // Only a changed checksum is reported, with its old and new value.
        if (fix_vector_checksum(b, before, after))
            std::fprintf(stderr, "birdtool: vector checksum (entry 7) of the block at 0 set from %08X to %08X\n",
                         before, after);
        encode_for_fingerprint(b, words);
    }
    if (firmware == 0) return fail("--lpc-fingerprint needs the firmware to encode (--firmware ADDR:FILE)");
    return 0;
}

// Parses all options in one pass, then applies stamps and chip encoding, then assembles the blocks
// and writes the file; argc and argv hold only the arguments after "create".
int create(int argc, char** argv) {
    std::string output;
    BirdSpec spec;
    std::vector<Block> images;
    bool haveDescriptor = false, payloadOnly = false;
    uint32_t build = 0, serial = 0;
    std::string version, model;
    std::optional<Block> offsets, loaderStart;
    // Stamps are applied after parsing, so --build and --version may come after --stamp on the
    // command line.
    std::vector<std::pair<size_t, uint32_t>> stamps; // image index, offset
    std::optional<std::array<uint32_t, 4>> fingerprint;

    for (int i = 0; i < argc; ++i) {
        std::string opt = argv[i];
        // Takes the next argument as the option's value and moves past it; returns false when the
        // option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (opt == "--payload-only") {
            payloadOnly = true;
            continue;
        }
        // Every option except --payload-only takes a value, so an unknown option with no argument
        // after it is reported here rather than in the final else.
        if (!value(v)) return fail("option " + opt + " needs a value (or is unknown)\n" + kUsage);
        if (opt == "-o" || opt == "--output") {
            output = v;
        } else if (opt == "--loader" || opt == "--firmware" || opt == "--raw") {
            std::string a, file;
            uint32_t number;
            // The number is a load address for --loader and --firmware and a block type for --raw.
            if (!splitPair(v, a, file) || !parseNumber(a, number))
                return fail(opt + " expects NUMBER:FILE, got '" + v + "'");
            std::vector<uint8_t> bytes;
            if (!read_file(file, bytes)) return fail("cannot read " + file + ": " + std::strerror(errno));
            if (opt == "--raw") {
                if (number > 31) return fail("block type must be 0 to 31, got " + a);
                Block b;
                b.type = uint8_t(number);
                b.data = bytes;
                images.push_back(b);
            } else {
                images.push_back(opt == "--loader" ? loaderBlock(number, bytes) : firmwareBlock(number, bytes));
            }
        } else if (opt == "--flags") {
            uint32_t flags;
            if (!parseNumber(v, flags) || flags > 7) return fail("--flags must be 0 to 7, got '" + v + "'");
            if (images.empty()) return fail("--flags must follow --loader, --firmware or --raw");
            // Sets the flags of the most recent image block; a later --flags before the next block
            // replaces them.
            images.back().flags = uint8_t(flags);
        } else if (opt == "--stamp") {
            uint32_t offset;
            if (!parseNumber(v, offset) || offset > 0x1000000)
                return fail("--stamp expects an offset, got '" + v + "'");
            // Only loader and firmware blocks take a stamp: a last block whose type is above
            // kFirmware, as a --raw block can be, is refused.
            if (images.empty() || images.back().type > kFirmware)
                return fail("--stamp must follow --loader or --firmware");
            // An index stays valid when later options grow images, which a pointer or reference
            // into the vector would not.
            stamps.emplace_back(images.size() - 1, offset);
        } else if (opt == "--build") {
            if (!parseNumber(v, build, 10)) return fail("--build must be a decimal number, got '" + v + "'");
            haveDescriptor = true;
        } else if (opt == "--version") {
            if (v.size() > 16) return fail("--version is longer than 16 characters");
            version = v;
            haveDescriptor = true;
        } else if (opt == "--serial") {
            if (!parseNumber(v, serial, 16)) return fail("--serial must be a hexadecimal number, got '" + v + "'");
            haveDescriptor = true;
        } else if (opt == "--model") {
            if (v.size() > 16) return fail("--model is longer than 16 characters");
            model = v;
            haveDescriptor = true;
        } else if (opt == "--serial-offsets") {
            std::string s, d;
            uint32_t sa, da;
            if (!splitPair(v, s, d) || !parseNumber(s, sa) || !parseNumber(d, da))
                return fail("--serial-offsets expects SERIAL_ADDR:TEXT_ADDR, got '" + v + "'");
            // A repeated --serial-offsets or --loader-start replaces the earlier one.
            offsets = serialOffsetsBlock(sa, da);
        } else if (opt == "--loader-start") {
            uint32_t a;
            if (!parseNumber(v, a)) return fail("--loader-start must be a number, got '" + v + "'");
            loaderStart = loaderStartBlock(a);
        } else if (opt == "--lpc-fingerprint") {
            std::array<uint32_t, 4> words{};
            if (!parse_fingerprint(v, words.data()))
                return fail("--lpc-fingerprint expects four hexadecimal words W0,W1,W2,W3, got '" + v + "'");
            fingerprint = words;
        } else if (opt == "--block-count") {
            uint32_t n;
            if (!parseNumber(v, n)) return fail("--block-count must be a number, got '" + v + "'");
            // Overrides the count written in the payload, so a file can state a count that differs
            // from its blocks.
            spec.blockCount = n;
        } else {
            return fail("unknown option " + opt + "\n" + kUsage);
        }
    }
    if (output.empty()) return fail("create needs -o OUT");
    if (!stamps.empty()) {
        unsigned a, b, c;
        char tail;
        // The %c catches text after the third number: "2.11.0" scans 3 fields and passes, while
        // "2.11.0-rc" scans 4 and "2.11" scans 2, and both are refused; a build of 0 counts as
        // missing.
        if (build == 0 || std::sscanf(version.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3)
            return fail("--stamp needs --build N and --version A.B.C");
        // Stamping runs before chip encoding, so the stamped bytes are encoded together with the
        // rest of the image.
        for (const auto& [image, offset] : stamps) stampIdentity(images[image], offset, build, version);
    }

    if (fingerprint) {
        // A nonzero status from encodeForChip ends the command with that status.
        if (int status = encodeForChip(images, offsets.has_value(), fingerprint->data())) return status;
    }

    // Payload order is descriptor, serial offsets, loader start, then the images in command-line
    // order.
    if (haveDescriptor) spec.blocks.push_back(descriptorBlock(build, version, serial, model));
    if (offsets) spec.blocks.push_back(*offsets);
    if (loaderStart) spec.blocks.push_back(*loaderStart);
    spec.blocks.insert(spec.blocks.end(), images.begin(), images.end());

    // --payload-only writes the uncompressed payload from make_payload instead of the full BIRD
    // file.
    std::vector<uint8_t> bytes = payloadOnly ? make_payload(spec) : make_bird(spec);
    if (!write_file(output, bytes)) return fail("cannot write " + output + ": " + std::strerror(errno));
    return 0;
}

// Copies up to count bytes starting at from, stopping at the end of data, and shows each byte
// outside printable ASCII as '.'; e.g. a NUL-padded field prints its padding as dots.
std::string printable(const std::vector<uint8_t>& data, size_t from, size_t count) {
    std::string s;
    for (size_t i = from; i < from + count && i < data.size(); ++i)
        s += (data[i] >= 32 && data[i] < 127) ? char(data[i]) : '.';
    return s;
}

int info(const std::string& path) {
    std::vector<uint8_t> file;
    if (!read_file(path, file)) return fail("cannot read " + path + ": " + std::strerror(errno));
    BirdInfo bi;
    std::string error;
    // Parsing comes before any printing so the header line can say whether it looks like BIRD, and
    // that line is printed even when parsing then fails.
    bool parsed = parse_bird(file, bi, error);
    std::printf("file: %s (%zu bytes)\n", path.c_str(), file.size());
    if (file.size() >= 6)
        std::printf("header: signature \"%s\" version %02X %02X%s\n", printable(file, 0, 4).c_str(), file[4], file[5],
                    (bi.signature == "bird" && file[4] && file[5]) ? "" : " (not a BIRD header)");
    if (!parsed) return fail(path + ": " + error);
    std::printf("payload: %zu bytes, %u blocks stated, %zu found, checksum ", bi.payload.size(), bi.statedCount,
                bi.blocks.size());
    if (bi.checksumPresent)
        std::printf("%08X\n", bi.checksum);
    else
        std::printf("missing\n");
    // A file can parse yet state a block count or sizes that disagree with its payload; its blocks
    // are still listed, after this warning.
    if (!bi.wellFormed) std::printf("warning: block count or sizes do not match the payload\n");
    // Only the first descriptor block is printed, as four 16-byte text fields.
    for (const BlockInfo& b : bi.blocks) {
        if (b.type == kDescriptor) {
            std::printf("descriptor: build [%s] version [%s] serial [%s] model [%s]\n",
                        printable(b.data, 0, 16).c_str(), printable(b.data, 16, 16).c_str(),
                        printable(b.data, 32, 16).c_str(), printable(b.data, 48, 16).c_str());
            break;
        }
    }
    size_t n = 0;
    for (const BlockInfo& b : bi.blocks) {
        // Lists every block in payload order with its index.
        std::printf("block %zu: type %u (%s) flags %u length %u address 0x%08X\n", n++, b.type, typeName(b.type),
                    b.flags, b.length, b.address);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Errors in main also exit with status 2 through fail.
    if (argc < 2) return fail(std::string("missing command\n") + kUsage);
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // create sees only the arguments after the command name.
    if (cmd == "create") return create(argc - 2, argv + 2);
    if (cmd == "info") {
        if (argc != 3) return fail(std::string("info takes exactly one FILE\n") + kUsage);
        return info(argv[2]);
    }
    return fail("unknown command '" + cmd + "'\n" + kUsage);
}
