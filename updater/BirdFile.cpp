// Reading a BIRD file: header test, loading, inflating and splitting into blocks,
// plus the descriptor queries.
#include "updater/BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "updater/ui/Log.h"
#include "updater/ui/SafeText.h"
#include "lib/unix/aFile.h"

namespace {

// A file starts with a four-byte signature and a two-byte version, and the compressed payload
// follows.
constexpr size_t kHeaderLength = 6;
// The descriptor is read as four sixteen-character fields: build number, version, serial number
// and model.
constexpr size_t kDescriptorLength = 64;

// Big-endian read of four bytes; the caller must have four bytes available.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads up to four bytes big-endian, padding missing low bytes with zero.
uint32_t be32Partial(const uint8_t* p, size_t available) {
    // For example, bytes 00 01 with two available read as 0x00010000.
    uint8_t b[4] = {0, 0, 0, 0};
    std::memcpy(b, p, std::min<size_t>(available, 4));
    return be32(b);
}

// Saturates at the int range so a long long difference can be printed through %d.
int clampInt(long long v) {
    return int(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

} // namespace

BirdFile::BirdFile() = default;

// The path is set before Load, which reads it; a failed load throws instead of leaving an empty
// object.
BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Checks only the header, namely the four signature bytes and that neither version byte is zero;
// the payload is not inflated.
bool BirdFile::VerifyFile(const std::string& filePath) {
    aFileRef file = aFile_Open(filePath.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath.c_str());
        return false;
    }
    uint8_t header[kHeaderLength] = {};
    size_t got = 0;
    aErr err = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return err == aErrNone && got == kHeaderLength && std::memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 &&
           header[4] != 0 && header[5] != 0;
}

// Returns every parsed field to its empty state so that a failed load leaves no part of an earlier
// file behind; path is kept.
void BirdFile::resetContent() {
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    scanComplete = false;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    payload.reset();
    payloadLength = 0;
}

// Streams the file through inflateFrom one slice at a time, and files shorter than the header go
// to LoadData, which logs and refuses them.
bool BirdFile::Load() {
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        resetContent();
        return false;
    }
    aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        resetContent();
        return false;
    }
    uint32_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err), path.c_str());
        aFile_Close(&file);
        resetContent();
        return false;
    }

    // Only the header and one slice at a time are held: the file is inflated as it
    // is read, so a large file costs its payload and not its size on top.
    uint8_t header[kHeaderLength] = {};
    size_t got = 0;
    // A 3-byte file reads only those 3 bytes, so the short-read test below does not fire on a
    // short file.
    const size_t headerWanted = std::min<size_t>(size, kHeaderLength);
    if (headerWanted > 0) {
        err = aFile_Read(file, header, headerWanted, &got);
        if (err != aErrNone || got != headerWanted) {
            readFailed(err, got, size);
            aFile_Close(&file);
            resetContent();
            return false;
        }
    }
    if (size < kHeaderLength) {
        aFile_Close(&file);
        // Here got equals size and is below kHeaderLength, so LoadData logs the short length and
        // returns false.
        return LoadData(header, got);
    }
    // Earlier content is dropped, and the signature and version are taken, only once the header is
    // whole.
    resetContent();
    signature = be32(header);
    version = uint16_t((header[4] << 8) | header[5]);

    // One megabyte of input is held at a time.
    constexpr size_t kSlice = 1 << 20;
    std::unique_ptr<uint8_t[]> slice(new uint8_t[kSlice]);
    const size_t body = size_t(size) - kHeaderLength;
    size_t read = 0;
    aErr readErr = aErrNone;
    bool inputFailed = false;
    const bool inflated = inflateFrom(
        [&](const uint8_t*& data, size_t& length) {
            data = slice.get();
            length = 0;
            if (read == body) return true;
            const size_t wanted = std::min(kSlice, body - read);
            size_t n = 0;
            readErr = aFile_Read(file, slice.get(), wanted, &n);
            read += n;
            // A short read counts as a failure too, since the file size said more bytes were
            // there.
            if (readErr != aErrNone || n != wanted) return false;
            length = n;
            return true;
        },
        body, inputFailed);
    aFile_Close(&file);
    if (inputFailed) {
        // read already includes the bytes of the failed slice, so the log shows how far into the
        // file reading got.
        readFailed(readErr, read + kHeaderLength, size);
        resetContent();
        return false;
    }
    // A corrupt stream is not an input failure, so finishLoad still runs and reports that nothing
    // was inflated.
    return finishLoad(inflated);
}

