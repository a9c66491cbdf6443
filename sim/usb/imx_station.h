// An i.MX module in the USB lab across its lives: the boot ROM on HID until a
// jump starts the recovery loader it was given, then the loader as a Velmarine
// module on USB; a system reset of the loader powers the chip back into its ROM.
#pragma once
#include "sim/usb/hid_rom.h"
#include "sim/usb/pty_rom.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vmusbsim {

class UsbLab;
class UsbDevice;

struct ImxConfig {
    imxsim::RomConfig rom;
    // The lab device the started loader becomes (none: the ROM stays on its own).
    std::optional<uint32_t> loader_serial;
    // Not empty: the ROM listens on a pseudo-terminal reached through a link at
    // this path instead of on USB-HID.
    std::string tty;
    // The terminal's line: paced at 115200 baud both ways (no_pace: instant), and
    // behind a USB serial adapter whose latency timer ticks this often (0: none).
    bool pace = true;
    unsigned adapter_latency_ms = 0;
    // The HID ROM drops off the bus at the N-th file-data report it takes (0: never)
    // and is back, freshly powered, vanish_ms later (-1: not by itself).
    unsigned vanish = 0;
    int vanish_ms = -1;
    // The chip loses power after the N-th report (HID) or piece (terminal) its ROM
    // takes in (0: never) and has it back power_off_ms later; see HidRom and
    // PtyRom. A power cut of the started loader (its own power_cut= key) takes
    // the chip down just the same. Either way it powers up as its flash dictates.
    unsigned power_cut = 0;
    unsigned power_off_ms = 300;
    // >= 0: the hidraw node's permission bits.
    int node_mode = -1;
};

// "fingerprint=LOW,HIGH silent answer_in_data refuse_completion drop_reply=N[:write]
// corrupt_reply=N[:write] vanish=N[:MS] power_cut=N[:MS] loader=<hex> tty=PATH no_pace adapter_latency=MS
// node_mode=OCTAL";
// throws std::runtime_error on an unknown key.
ImxConfig parse_imx(const std::string& line);

class ImxStation {
public:
    ImxStation(const ImxConfig& config, vmsim::EventLog& log);

    bool start(UsbLab& lab, std::string& error);
    // Called from the lab's pump: moves between ROM and loader when due.
    void pump(UsbLab& lab);
    // An event of a lab module; a reset of the running loader is the one that matters.
    void module_event(uint32_t serial, const std::string& event);

private:
    using Clock = std::chrono::steady_clock;
    ImxConfig config_;
    vmsim::EventLog& log_;
    std::unique_ptr<HidRom> hid_;
    std::unique_ptr<PtyRom> pty_;
    // Pending moves, taken when their time comes so that the answer to the
    // request that caused them still reaches the host.
    std::optional<Clock::time_point> to_loader_, to_rom_;
    // A ROM that dropped off and comes back by itself.
    std::optional<Clock::time_point> rom_back_;
    // The chip without power, and when it has it back.
    std::optional<Clock::time_point> power_back_;
    // A power cut the started loader reported, with how long it is off.
    std::optional<unsigned> loader_cut_ms_;
    bool loader_on_bus_ = false;
    // Power returns: the application in flash when it is whole, else the ROM.
    void power_up(UsbLab& lab, UsbDevice* loader);
};

} // namespace vmusbsim
