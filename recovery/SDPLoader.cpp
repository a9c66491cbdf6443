/*
 * Drives the serial download protocol of an i.MX boot ROM through a transport that this object
 * owns. command builds each 17-byte request, and writeLoader, startLoader and getFingerprint send
 * these requests through the transport's writeData, readData and getDataFromBuffer. Call
 * setLoader, then init, before anything else. writeLoader and getFingerprint first confirm, with
 * an error-status request, that the ROM answers at all.
 */
#include "recovery/SDPLoader.h"

#include <sys/types.h>

#include <algorithm>

#include "updater/ui/Log.h"

namespace {
constexpr unsigned PKG = Log::DEBUG_iMXSerial;

// Writes v most significant byte first into p[at..at+3], so p must already hold at least at+4
// bytes; for example, 0x20000000 becomes 20 00 00 00.
void putBig32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    p[at] = uint8_t(v >> 24);
    p[at + 1] = uint8_t(v >> 16);
    p[at + 2] = uint8_t(v >> 8);
    p[at + 3] = uint8_t(v);
}
} // namespace

// The transport taken by setLoader belongs to this object and is freed with it.
SDPLoader::~SDPLoader() {
    delete loader_;
}

// Only the first non-null transport is taken. A null or second transport returns false and stays
// the caller's to free.
bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    if (transport == nullptr || loader_ != nullptr) return false;
    loader_ = transport;
    return true;
}

// Returns 0 when ready, 1 with no transport, and 6 when the transport's own init fails.
int SDPLoader::init() {
    if (loader_ == nullptr) return 1;
    if (!loader_->init()) return 6;
    return 0;
}

// The layout is byte 0 report id, 1–2 type, 3–6 address, 7 format, 8–11 count, 12–15 data and 16
// reserved, with multi-byte fields big-endian. The serial transport drops byte 0, which leaves the
// 16-byte command the simulated ROM reads.
std::vector<uint8_t> SDPLoader::command(Command type, uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> p(17, 0);
    p[0] = REPORT_COMMAND;
    p[1] = uint8_t(type >> 8);
    p[2] = uint8_t(type);
    putBig32(p, 3, address);
    p[7] = format;
    putBig32(p, 8, count);
    // Data word and reserved byte stay zero.
    return p;
}

// Logs each byte in hex without padding, so 0x0A shows as A.
void SDPLoader::dump(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) Log::log(PKG, "%X ", b);
    Log::log(PKG, "\n");
}