void BirdFile::readFailed(aErr err, size_t got, size_t size) const {
    if (err != aErrNone)
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path.c_str());
    else
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), got,
                 size);
}

// Parses a whole file already in memory; data must hold length bytes.
bool BirdFile::LoadData(const uint8_t* data, size_t length) {
    resetContent();
    // Without a whole header there is nothing to inflate; refusing such a file keeps
    // every later read inside the buffer.
    if (data == nullptr || length < kHeaderLength) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error - bird file too short: %zu bytes\n", length);
        return false;
    }
    signature = be32(data);
    version = uint16_t((data[4] << 8) | data[5]);
    return finishLoad(DecompressData(data + kHeaderLength, length - kHeaderLength));
}

// After a failed inflate no blocks exist, so hasSerialOffsets ends false; after a successful one
// it says whether a serial-offsets block was found.
bool BirdFile::finishLoad(bool inflated) {
    if (inflated) {
        ScanBlocks(payload.get(), payloadLength); // mismatches are logged, not fatal
        FindSerialNumberOffsets();
    }
    hasSerialOffsets = !FindBlocks(BLOCK_SERIAL_OFFSETS).empty();
    return inflated;
}

// Offers the buffer in slices of at most UINT_MAX bytes, and the call after the last slice yields
// length 0, which ends the input; this input never fails.
bool BirdFile::DecompressData(const uint8_t* data, size_t length) {
    // zlib counts in uInt; the input goes in slices so huge buffers stay correct.
    const uint8_t* in = data;
    size_t inLeft = length;
    bool inputFailed = false;
    return inflateFrom(
        [&](const uint8_t*& slice, size_t& sliceLength) {
            slice = in;
            sliceLength = std::min<size_t>(inLeft, UINT_MAX);
            in += sliceLength;
            inLeft -= sliceLength;
            return true;
        },
        length, inputFailed);
}

// Inflates the stream that next supplies into payload and returns true only when zlib reports the
// end of the stream. On any failure payload is freed and payloadLength is 0, and inputFailed
// separates a failed read from a bad stream.
bool BirdFile::inflateFrom(const InputSlices& next, size_t sizeHint, bool& inputFailed) {
    blocks.clear();
    blockCount = 0;
    scanComplete = false;
    payload.reset();
    payloadLength = 0;
    inputFailed = false;

    // Start where most firmware lands (eight times the compressed size) and grow when
    // the stream inflates further: padding of 0xFF compresses far better than 8:1.
    size_t capacity = std::clamp<size_t>(sizeHint > MAX_PAYLOAD / 8 ? MAX_PAYLOAD : sizeHint * 8, 64, MAX_PAYLOAD);
    // For example, a 100 KiB compressed body starts at 800 KiB, a hint of 2 bytes is raised to 64,
    // and a hint above an eighth of MAX_PAYLOAD starts at MAX_PAYLOAD.
    uint8_t* out = static_cast<uint8_t*>(std::malloc(capacity));
    if (out == nullptr) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    payload.reset(out);

    z_stream zs{};
    int rc = inflateInit(&zs);
    if (rc != Z_OK) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        payload.reset();
        return false;
    }
    bool inputEnded = false;
    size_t produced = 0;
    for (;;) {
        // New input is asked for only when zlib has used up the last slice and the input has not
        // already ended.
        if (zs.avail_in == 0 && !inputEnded) {
            const uint8_t* slice = nullptr;
            size_t length = 0;
            if (!next(slice, length)) {
                inputFailed = true;
                break;
            }
            // An empty slice marks the end of input; from then on inflate works only on what it
            // already holds.
            inputEnded = length == 0;
            zs.next_in = const_cast<Bytef*>(slice);
            zs.avail_in = uInt(length);
        }
        // When the buffer is full it doubles, capped at MAX_PAYLOAD, and a stream that needs more
        // than MAX_PAYLOAD ends as Z_BUF_ERROR.
        if (produced == capacity) {
            if (capacity >= MAX_PAYLOAD) {
                rc = Z_BUF_ERROR;
                break;
            }
            size_t grown = std::min(capacity * 2, MAX_PAYLOAD);
            uint8_t* bigger = static_cast<uint8_t*>(std::realloc(payload.get(), grown));
            if (bigger == nullptr) {
                rc = Z_MEM_ERROR;
                break;
            }
            // realloc has already freed or moved the old block, so the old pointer is released
            // instead of freed again before the new one is owned.
            payload.release();
            payload.reset(bigger);
            capacity = grown;
        }
        zs.next_out = payload.get() + produced;
        // avail_out is a uInt, so at most UINT_MAX bytes are offered per call even when more room
        // is free.
        zs.avail_out = uInt(std::min<size_t>(capacity - produced, UINT_MAX));
        uInt before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Output is counted from how far avail_out dropped, since inflate may stop before filling
        // it.
        produced += before - zs.avail_out;
        if (rc == Z_STREAM_END || rc == Z_OK) {
            if (rc == Z_STREAM_END) break;
            continue;
        }
        if (rc == Z_BUF_ERROR && (zs.avail_in > 0 || !inputEnded)) continue; // output full, or more input: go on
        // Input ended before the stream did, or the stream is corrupt; report it the
        // way zlib's one-shot uncompress does.
        if (rc == Z_BUF_ERROR || rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        break;
    }
    inflateEnd(&zs);
    // A read failure takes precedence over the zlib result and is not logged here, because Load
    // logs it.
    if (inputFailed) {
        payload.reset();
        payloadLength = 0;
        return false;
    }
    if (rc != Z_STREAM_END) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        payload.reset();
        payloadLength = 0;
        return false;
    }
    payloadLength = produced;
    return true;
}

