// velmarine-lpc-sim: an LPC17xx boot ROM waiting in ISP mode behind a pseudo-terminal.
//
// Prints the terminal's slave path and "ready" on standard output, then one
// "event ..." line for every notable thing the chip does. SIGUSR1 writes the flash
// to the --dump file; SIGTERM and SIGINT write it and end the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/lpc/lpc_chip.h"
#include "sim/uart/paced_line.h"

using Clock = std::chrono::steady_clock;
using uartsim::charTime;

namespace {

// Set by signal handlers, read by both threads: lock-free atomics are safe in both places.
std::atomic<int> gStop{0};
std::atomic<int> gDump{0};

void onSignal(int sig) {
    if (sig == SIGUSR1)
        gDump = 1;
    else
        gStop = 1;
}

struct Options {
    bool pace = true;
    unsigned adapterLatencyMs = 0;
    bool rateCheck = true;
    unsigned defaultRate = 115200;
    std::string dumpPath;
    lpcsim::ChipConfig chip;
};

void usage() {
    std::fprintf(stderr, "usage: velmarine-lpc-sim [--no-pace] [--no-rate-check] [--rate BAUD] [--dump FILE]\n"
                         "       [--serial W0,W1,W2,W3] [--part-id N] [--boot-version MAJOR.MINOR]\n"
                         "       [--erase-ms MS] [--erase-sector-ms MS] [--prepare-us US] [--copy-us-per-256 US]\n"
                         "       [--adapter-latency MS]\n"
                         "       [--resend N] [--bad-read-sums N] [--fault-command NAME|*]\n"
                         "       [--drop-reply N] [--corrupt-reply N] [--vanish N[:MS]] [--half-reply N] [--babble N]\n"
                         "The line is paced at its rate and the chip takes its time to erase, prepare and\n"
                         "program, as a real one does; --no-pace gives a line and a chip without delays\n"
                         "(later timing options still apply).\n");
}

unsigned speedToRate(speed_t s) {
    switch (s) {
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    default:
        return 0;
    }
}

void emit(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void dumpFlash(const std::string& path, const std::vector<uint8_t>& flash) {
    if (path.empty()) return;
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    bool ok = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) std::rename(tmp.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() { return unsigned(std::strtoul(value(), nullptr, 10)); };
        if (a == "--pace")
            opt.pace = true;
        else if (a == "--no-pace") {
            opt.pace = false;
            opt.chip.eraseMs = opt.chip.eraseSectorMs = opt.chip.prepareUs = opt.chip.copyUsPer256 = 0;
        } else if (a == "--erase-ms")
            opt.chip.eraseMs = number();
        else if (a == "--erase-sector-ms")
            opt.chip.eraseSectorMs = number();
        else if (a == "--prepare-us")
            opt.chip.prepareUs = number();
        else if (a == "--copy-us-per-256")
            opt.chip.copyUsPer256 = number();
        else if (a == "--adapter-latency")
            opt.adapterLatencyMs = number();
        else if (a == "--half-reply")
            opt.chip.halfReplyAt = number();
        else if (a == "--babble")
            opt.chip.babbleAt = number();
        else if (a == "--no-rate-check")
            opt.rateCheck = false;
        else if (a == "--rate")
            opt.defaultRate = unsigned(std::strtoul(value(), nullptr, 10));
        else if (a == "--dump")
            opt.dumpPath = value();
        else if (a == "--part-id")
            opt.chip.partId = uint32_t(std::strtoul(value(), nullptr, 0));
        else if (a == "--resend")
            opt.chip.writeResends = unsigned(std::strtoul(value(), nullptr, 10));
        else if (a == "--bad-read-sums")
            opt.chip.readBadSums = unsigned(std::strtoul(value(), nullptr, 10));
        else if (a == "--fault-command")
            opt.chip.faultCommand = value();
        else if (a == "--drop-reply")
            opt.chip.dropReplyAt = unsigned(std::strtoul(value(), nullptr, 10));
        else if (a == "--corrupt-reply")
            opt.chip.corruptReplyAt = unsigned(std::strtoul(value(), nullptr, 10));
        else if (a == "--vanish") {
            unsigned at = 0;
            int ms = -1;
            if (std::sscanf(value(), "%u:%d", &at, &ms) < 1) return usage(), 2;
            opt.chip.vanishAt = at;
            opt.chip.vanishMs = ms;
        } else if (a == "--boot-version") {
            unsigned major = 0, minor = 0;
            if (std::sscanf(value(), "%u.%u", &major, &minor) != 2) return usage(), 2;
            opt.chip.bootMajor = major;
            opt.chip.bootMinor = minor;
        } else if (a == "--serial") {
            unsigned long w[4];
            if (std::sscanf(value(), "%li,%li,%li,%li", (long*)&w[0], (long*)&w[1], (long*)&w[2], (long*)&w[3]) != 4)
                return usage(), 2;
            for (int k = 0; k < 4; ++k) opt.chip.serial[k] = uint32_t(w[k]);
        } else {
            usage();
            return 2;
        }
    }

    // A boot ROM is hardware and answers within microseconds, while the host allows
    // it only a few character times plus some milliseconds. On a busy machine a
    // simulator at ordinary priority can wait longer than that for a processor, so
    // it asks for a better one (granted to root; elsewhere it keeps its own). Set
    // before the sending thread starts, which inherits it.
    (void)::setpriority(PRIO_PROCESS, 0, -10);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("velmarine-lpc-sim: pseudo-terminal");
        return 1;
    }
    std::string slavePath = ::ptsname(master);
    // Holding the slave open keeps the master readable while the host closes and
    // reopens the port; raw mode keeps the line discipline from answering for the chip.
    int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror("velmarine-lpc-sim: slave");
        return 1;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    lpcsim::LpcChip chip(opt.chip);
    chip.onEvent = [](const std::string& text) { emit("event " + text); };
    unsigned chipRate = opt.defaultRate;
    auto hostRate = [&]() {
        termios t{};
        if (::tcgetattr(slave, &t) != 0) return 0u;
        return speedToRate(::cfgetospeed(&t));
    };