// Sends an error-status request up to CONNECTION_TRIES times. An attempt succeeds as soon as the
// transport can take a word at index 0 from the reply, whatever that word holds; with the serial
// transport this is bytes 4–7, the word after the security mode. A negative write count is logged
// as 0.
bool SDPLoader::_isConnectionAlive() {
    const std::vector<uint8_t> status = command(ERROR_STATUS, 0, 0, 0);
    std::vector<uint8_t> reply;
    for (int attempt = 0; attempt < CONNECTION_TRIES; ++attempt) {
        size_t written = size_t(std::max(loader_->writeData(status), 0));
        Log::log(PKG, "bytesWritten: %zu\n", written);
        dump(status);
        reply.clear();
        ssize_t got = loader_->readData(reply, REPLY_TIMEOUT_MS);
        Log::log(PKG, "Read Data: %zd\n", got);
        dump(reply);
        uint32_t word = 0;
        if (loader_->getDataFromBuffer(reply, 0, word)) return true;
    }
    Log::log(PKG, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
    // Returns 2 with no transport or no answer, 3 if the ROM speaks mid-transfer, 4 on a failed
    // write or a missing completion status, and 0 on success.
    if (loader_ == nullptr || !_isConnectionAlive()) return 2;

    // The count is the whole image size, so the ROM expects exactly that many data bytes after
    // this header.
    const std::vector<uint8_t> header = command(WRITE_FILE, address, 0x20, uint32_t(image.size()));
    ssize_t res = loader_->writeData(header);
    Log::log(PKG, "Write Res: %zd\n", res);
    dump(header);

    std::vector<uint8_t> reply;
    int total = 0;
    int loop = 0;
    size_t offset = 0;
    while (offset < image.size()) {
        // The ROM stays quiet until the whole file is in; anything now is an error.
        reply.clear();
        // A timeout of 0 only collects bytes already waiting, so this check adds no delay between
        // packets.
        ssize_t got = loader_->readData(reply, 0);
        Log::log(PKG, "Read Data: %zd\n", got);
        dump(reply);
        if (got > 0) {
            Log::log(PKG, "Error while transfering loader. Aborting\n");
            return 3;
        }
        // Each packet carries up to MAX_DATA bytes behind a REPORT_DATA id. If MAX_DATA were 1024,
        // a 2500-byte image would go as packets of 1024, 1024 and 452 bytes.
        size_t size = std::min(MAX_DATA, image.size() - offset);
        std::vector<uint8_t> packet;
        packet.reserve(size + 1);
        packet.push_back(REPORT_DATA);
        packet.insert(packet.end(), image.begin() + long(offset), image.begin() + long(offset + size));
        res = loader_->writeData(packet);
        offset += size;
        if (res < 0) {
            // A channel that stopped taking bytes cannot complete the file; waiting
            // for the status of the remaining packets would only repeat the failure.
            Log::log(PKG, "Loader Transfer Unsuccessful\n");
            return 4;
        }
        // Counts what the transport reports as written, which for the serial transport is the
        // packet without its id byte.
        total += int(res);
        Log::log(PKG, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", res, total, loop, long(offset),
                 ssize_t(size));
        ++loop;
    }

    Log::log(PKG, "Written Bytes: %d\n", total);
    reply.clear();
    loader_->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(PKG, "Data Read: \n");
    dump(reply);
    uint32_t status = 0;
    // After the last byte, the ROM answers with its security mode and then a status, and that
    // status word must equal COMPLETE_STATUS.
    if (loader_->getDataFromBuffer(reply, 0, status) && status == COMPLETE_STATUS) {
        Log::log(PKG, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(PKG, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(uint32_t address) {
    if (loader_ == nullptr) return;
    // The ROM's acknowledgement is read and discarded so it does not sit waiting for a later read;
    // no result reaches the caller.
    const std::vector<uint8_t> jump = command(JUMP_ADDRESS, address, 0, 0);
    ssize_t res = loader_->writeData(jump);
    dump(jump);
    Log::log(PKG, "Write Res: %zd\n", res);
    std::vector<uint8_t> reply;
    loader_->readData(reply, REPLY_TIMEOUT_MS);
}

int SDPLoader::getFingerprint(uint64_t& value) {
    if (loader_ == nullptr || !_isConnectionAlive()) return 2;
    // Reads the low register and then the high one, four bytes each, putting the first word in
    // bits 0–31 and the second in bits 32–63. Words are ORed in, so value must enter as zero to
    // hold just the fingerprint. Returns 7 when a reply is too short to hold a word.
    const uint32_t registers[2] = {FINGERPRINT_LOW, FINGERPRINT_HIGH};
    std::vector<uint8_t> reply;
    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t> read = command(READ_REGISTER, registers[i], 0x20, 4);
        size_t written = size_t(std::max(loader_->writeData(read), 0));
        Log::log(PKG, "bytesWritten: %zu\n", written);
        dump(read);
        reply.clear();
        ssize_t got = loader_->readData(reply, REPLY_TIMEOUT_MS);
        Log::log(PKG, "Read Data: %zd\n", got);
        dump(reply);
        uint32_t word = 0;
        if (!loader_->getDataFromBuffer(reply, 0, word)) return 7;
        value |= uint64_t(word) << (32 * i);
    }
    return 0;
}