// Parses the inflated payload as a four-byte block count, then blocks made of one type-and-flags
// byte, a four-byte big-endian length and that many bytes, then a four-byte checksum. For example,
// a payload of 4 + (5 + 10) + 4 = 23 bytes with count 1 holds one ten-byte block and passes. The
// blocks point into data, so they are valid only while the payload is.
bool BirdFile::ScanBlocks(uint8_t* data, size_t length) {
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    if (data == nullptr) length = 0;

    uint32_t reported = length >= 4 ? be32(data) : 0;
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Positions are kept wide so a stated length near 4 GiB cannot wrap around.
    long long pos = 4;
    const long long end = (long long)length;
    // A block needs at least five bytes to start, so four or fewer bytes left over are taken as
    // the checksum.
    while (end - pos > 4) {
        const uint8_t* p = data + pos;
        BirdBlock block;
        block.type = p[0] & BIRD_FILE_TYPE_MASK;
        // The flag bits are shifted down by five so they sit at the bottom of flags.
        block.flags = uint8_t((p[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = be32Partial(p + 1, size_t(end - pos - 1));
        long long next = pos + 5 + (long long)block.length;
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));
        if (next > end) {
            // The block claims more bytes than the payload holds: it is dropped and the
            // scan ends, reported below as a size mismatch.
            pos = next;
            break;
        }
        block.data = data + pos + 5;
        // Loader and firmware blocks begin with their load address; a block shorter than four
        // bytes gets no address read from it.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
            block.address = be32(block.data);
        if (block.type == BLOCK_DESCRIPTOR) {
            char text[kDescriptorLength];
            std::memset(text, ' ', sizeof text);
            // A short descriptor is padded with spaces to 64 bytes before its fields are logged.
            std::memcpy(text, block.data, std::min<size_t>(block.length, sizeof text));
            for (int f = 0; f < 4; ++f) {
                char field[17];
                std::memcpy(field, text + 16 * f, 16);
                field[16] = 0;
                // The descriptor is text from whoever made the file: escaped before it is logged.
                Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16s]\n", SafeText(field).c_str());
            }
        }
        ++blockCount;
        blocks.push_back(block);
        pos = next;
    }

    // The checksum is read only when at least four bytes follow the last block; after an oversized
    // block pos lies past end, and nothing is read.
    if (pos >= 0 && end - pos >= 4) checksum = be32(data + pos);
    Log::log(Log::DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);

    bool result = true;
    // This is zero only when exactly four bytes follow the blocks; for example, 3 leftover bytes
    // give -1, and an oversized block gives minus the bytes it lacked minus four.
    long long remaining = end - pos - 4;
    if (remaining != 0) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 clampInt(remaining));
        result = false;
    }
    // The count stated at the start of the payload must match the blocks actually parsed.
    if (blockCount != reported) {
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(reported));
        result = false;
    }
    // TransferProblem relies on this flag, so a payload with either mismatch is refused for
    // transfer even though its blocks were kept.
    scanComplete = result;
    return result;
}

