// A full scan of a routing module's bus (discovery of the router, 125 probes,
// three modules read) against the same number of raw round trips over a plain
// TCP socket between the same two processes. Prints the ratio; the aim is at
// most 2. Creates network namespaces and sends discovery: run it only inside
// scripts/netns.sh, as root.
//
//   scripts/netns.sh build/bench/router_scan/bench_router_scan [scans]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/lab_bench.h"
#include "tests/support/netlab.h"
#include "updater/DeviceInfo.h"
#include "updater/Updater.h"

namespace {

using bench_lab::Clock;
using namespace std::chrono_literals;

constexpr uint32_t kRouter = 0x52A0C0DE;
const char* kLab = "router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                   "bus serial=1B0B0010 model=14 address=0x10\n"
                   "bus serial=1B0B0024 model=19 address=0x24\n"
                   "bus serial=1B0B0040 model=20 address=0x40\n";

// An I2C probe of an empty bus address as wire bytes; its answer is 7 bytes.
const std::vector<uint8_t> kProbe = {0x04, 7, 8, 0, 0x12, 2, 3, 0, 0};

} // namespace

int main(int argc, char** argv) {
    if (!getenv("VELMARINE_IN_NETNS")) {
        fprintf(stderr, "run me inside scripts/netns.sh: I send discovery requests\n");
        return 2;
    }
    const int scans = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    netlab::NetLab lab(kLab);
    if (!lab.ok()) {
        fprintf(stderr, "lab: %s\n", lab.error().c_str());
        return 1;
    }
    const uint16_t port = *lab.sim().tcp_port(kRouter);

    std::vector<double> scanTimes, rawTimes;
    size_t found = 0;
    long packets = -1;
    for (int i = 0; i < scans; ++i) {
        bench_lab::QuietDisplay display;
        Updater updater("http://127.0.0.1:1/cgi/u", "/nonexistent", display);
        double took = -1;
        lab.on_host_side([&] {
            auto t0 = Clock::now();
            std::vector<DeviceInfo> devices = updater.Discover_VMNetwork_Devices(kRouter, TCPIP);
            took = std::chrono::duration<double>(Clock::now() - t0).count();
            found = devices.size();
        });
        lab.sim().wait_event("52A0C0DE disconnect tcp", 2000ms);
        packets = bench_lab::packetsOfLastLink(lab.sim(), kRouter);
        if (found != 3 || packets <= 0) {
            fprintf(stderr, "scan %d found %zu modules over %ld packets\n", i, found, packets);
            return 1;
        }
        scanTimes.push_back(took);

        double raw = -1;
        lab.on_host_side([&] { raw = bench_lab::rawRoundTrips(lab.lab_address(), port, kProbe, 7, packets); });
        if (raw <= 0) {
            fprintf(stderr, "raw round trips failed\n");
            return 1;
        }
        rawTimes.push_back(raw);
    }
    const double scan = bench_lab::median(scanTimes);
    const double raw = bench_lab::median(rawTimes);
    printf("router scan: %zu modules, %ld packets to the router, median of %d, load %.2f\n", found, packets, scans,
           bench_lab::loadAverage());
    printf("  full scan          %8.2f ms\n", scan * 1e3);
    printf("  raw round trips    %8.2f ms\n", raw * 1e3);
    printf("  ratio              %8.2f (aim: at most 2)\n", scan / raw);
    return 0;
}
