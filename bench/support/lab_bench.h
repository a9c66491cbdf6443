#pragma once
// What the benchmarks that drive the virtual lab share: a display that shows
// nothing (and notes when a transfer's progress ends), the packet count of a
// module's last link from the lab's event log, raw round trips over a socket of
// their own between the same two processes, and the median of repeated runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/ui/UpdaterDisplayInterface.h"
#include "bench/support/socket_io.h"
#include "tests/support/netlab.h"

namespace bench_lab {

using Clock = std::chrono::steady_clock;

// Errors still reach standard error; progress, spinner and information do not.
class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool on) override {
        if (!on) progressEnded = Clock::now();
    }
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }

    // When the last progress bar was taken down (a firmware transfer's blocks are done).
    Clock::time_point progressEnded{};
};

// Packets the module received on its last link, from the lab's event log; -1 when
// no link has ended yet.
inline long packetsOfLastLink(const netlab::SimProcess& sim, uint32_t serial) {
    long packets = -1;
    for (const std::string& e : sim.events_of(serial)) {
        auto at = e.find("disconnect tcp packets=");
        if (at != std::string::npos) packets = std::atol(e.c_str() + at + 23);
    }
    return packets;
}

// n round trips of one request and its reply of replyBytes, as raw wire bytes on a
// fresh TCP connection (no delay) to address:port. Seconds, or -1.
inline double rawRoundTrips(const std::string& address, uint16_t port, const std::vector<uint8_t>& request,
                            size_t replyBytes, long n) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> reply(replyBytes);
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        if (!bench_io::writeAll(fd, request.data(), request.size()) ||
            !bench_io::readExactly(fd, reply.data(), reply.size())) {
            close(fd);
            return -1;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return s;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The machine's load average over the last minute, to print beside a figure.
inline double loadAverage() {
    double load = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1) load = -1;
        fclose(f);
    }
    return load;
}

} // namespace bench_lab