// Returns an empty string when the file can be sent, otherwise the reason, checked in this order:
// a scan mismatch, a loader or firmware block without its address, then no firmware beyond an
// address.
std::string BirdFile::TransferProblem() const {
    if (!scanComplete) return "its blocks do not match its contents";
    bool firmware = false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_LOADER && b.type != BLOCK_FIRMWARE) continue;
        if (b.length < 4) return "a loader or firmware block is too short to hold its load address";
        // A firmware block of exactly four bytes holds only its address and does not count as
        // firmware.
        if (b.type == BLOCK_FIRMWARE && b.length > 4) firmware = true;
    }
    if (!firmware) return "it holds no firmware";
    return {};
}

// Returns copies of the matching entries in file order, and their data pointers still point into
// payload.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type) found.push_back(b);
    return found;
}

// Only the first serial-offsets block is used; later ones are ignored.
bool BirdFile::FindSerialNumberOffsets() {
    if (blocks.empty()) return false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_SERIAL_OFFSETS) continue;
        // A short block leaves the missing address as 0, that is absent.
        serialNumberOffset = b.length >= 4 ? be32(b.data) : 0;
        descriptorOffset = b.length >= 8 ? be32(b.data + 4) : 0;
        Log::log(Log::DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
                 int(descriptorOffset));
        return true;
    }
    return false;
}

// Copies the first descriptor block into out, padded with spaces to 64 bytes; returns false when
// there is none.
bool BirdFile::descriptor(char out[64]) const {
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_DESCRIPTOR) continue;
        std::memset(out, ' ', kDescriptorLength);
        std::memcpy(out, b.data, std::min<size_t>(b.length, kDescriptorLength));
        return true;
    }
    return false;
}

uint32_t BirdFile::GetSerialNumber() const {
    char d[kDescriptorLength];
    if (!descriptor(d)) return 0;
    uint32_t value = 0;
    // Reads up to eight characters of the third field as hexadecimal and stops at the first other
    // character; for example, "1A2B    " gives 0x1A2B, and a field that starts with a space gives
    // 0.
    for (int i = 32; i < 40; ++i) {
        char c = d[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = (value << 4) | uint32_t(digit);
    }
    return value;
}

// A file without a descriptor, or with no hex digits in the field, has serial 0, so it validates
// only against 0.
bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return serial == GetSerialNumber();
}

uint32_t BirdFile::GetBuild() const {
    char d[kDescriptorLength];
    if (!descriptor(d)) return 0;
    uint64_t value = 0;
    // Takes the leading decimal digits of the first field; for example, "1234.5" gives 1234.
    for (int i = 0; i < 16 && d[i] >= '0' && d[i] <= '9'; ++i) {
        value = value * 10 + uint64_t(d[i] - '0');
        // Values past 32 bits saturate at UINT32_MAX instead of wrapping.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return uint32_t(value);
}

std::string BirdFile::GetVersion() const {
    char d[kDescriptorLength];
    if (!descriptor(d)) return {};
    std::string text(d + 16, 16);
    // The version ends at the first space or NUL in the second field; the string is built with
    // length 2 so the NUL is part of the search set.
    size_t cut = text.find_first_of(std::string(" \0", 2));
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

// The model field is cut at a NUL and at trailing spaces, and model must be a prefix of what
// remains; for example, "AB" matches a field of "ABC", and an empty model matches any file with a
// descriptor.
bool BirdFile::ValidateModel(const std::string& model) const {
    char d[kDescriptorLength];
    if (!descriptor(d)) return false;
    std::string field(d + 48, 16);
    size_t nul = field.find('\0');
    if (nul != std::string::npos) field.resize(nul);
    while (!field.empty() && field.back() == ' ') field.pop_back();
    if (model.size() > field.size() || field.compare(0, model.size(), model) != 0) return false;
    Log::log(Log::DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", SafeText(field.c_str()).c_str(),
             SafeText(model.c_str()).c_str());
    return true;
}
