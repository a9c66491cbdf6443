// Power cuts: a module told "lose power after the N-th packet you receive" takes
// that packet in, handles it, and then loses power before any answer leaves. Its
// RAM is gone (the upgrade in progress, a loader sent to it, open transfers, the
// values written since it started); its flash keeps exactly what was written and
// verified up to then. It is away for a while (a direct module's link ends, its TCP
// port refuses connections and its USB device leaves the bus; behind a router its
// packets go unanswered) and comes back in whatever state its flash dictates:
//
//   - no firmware written since the last completed update: the application it had
//     (the old one, or the new one when the cut came after the reboot request);
//   - the application partly rewritten: the old application is no longer whole,
//     so the module starts its resident loader, which answers the upgrade entity
//     and takes a new update.
//
// The count is over the whole run of the lab (every packet the module takes in,
// on any link), so a sweep can cut at every point of a conversation, one run each.
// All of it runs on the lab's single event-loop thread.
#pragma once
#include "sim/module/events.h"
#include "sim/module/packet.h"

#include <chrono>
#include <optional>
#include <string>

namespace vmsim {

class SimModule;

struct PowerCut {
    unsigned after = 0;    // power goes after the N-th packet received (0: never)
    unsigned off_ms = 300; // and is back this much later
};

// What a module knows of its power: packets counted so far, and while it is off,
// when the power returns.
struct PowerState {
    unsigned packets = 0;
    std::optional<std::chrono::steady_clock::time_point> back_at;
};

namespace power {

// power_cut=N[:MS]: parses it into p and returns true; false for any other key.
// Throws std::runtime_error on a malformed value.
bool parse_key(const std::string& key, const std::string& value, PowerCut& p);

// The module whose packet this is on a link to `top`: a bus module behind it that
// the packet is routed to, or top itself.
SimModule& receiver(SimModule& top, const Packet& p);

// m has taken packet p in and handled it. True when it was the one after which
// the power goes: m has lost its RAM state and is off from now on. Every counted
// packet is logged as "power-packet N B0 B1" (its first two data bytes, -1: none).
bool strikes(SimModule& m, const Packet& p, std::chrono::steady_clock::time_point now, EventLog& log);

// While true the module has no power.
bool off(const SimModule& m, std::chrono::steady_clock::time_point now);

} // namespace power
} // namespace vmsim
