// An i.MX boot ROM in serial download mode on a pseudo-terminal inside the USB
// lab, so that a loader it starts can appear on the lab's USB bus. The terminal
// is reached through a symbolic link at a path the caller chooses.
#pragma once
#include "sim/imx/imx_rom.h"
#include "sim/module/events.h"
#include "sim/uart/paced_line.h"
#include "sim/usb/rom_watch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace vmusbsim {

class PtyRom {
public:
    // Its events are logged under this serial number.
    static constexpr uint32_t EVENT_SERIAL = 0x1FC90130;

    // pace: the line takes a character time per byte at 115200 baud both ways;
    // adapterLatencyMs: answers reach the host in the latency-timer ticks of a USB
    // serial adapter (0: straight from the UART).
    PtyRom(const imxsim::RomConfig& config, vmsim::EventLog& log, bool pace = true, unsigned adapterLatencyMs = 0);
    ~PtyRom();
    PtyRom(const PtyRom&) = delete;
    PtyRom& operator=(const PtyRom&) = delete;

    // Opens the terminal and points link at its slave side; false with a message.
    bool open(const std::string& link, std::string& error);
    // Moves bytes both ways; a command left half-sent on a quiet line is dropped.
    void pump();
    std::optional<uint32_t> take_jump() { return watch_.take_jump(); }
    // Once the loader runs, the ROM no longer listens on the line.
    void started() { running_loader_ = true; }
    // A power cycle: back in the ROM, which forgets what was loaded.
    void reset();
    // Makes the chip lose power after the n-th piece it takes in (a command, or
    // up to 1024 bytes of file data; see ImxRom::pieces), counted over the lab's
    // whole run (0: never; it strikes once). The piece is carried out, then the
    // power goes before any answer leaves: the terminal closes and its link goes
    // away until power_up(). Counted pieces are logged as "rom-power-report N
    // KIND" as on USB-HID.
    void power_cut_at(unsigned n) { power_cut_at_ = n; }
    bool take_power_cut() {
        bool p = power_cut_due_;
        power_cut_due_ = false;
        return p;
    }
    // Power is back: a fresh ROM on a new terminal behind the same link (when the
    // cut closed it); false with a message.
    bool power_up(std::string& error);

private:
    imxsim::RomConfig config_;
    vmsim::EventLog& log_;
    std::unique_ptr<imxsim::ImxRom> rom_;
    RomWatch watch_;
    int master_ = -1, keep_ = -1;
    std::string link_;
    bool running_loader_ = false;
    unsigned power_cut_at_ = 0, pieces_counted_ = 0;
    bool power_cut_due_ = false, powered_off_ = false;
    void close_terminal();
    std::chrono::steady_clock::time_point last_byte_;
    std::chrono::steady_clock::duration per_char_;
    std::chrono::milliseconds latency_;
    uartsim::RxLine<> line_;
    std::atomic<int> stop_{0};
    std::unique_ptr<uartsim::Transmitter> tx_;
};

} // namespace vmusbsim
