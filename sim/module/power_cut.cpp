#include "sim/module/power_cut.h"

#include "sim/module/module.h"

#include <stdexcept>

namespace vmsim {

namespace power {

namespace {

using Clock = std::chrono::steady_clock;

unsigned number(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("power_cut: '" + text + "' is not a number");
    return static_cast<unsigned>(std::stoul(text));
}

} // namespace

bool parse_key(const std::string& key, const std::string& value, PowerCut& p) {
    if (key != "power_cut") return false;
    const auto colon = value.find(':');
    p.after = number(value.substr(0, colon));
    if (p.after == 0) throw std::runtime_error("power_cut counts from 1");
    if (colon != std::string::npos) p.off_ms = number(value.substr(colon + 1));
    return true;
}

SimModule& receiver(SimModule& top, const Packet& p) {
    if (p.address != top.address() && !(p.address & 1))
        if (SimModule* bus = top.bus_module(p.address); bus && top.routes_to(p.address)) return *bus;
    return top;
}

bool strikes(SimModule& m, const Packet& p, Clock::time_point now, EventLog& log) {
    const PowerCut& cut = m.config().power;
    if (!cut.after || off(m, now)) return false;
    PowerState& s = m.power_state();
    // Each counted packet is logged with its first two data bytes (-1: none), so
    // a sweep can count the packets of a clean run and find where its phases change.
    const int b0 = p.data.size() > 0 ? p.data[0] : -1, b1 = p.data.size() > 1 ? p.data[1] : -1;
    log.log(m.serial(), "power-packet %u %d %d", ++s.packets, b0, b1);
    if (s.packets != cut.after) return false;
    s.back_at = now + std::chrono::milliseconds(cut.off_ms);
    const bool in_loader = m.lose_power(cut.off_ms);
    log.log(m.serial(), "power-cut %u off-ms %u back-in %s", s.packets, cut.off_ms, in_loader ? "loader" : "firmware");
    return true;
}

bool off(const SimModule& m, Clock::time_point now) {
    if (!m.config().power.after) return false;
    PowerState& s = m.power_state();
    if (s.back_at && now >= *s.back_at) s.back_at.reset();
    return s.back_at.has_value();
}

} // namespace power

bool SimModule::lose_power(unsigned off_ms) {
    // Flash keeps what was written; the lab shows it as a reboot would.
    save_flash();
    // What lives in RAM goes; the options start again from what the module is
    // (its flash: identity, build and version of the application it runs).
    init_options();
    up_ = Upgrade{};
    if (application_torn_) up_.phase = UpgradePhase::Loader;
    bytes_rx_.clear();
    fx_ = FactoryXfer{};
    handles_.clear();
    loader_.clear();
    force_route_ = false;
    reboot_ = false;
    restart_.reset();
    // A direct module's link and USB device go with the power; behind a router
    // the bus is still there, the module just stops answering.
    if (cfg_.role != Role::Bus) restart_ = Restart{off_ms, cfg_.serial};
    return application_torn_;
}

} // namespace vmsim