    emit(slavePath);
    emit("ready");

    // Each byte carries the host's rate when it reached the chip's pin.
    uartsim::RxLine<unsigned> pending;
    Clock::time_point busyUntil{}; // the chip is erasing or programming until then
    Clock::time_point powerBack{}; // when a vanished chip is back in its boot ROM
    bool powerPending = false;
    bool garbling = false;
    unsigned pendingBaud = 0;
    {
        uartsim::Transmitter tx(master, gStop, std::chrono::milliseconds(opt.adapterLatencyMs));
        while (!gStop) {
            if (gDump) {
                gDump = 0;
                dumpFlash(opt.dumpPath, chip.flash());
            }
            // A new rate takes effect once the reply to "B" has left the chip.
            if (pendingBaud && tx.idle()) {
                chipRate = pendingBaud;
                pendingBaud = 0;
            }
            // Sleep exactly until the next paced byte is due: a millisecond timer would
            // either spin or oversleep by most of a character time at 115200 baud.
            Clock::duration most = std::chrono::milliseconds(chip.babbling() ? 1 : 20);
            if (busyUntil > Clock::now()) most = std::min<Clock::duration>(most, busyUntil - Clock::now());
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(pending.wait(most));
            timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
            pollfd p{master, POLLIN, 0};
            int ready = ::ppoll(&p, 1, &timeout, nullptr);
            if (ready > 0 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                ssize_t n = ::read(master, buf, sizeof buf);
                Clock::duration ct = opt.pace ? charTime(chipRate) : Clock::duration::zero();
                // The rate the host sent these bytes at is the rate of its port now, not
                // when the chip gets round to them: a host that closes its port restores
                // the old settings, and a chip that is slow to look (a busy machine, a
                // paced line) must not take bytes already on the wire as sent at that rate.
                if (n > 0) pending.push(buf, size_t(n), ct, hostRate());
            }
            Clock::time_point now = Clock::now();
            if (chip.dead() && opt.chip.vanishMs >= 0) {
                if (!powerPending) powerBack = now + std::chrono::milliseconds(opt.chip.vanishMs);
                powerPending = true;
                if (now >= powerBack) {
                    chip.powerUp();
                    powerPending = false;
                }
            }
            std::string out;
            Clock::duration ct = opt.pace ? charTime(chipRate) : Clock::duration::zero();
            while (pending.ready(now) && now >= busyUntil && !pendingBaud) {
                const Clock::time_point at = pending.front().due;
                uint8_t byte = pending.front().byte;
                unsigned line = pending.front().extra;
                pending.pop();
                if (!chip.synchronised() && byte == '?') {
                    if (line) chipRate = line;
                    emit("event line " + std::to_string(chipRate));
                }
                if (opt.rateCheck && chip.synchronised() && line && line != chipRate) {
                    // A UART at another rate sees framing errors, not characters.
                    if (!garbling) emit("event garbled " + std::to_string(line) + " != " + std::to_string(chipRate));
                    garbling = true;
                    continue;
                }
                garbling = false;
                bool wasRunning = chip.running();
                chip.receive(byte, out);
                if (auto busy = chip.takeBusy(); busy.time.count() > 0) {
                    // The echo goes out as usual; the answer waits for the work, and
                    // so does everything else on the line.
                    tx.send(out.substr(0, busy.from), ct);
                    out.erase(0, busy.from);
                    busyUntil = at + busy.time; // the work began when the line end arrived
                    tx.holdUntil(busyUntil);
                }
                if (unsigned b = chip.takePendingBaud()) pendingBaud = b;
                if (!wasRunning && chip.running()) dumpFlash(opt.dumpPath, chip.flash());
            }
            // Noise that answers nothing, kept flowing as fast as the line goes.
            if (chip.babbling() && tx.idle()) out += std::string(64, '#');
            tx.send(out, opt.pace ? charTime(chipRate) : Clock::duration::zero());
        }
    }
    dumpFlash(opt.dumpPath, chip.flash());
    ::close(slave);
    ::close(master);
    return 0;
}
