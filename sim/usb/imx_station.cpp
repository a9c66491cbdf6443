/*
 * Reads the --imx option line into a configuration and runs the i.MX station, which holds either a
 * USB-HID boot ROM or a terminal ROM depending on whether a tty path was given. pump, run under
 * the lab lock, turns the flags the ROM objects raise (vanish, power cut, jump) and the notes
 * module_event leaves into deadlines. On a later pump, once a deadline is due, the move it stands
 * for is carried out. Each move changes what is on the bus: after a jump the ROM goes off and the
 * loader comes on; after the loader's reset event the loader goes off and the ROM is reset; after
 * a power cut power_up picks the application in flash or the ROM.
 */
#include "sim/usb/imx_station.h"

#include "sim/usb/lab_lock.h"
#include "sim/usb/usb_lab.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace vmusbsim {

namespace {
// How long a move waits: the answer to the jump or the reset is still on its
// way to the host, and a real chip takes a moment to come up on the bus.
constexpr auto kSettle = std::chrono::milliseconds(150);
// The system entity's reset action.
constexpr const char* kResetEvent = "call 11";
} // namespace

// Words are split on whitespace; a word without '=' gets an empty value. Keys that need a number
// and get none fail inside stoul or stoi, which throw std::invalid_argument.
ImxConfig parse_imx(const std::string& line) {
    ImxConfig c;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (k == "fingerprint") {
            unsigned long lo = 0, hi = 0;
            // Both hex words must match around the comma: "fingerprint=1A,2B" gives low 0x1A and
            // high 0x2B, each cast to 32 bits.
            if (std::sscanf(v.c_str(), "%lx,%lx", &lo, &hi) != 2)
                throw std::runtime_error("fingerprint=LOW,HIGH takes two hexadecimal words");
            c.rom.fingerprintLow = static_cast<uint32_t>(lo);
            c.rom.fingerprintHigh = static_cast<uint32_t>(hi);
        } else if (k == "silent") {
            c.rom.silent = true;
        } else if (k == "answer_in_data") {
            c.rom.answerInData = true;
        } else if (k == "refuse_completion") {
            c.rom.refuseCompletion = true;
        } else if (k == "drop_reply" || k == "corrupt_reply") {
            // The count comes before an optional colon. "drop_reply=3" leaves the writes flag
            // false, "drop_reply=3:write" sets it, and any other suffix is refused.
            const auto colon = v.find(':');
            const unsigned long n = std::stoul(v.substr(0, colon));
            if (n == 0) throw std::runtime_error(k + " counts from 1");
            const bool writes = colon != std::string::npos;
            if (writes && v.substr(colon + 1) != "write")
                throw std::runtime_error(k + "=N:write is the only kind of answer to count");
            (k == "drop_reply" ? c.rom.dropReply : c.rom.corruptReply) = static_cast<unsigned>(n);
            (k == "drop_reply" ? c.rom.dropCountsWrites : c.rom.corruptCountsWrites) = writes;
        } else if (k == "vanish") {
            // "vanish=5:200" drops the ROM at its 5th file-data report and brings it back 200 ms
            // later. Without a colon vanish_ms stays -1.
            const auto colon = v.find(':');
            c.vanish = static_cast<unsigned>(std::stoul(v.substr(0, colon)));
            if (c.vanish == 0) throw std::runtime_error("vanish counts from 1");
            if (colon != std::string::npos) c.vanish_ms = std::stoi(v.substr(colon + 1));
        } else if (k == "power_cut") {
            const auto colon = v.find(':');
            c.power_cut = static_cast<unsigned>(std::stoul(v.substr(0, colon)));
            if (c.power_cut == 0) throw std::runtime_error("power_cut counts from 1");
            // Without a colon power_off_ms keeps its default of 300.
            if (colon != std::string::npos) c.power_off_ms = static_cast<unsigned>(std::stoul(v.substr(colon + 1)));
        } else if (k == "tty") {
            c.tty = v;
        } else if (k == "no_pace") {
            c.pace = false;
        } else if (k == "adapter_latency") {
            c.adapter_latency_ms = static_cast<unsigned>(std::stoul(v));
        } else if (k == "node_mode") {
            // The value is read as octal and masked to permission bits: "node_mode=600" gives
            // 0600.
            c.node_mode = static_cast<int>(std::stoul(v, nullptr, 8) & 07777);
        } else if (k == "loader") {
            c.loader_serial = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
        } else {
            throw std::runtime_error("unknown --imx key " + k);
        }
    }
    return c;
}

