/*
 * Answers discovery datagrams for a list of simulated modules over one multicast UDP socket that
 * the event loop polls through the Channel interface. on_ready reads a request and sends the reply
 * of each module that is present, possibly several copies. Modules set to flood are recorded in
 * floods_, and deadline and on_time then resend their replies on a fixed period.
 */
#include "sim/module/discovery.h"
#include "sim/module/faults.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmsim {

namespace {
constexpr const char* kGroup = "232.2.2.2";
}

// The port goes in low byte first, e.g. 9000 (0x2328) becomes 0x28 then 0x23; bytes 8 to 11 and 13
// to 15 stay zero.
std::vector<uint8_t> discovery_reply(const SimModule& m, uint16_t port) {
    std::vector<uint8_t> r(16, 0);
    r[0] = 0x01;
    r[1] = m.address();
    r[2] = static_cast<uint8_t>(port);
    r[3] = static_cast<uint8_t>(port >> 8);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(m.serial() >> (8 * i));
    r[12] = m.config().model;
    return r;
}

DiscoveryResponder::DiscoveryResponder(uint16_t port, std::vector<DiscoveryEntry> entries, EventLog& log)
    : port_(port), entries_(std::move(entries)), log_(log) {
    // On any setup failure error_ is set and fd_ is left at -1, which is what ok() reports.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error_ = "discovery port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Join the group on every IPv4 interface this namespace has.
    int joined = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            ip_mreq mr{};
            ::inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
            mr.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0) ++joined;
        }
        ::freeifaddrs(list);
    }
    // The socket is kept when at least one interface accepted the group join.
    if (!joined) {
        error_ = "could not join the discovery group on any interface";
        ::close(fd_);
        fd_ = -1;
    }
}

DiscoveryResponder::~DiscoveryResponder() {
    if (fd_ >= 0) ::close(fd_);
}

void DiscoveryResponder::on_ready(short, Clock::time_point now) {
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Empty datagrams and ones not starting with 0x01 get no reply.
    if (n < 1 || buf[0] != 0x01) return;
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // Replies go to the requester's listening port, one above the request port.
    from.sin_port = htons(static_cast<uint16_t>(port_ + 1));
    for (auto& e : entries_) {
        // Modules that have vanished or lost power neither answer nor start a flood.
        if (faults::away(*e.module, now)) continue;
        log_.log(e.module->serial(), "discovery-request %s", text);
        const Misbehaviour& mis = e.module->config().mis;
        for (unsigned copy = 0; copy < mis.discovery_copies; ++copy) send_reply(e, from, 0);
        if (mis.discovery_flood_ms) {
            // One flood per module: a later request only moves it to the new requester.
            auto f = std::find_if(floods_.begin(), floods_.end(), [&](const Flood& x) { return x.entry == &e; });
            if (f == floods_.end()) {
                log_.log(e.module->serial(), "discovery-flood %u ms", mis.discovery_flood_ms);
                // next starts at now, so the first flooded reply goes at the next on_time; sent
                // starts at 1, so with spread 3 the serial offsets run 1, 2, 0, 1 and so on.
                floods_.push_back(Flood{&e, from, now, 1});
            } else {
                f->to = from;
            }
        }
    }
}

void DiscoveryResponder::send_reply(const DiscoveryEntry& e, const sockaddr_in& to, unsigned serial_offset) {
    auto r = discovery_reply(*e.module, e.port);
    const uint32_t serial = e.module->serial() + serial_offset;
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    // discovery_length only shortens the reply: 8 keeps address, port and serial but drops the
    // model.
    r.resize(std::min<std::size_t>(r.size(), e.module->config().mis.discovery_length));
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Returns the earliest due flood, or nothing when no module floods, so this channel then needs no
// timer.
std::optional<Clock::time_point> DiscoveryResponder::deadline() const {
    std::optional<Clock::time_point> first;
    for (const Flood& f : floods_)
        if (!first || f.next < *first) first = f.next;
    return first;
}

void DiscoveryResponder::on_time(Clock::time_point now) {
    for (Flood& f : floods_) {
        const Misbehaviour& mis = f.entry->module->config().mis;
        if (f.next > now) continue;
        // A flood keeps going while the module is away too: it is the kind of
        // sender that does not care.
        send_reply(*f.entry, f.to, f.sent % mis.discovery_flood_spread);
        ++f.sent;
        f.next += std::chrono::milliseconds(mis.discovery_flood_ms);
        if (f.next < now) f.next = now; // a loaded machine fell behind: no burst to catch up
    }
}

} // namespace vmsim
