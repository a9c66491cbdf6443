#include "recovery/Serial_SDPLoader_unix.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/unix/aSerialPort.h"

struct PrivateSerial_SDPLoader {
    aSerialPort* serial = nullptr; // null until init opens the port
    const char* port = nullptr;
    // When the last byte written will have left the wire (see writeData).
    std::chrono::steady_clock::time_point lineClear{};
};

Serial_SDPLoader::Serial_SDPLoader(const char* port) : p_(new PrivateSerial_SDPLoader) {
    p_->port = port;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (p_->serial) {
        aSerialPort_Flush(p_->serial);
        aSerialPort_Close(&p_->serial, false);
    }
    delete p_;
}

bool Serial_SDPLoader::init() {
    if (p_->port == nullptr) return false;
    if (aSerialPort_Open(p_->port, false, &p_->serial) != aErrNone) return false;
    // Only what the ROM's UART needs changes (the port's control characters and
    // other control flags stay); a refusal shows up as a silent ROM later.
    aSerialPortSettings settings{};
    settings.rate = LINE_RATE;
    settings.dataBits = 8;
    settings.stopBits = 1;
    settings.adjust = true;
    aSerialPort_Flush(p_->serial);
    aSerialPort_Configure(p_->serial, &settings);
    // Let the line and any adapter settle, then drop what arrived meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    aSerialPort_Flush(p_->serial);
    return true;
}

int Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (!p_->serial || packet.empty()) return -1;
    const uint8_t* data = packet.data() + 1; // no report identifier on a serial line
    size_t left = packet.size() - 1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (left > 0) {
        size_t n = 0;
        const aErr err = aSerialPort_Write(p_->serial, data, left, &n);
        if (err == aErrNone) {
            data += n;
            left -= n;
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (err != aErrNotReady) return -1;
        // The port is full; give the line time, but not forever.
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(WRITE_STALL_LIMIT_MS))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the bytes leave the port before any timed read for the answer starts:
    // at 115200 bit/s a full data packet alone needs about 90 ms on the line. A
    // drain only says the bytes have left this machine; behind a USB serial adapter
    // they may still sit in its buffer, so the line time is counted here as well.
    aSerialPort_Drain(p_->serial);
    const auto onWire = std::chrono::microseconds(uint64_t(packet.size() - 1) * 10'000'000u / LINE_RATE + 1);
    p_->lineClear = std::max(std::chrono::steady_clock::now(), p_->lineClear) + onWire;
    return int(packet.size() - 1);
}

int Serial_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
    if (!p_->serial) return 0;
    if (timeoutMs > 0) {
        // An answer cannot start before the ROM has had the whole request, unless
        // the line is faster than its rate says (a bridge, a terminal in a test):
        // a byte that shows up earlier ends this part of the wait.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(p_->lineClear - std::chrono::steady_clock::now());
        if (left.count() > 0) aSerialPort_Wait(p_->serial, int(left.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
    int appended = 0;
    auto takeWaiting = [&] {
        uint8_t byte;
        size_t got = 0;
        while (aSerialPort_Read(p_->serial, &byte, 1, &got) == aErrNone) {
            reply.push_back(byte);
            ++appended;
        }
    };
    takeWaiting();
    if (timeoutMs <= 0) return appended;
    // An answer is due. A busy host, or a USB serial adapter holding bytes for
    // its latency timer, can deliver it after the fixed wait or in pieces: look
    // on, bounded, for a late first byte, then until the line goes quiet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LATE_REPLY_MS);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int wait = appended == 0 ? int(left) : std::min(int(left), QUIET_GAP_MS);
        if ((aSerialPort_Wait(p_->serial, wait) & aSERIAL_READABLE) == 0) break;
        const int before = appended;
        takeWaiting();
        if (appended == before) break;
    }
    return appended;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, size_t index, uint32_t& value) {
    if (index > 15 || reply.size() < (index + 2) * 4) return false;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(reply[index + 4 + i]) << (8 * i);
    return true;
}
