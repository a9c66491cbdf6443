/*
 * Builds the lab's modules and serves them from one event loop. The constructor makes a SimModule
 * per configured module and attaches bus modules to their router. start then opens a TCP listener
 * or serial port for each direct module, plus a discovery responder when any TCP module exists,
 * and prints one line per item and then "ready". run repeatedly polls every channel, passing
 * readiness and expired deadlines to it, drops closed channels and adopts the ones they spawned.
 * start must succeed before run.
 */
#include "sim/module/lab.h"

#include "sim/module/discovery.h"
#include "sim/module/serial_transport.h"
#include "sim/module/tcp_transport.h"

#include <algorithm>
#include <poll.h>

namespace vmsim {

Lab::Lab(const LabConfig& cfg) : cfg_(cfg) {
    for (auto& m : cfg_.modules) {
        ModuleConfig mc = m;
        // A lab-wide flash directory replaces each module's own.
        if (!cfg_.flash_dir.empty()) mc.flash_dir = cfg_.flash_dir;
        modules_.push_back(std::make_unique<SimModule>(mc, log_));
    }
    // Attaching happens after every module exists, so a router listed after its bus modules still
    // gets them; a bus whose parent serial matches no module stays unattached.
    for (auto& m : modules_)
        if (m->config().role == Role::Bus)
            if (SimModule* r = module(m->config().parent)) r->attach(m.get());
}

// Linear search; with repeated serials the first module wins.
SimModule* Lab::module(uint32_t serial) const {
    for (auto& m : modules_)
        if (m->serial() == serial) return m.get();
    return nullptr;
}

// Stops at the first channel that fails, with error_ set for the caller.
bool Lab::start(std::FILE* out) {
    if (!cfg_.events_path.empty() && !log_.open(cfg_.events_path)) {
        error_ = "cannot write the event log " + cfg_.events_path;
        return false;
    }
    const auto now = Clock::now();
    std::vector<DiscoveryEntry> tcp;
    for (auto& m : modules_) {
        const auto& c = m->config();
        if (c.transport == Transport::Tcp) {
            auto l = std::make_unique<TcpListener>(*m, log_);
            if (!l->ok()) {
                error_ = l->error();
                return false;
            }
            // These stdout lines tell the test which port or device path serves each serial.
            std::fprintf(out, "tcp %08X %u\n", c.serial, l->port());
            tcp.push_back({m.get(), l->port()});
            channels_.push_back(std::move(l));
        } else if (c.transport == Transport::Serial) {
            auto s = std::make_unique<SerialPort>(*m, log_, now);
            if (!s->ok()) {
                error_ = s->error();
                return false;
            }
            std::fprintf(out, "serial %08X %s\n", c.serial, s->path().c_str());
            channels_.push_back(std::move(s));
        } else if (c.role == Role::Bus) {
            std::fprintf(out, "bus %08X %08X 0x%02X\n", c.serial, c.parent, c.address);
        }
    }
    // Discovery only advertises TCP modules, so it is not opened without one.
    if (cfg_.discovery && !tcp.empty()) {
        auto d = std::make_unique<DiscoveryResponder>(cfg_.discovery_port, std::move(tcp), log_);
        if (!d->ok()) {
            error_ = d->error();
            return false;
        }
        std::fprintf(out, "discovery %u\n", cfg_.discovery_port);
        channels_.push_back(std::move(d));
    }
    std::fprintf(out, "ready\n");
    // Flushed so that a reader on a pipe sees "ready" at once.
    std::fflush(out);
    return true;
}

void Lab::run(const std::atomic<bool>& stop) {
    std::vector<pollfd> fds;
    while (!stop.load()) {
        auto now = Clock::now();
        // The stop flag is looked at at least every 100 ms.
        auto wake = now + std::chrono::milliseconds(100);
        fds.clear();
        for (auto& c : channels_) {
            short ev = c->events();
            // A channel with no interest gets fd -1, which poll ignores, keeping fds[i] aligned
            // with channels_[i].
            fds.push_back(pollfd{ev ? c->fd() : -1, ev, 0});
            if (auto d = c->deadline()) wake = std::min(wake, *d);
        }
        // Rounded up so poll does not wake just before a deadline and spin: 30.2 ms left waits 31
        // ms; a passed deadline waits 0.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(ms, 0)));
        now = Clock::now();
        // New channels are held back until the pass ends, because appending to channels_ now would
        // run past fds.
        std::vector<std::unique_ptr<Channel>> born;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            Channel& c = *channels_[i];
            // When poll fails (n is -1) readiness is ignored, but due deadlines still fire.
            if (n > 0 && fds[i].revents) c.on_ready(fds[i].revents, now);
            if (auto d = c.deadline(); d && *d <= now) c.on_time(now);
            for (auto& s : c.spawned) born.push_back(std::move(s));
            c.spawned.clear();
        }
        // Closed channels are removed only after every channel had its turn this pass.
        std::erase_if(channels_, [](const std::unique_ptr<Channel>& c) { return c->closed(); });
        for (auto& b : born) channels_.push_back(std::move(b));
    }
}

} // namespace vmsim
