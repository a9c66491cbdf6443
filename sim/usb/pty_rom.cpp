/*
 * Runs an i.MX boot ROM model behind a pseudo-terminal whose slave side is reached through a
 * symbolic link. open() creates the terminal, and pump(), called every few milliseconds, reads the
 * host's bytes into a paced receive line, hands them to the ROM one character time apart, and
 * sends the ROM's answers back through a Transmitter on the master side. ROM events go to the
 * event log and to a RomWatch that tracks loaded memory and jumps into it. An armed power cut
 * closes the terminal in the middle of pump(), and power_up() reopens a fresh one behind the same
 * link.
 */
#include "sim/usb/pty_rom.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vmusbsim {

namespace {
// A pause this long ends whatever half command was on the line.
constexpr auto kQuietLine = std::chrono::milliseconds(50);
} // namespace

namespace {
// Used only to derive the per-character time when pacing is on.
constexpr unsigned kRomRate = 115200;
} // namespace

PtyRom::PtyRom(const imxsim::RomConfig& config, vmsim::EventLog& log, bool pace, unsigned adapterLatencyMs)
    : config_(config), log_(log),
      per_char_(pace ? uartsim::charTime(kRomRate) : std::chrono::steady_clock::duration::zero()),
      latency_(adapterLatencyMs) {
    // Builds the first ROM, so rom_ is set before any pump().
    reset();
}

PtyRom::~PtyRom() {
    close_terminal();
}

void PtyRom::close_terminal() {
    // Raised before the transmitter is destroyed, since it was built holding stop_.
    stop_ = 1;
    tx_.reset();
    if (!link_.empty()) ::unlink(link_.c_str());
    if (keep_ >= 0) ::close(keep_);
    if (master_ >= 0) ::close(master_);
    // Marking both descriptors closed makes pump() return early and keeps a second call from the
    // destructor from closing them again.
    keep_ = master_ = -1;
    // A fresh line, so bytes from the dead terminal are never fed to the next ROM.
    line_ = uartsim::RxLine<>{};
}

bool PtyRom::power_up(std::string& error) {
    // Every power-up starts a new ROM; a terminal that is still open is kept as it is.
    reset();
    if (!powered_off_) return true;
    powered_off_ = false;
    // Cleared so the transmitter built by open() does not start out stopped.
    stop_ = 0;
    return open(link_, error);
}

void PtyRom::reset() {
    rom_ = std::make_unique<imxsim::ImxRom>(config_);
    watch_ = RomWatch{};
    running_loader_ = false;
    // Replacing rom_ drops the earlier callback along with the earlier ROM.
    rom_->onEvent = [this](const std::string& e) {
        log_.log(EVENT_SERIAL, "rom %s", e.c_str());
        watch_.event(e);
    };
}

bool PtyRom::open(const std::string& link, std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    // ptsname returns a shared buffer, so the name is copied at once.
    const std::string slave = ::ptsname(master_);
    // A slave side kept open spares the master a hang-up between two hosts.
    keep_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (keep_ < 0 || ::tcgetattr(keep_, &tio) != 0) {
        error = "cannot open " + slave;
        return false;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(keep_, TCSANOW, &tio);
    ::unlink(link.c_str());
    if (::symlink(slave.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link + ": " + std::strerror(errno);
        return false;
    }
    link_ = link;
    // Starts the quiet-line timer now, so lineIdle() does not fire on the first pump().
    last_byte_ = std::chrono::steady_clock::now();
    tx_ = std::make_unique<uartsim::Transmitter>(master_, stop_, latency_);
    log_.log(EVENT_SERIAL, "rom-tty %s", slave.c_str());
    return true;
}

void PtyRom::pump() {
    if (master_ < 0) return;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) {
        // Bytes arriving while the loader runs are read and dropped.
        if (!running_loader_) line_.push(buf, static_cast<std::size_t>(n), per_char_);
    }
    // The ROM sees each byte a character time after the one before; called every
    // few milliseconds, the pump hands it whatever has arrived by now.
    const auto now = std::chrono::steady_clock::now();
    std::string out;
    bool any = false;
    while (line_.ready(now)) {
        any = true;
        if (!running_loader_) {
            // A change in the piece count across receive() shows that this byte finished a piece;
            // inData() is read beforehand so the kind names the piece just finished.
            const unsigned before = rom_->pieces();
            const bool data = rom_->inData();
            rom_->receive(line_.front().byte, out);
            if (power_cut_at_ && rom_->pieces() != before && pieces_counted_ < power_cut_at_) {
                char kind[8] = "data";
                if (!data) std::snprintf(kind, sizeof kind, "%04X", rom_->lastCommand());
                log_.log(EVENT_SERIAL, "rom-power-report %u %s", ++pieces_counted_, kind);
                // With power_cut_at(3), the third counted piece is logged as report 3 and then
                // cuts; pieces_counted_ stays at 3, so it never strikes again.
                if (pieces_counted_ == power_cut_at_) {
                    // Carried out; nothing it earned leaves, and the line goes dead.
                    log_.log(EVENT_SERIAL, "rom-power-cut %u", pieces_counted_);
                    const std::string link = link_;
                    close_terminal();
                    link_ = link;
                    reset();
                    powered_off_ = true;
                    power_cut_due_ = true;
                    // Returns before the send below, so nothing this piece produced reaches the
                    // host.
                    return;
                }
            }
        }
        line_.pop();
    }
    if (any || !line_.empty())
        last_byte_ = now;
    else if (now - last_byte_ > kQuietLine)
        rom_->lineIdle();
    // Answers from every byte handled in this pump() go out together.
    if (tx_) tx_->send(out, per_char_);
}

} // namespace vmusbsim