// Only one of hid_ and pty_ is created, and later methods branch on which one is set. vanish and
// node_mode reach only the HID ROM.
ImxStation::ImxStation(const ImxConfig& config, vmsim::EventLog& log) : config_(config), log_(log) {
    if (config.tty.empty()) {
        hid_ = std::make_unique<HidRom>(config.rom, log);
        hid_->vanish_at(config.vanish);
        hid_->power_cut_at(config.power_cut);
        hid_->set_node_mode(config.node_mode);
    } else {
        pty_ = std::make_unique<PtyRom>(config.rom, log, config.pace, config.adapter_latency_ms);
        pty_->power_cut_at(config.power_cut);
    }
}

bool ImxStation::start(UsbLab& lab, std::string& error) {
    // The loader must already exist as a lab device so that later moves can plug it. The error
    // shows its serial as eight hex digits.
    if (config_.loader_serial && !lab.device(*config_.loader_serial)) {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", *config_.loader_serial);
        error = std::string("--imx loader=") + b + " names no --usb device";
        return false;
    }
    if (pty_) return pty_->open(config_.tty, error);
    return hid_->plug(lab.testbed(), lab.take_devnum(), error);
}

void ImxStation::module_event(uint32_t serial, const std::string& event) {
    // Runs inside the module's handling, under the lab lock: only note it.
    if (!config_.loader_serial || serial != *config_.loader_serial) return;
    // A reset schedules the move back to the ROM kSettle later, unless one is already pending.
    if (event == kResetEvent && !to_rom_) to_rom_ = Clock::now() + kSettle;
    unsigned n = 0, off_ms = 0;
    // "power-cut 4 off-ms 250" stores 250 for the next pump to act on.
    if (std::sscanf(event.c_str(), "power-cut %u off-ms %u", &n, &off_ms) == 2) loader_cut_ms_ = off_ms;
}

void ImxStation::power_up(UsbLab& lab, UsbDevice* loader) {
    // The boot ROM starts the application when flash holds a whole one (written
    // by an earlier loader); a loader that lived only in RAM is gone either way.
    if (loader && loader->module().boot_from_flash()) {
        log_.log(HidRom::EVENT_SERIAL, "power-up application %08X", loader->serial());
        // The loader is plugged only if it is not already on the bus. loader_on_bus_ is set even
        // when the plug fails.
        if (!loader->plugged() && !lab.plug(*loader))
            log_.log(loader->serial(), "loader-plug-failed %s", lab.error().c_str());
        loader_on_bus_ = true;
        return;
    }
    log_.log(HidRom::EVENT_SERIAL, "power-up rom");
    std::string error;
    if (pty_) {
        if (!pty_->power_up(error)) log_.log(PtyRom::EVENT_SERIAL, "rom-tty-failed %s", error.c_str());
    } else {
        // The reset comes before the plug so that the ROM appears with its memory forgotten. It is
        // plugged only if a vanish had unplugged it.
        hid_->reset();
        if (!hid_->plugged() && !hid_->plug(lab.testbed(), lab.take_devnum(), error))
            log_.log(HidRom::EVENT_SERIAL, "rom-plug-failed %s", error.c_str());
    }
}

void ImxStation::pump(UsbLab& lab) {
    std::lock_guard<std::recursive_mutex> lock(lab_lock());
    // One time is taken for the whole pass, so deadlines set here and checks made below use the
    // same now.
    const auto now = Clock::now();
    if (pty_) pty_->pump();
    UsbDevice* loader = config_.loader_serial ? lab.device(*config_.loader_serial) : nullptr;
    if (hid_ && hid_->take_vanish()) {
        // Power lost mid-conversation: off the bus now, back later with its
        // memory forgotten, or only when the board is repaired.
        hid_->unplug(lab.testbed());
        // A power cut sets power_back_. A plain vanish sets rom_back_ only when vanish_ms >= 0;
        // with -1 nothing here brings the ROM back.
        if (hid_->take_power_cut())
            power_back_ = now + std::chrono::milliseconds(config_.power_off_ms);
        else if (config_.vanish_ms >= 0)
            rom_back_ = now + std::chrono::milliseconds(config_.vanish_ms);
    }
    if (pty_ && pty_->take_power_cut()) power_back_ = now + std::chrono::milliseconds(config_.power_off_ms);
    // All pending moves are cleared so that a stale to_loader_ or to_rom_ cannot fire while the
    // chip is off. Power returns after the loader's own off time.
    if (loader_cut_ms_ && loader) {
        // The loader ran from RAM: with the power it is gone for good, whatever
        // the module would do on its own. Nothing is pending any more either.
        lab.cancel_reenumerate(*loader);
        loader_on_bus_ = false;
        to_loader_.reset();
        to_rom_.reset();
        power_back_ = now + std::chrono::milliseconds(*loader_cut_ms_);
        loader_cut_ms_.reset();
    }
    // When the deadline is due, power_up decides between the flash application and the ROM.
    if (power_back_ && *power_back_ <= now) {
        power_back_.reset();
        power_up(lab, loader);
    }
    // The ROM comes back reset under a fresh device number, e.g. 200 ms after a "vanish=5:200"
    // drop.
    if (rom_back_ && *rom_back_ <= now) {
        rom_back_.reset();
        hid_->reset();
        std::string error;
        if (!hid_->plug(lab.testbed(), lab.take_devnum(), error))
            log_.log(HidRom::EVENT_SERIAL, "rom-plug-failed %s", error.c_str());
    }
    // The jump is taken on every pass so that the flag is cleared, but it schedules a move only
    // when a loader is configured.
    if (auto jump = hid_ ? hid_->take_jump() : pty_->take_jump(); jump && config_.loader_serial) {
        to_loader_ = now + kSettle;
        if (pty_) pty_->started();
    }
    // The move waits kSettle (150 ms) so that the answer to the jump leaves first. The HID ROM is
    // unplugged before the loader appears.
    if (to_loader_ && *to_loader_ <= now && loader) {
        to_loader_.reset();
        if (hid_) hid_->unplug(lab.testbed());
        if (!loader_on_bus_ && !lab.plug(*loader))
            log_.log(loader->serial(), "loader-plug-failed %s", lab.error().c_str());
        loader_on_bus_ = true;
        log_.log(HidRom::EVENT_SERIAL, "rom-started-loader %08X", loader->serial());
    }
    // The loader leaves the bus. A terminal ROM is reset in place, while the HID ROM is reset and
    // plugged again under a new device number.
    if (to_rom_ && *to_rom_ <= now && loader) {
        to_rom_.reset();
        lab.unplug(*loader);
        loader_on_bus_ = false;
        if (pty_) {
            pty_->reset();
            log_.log(PtyRom::EVENT_SERIAL, "rom-reset");
        } else {
            hid_->reset();
            std::string error;
            if (!hid_->plug(lab.testbed(), lab.take_devnum(), error))
                log_.log(HidRom::EVENT_SERIAL, "rom-plug-failed %s", error.c_str());
        }
    }
}

} // namespace vmusbsim
