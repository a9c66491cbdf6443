// A full scan of a routing module's bus (discovery of the router, 125 probes,
// three modules read) against the same number of raw round trips over a plain
// TCP socket between the same two processes. Prints the ratio; the aim is at
// most 2. Beside it, the same steps walked one by one with the same classes, so
// that each phase's share shows: discovery, connect, route to me, the probes,
// the module reads, and the route released with the link closed. Creates network
// namespaces and sends discovery: run it only inside scripts/netns.sh, as root.
//
//   scripts/netns.sh build/bench/router_scan/bench_router_scan [scans]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_line.h"
#include "bench/support/lab_bench.h"
#include "lib/common/discover.h"
#include "lib/object/I2CClass.h"
#include "lib/object/SystemClass.h"
#include "tests/support/netlab.h"
#include "updater/DeviceInfo.h"
#include "updater/Updater.h"
#include "updater/Updater_discover.h"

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

using Corvane::Velmarine::I2CClass;
using Corvane::Velmarine::Module;
using Corvane::Velmarine::SystemClass;

// Longer than a closed connection is given to settle before the same module is
// connected again.
constexpr auto kAfterClose = std::chrono::milliseconds(30);

constexpr int kPhases = 6;
const char* const kPhaseNames[kPhases] = {"discovery",  "connect",      "route to me",
                                          "125 probes", "module reads", "route off, disconnect"};

// The listing's steps one by one; seconds per phase, all -1 on a failure.
std::vector<double> scanPhases(UpdaterDisplayInterface& display) {
    std::vector<double> t(kPhases, -1);
    auto mark = Clock::now();
    auto lap = [&](int phase) {
        const auto now = Clock::now();
        t[phase] = std::chrono::duration<double>(now - mark).count();
        mark = now;
    };
    linkSpec* found = aDiscovery_FindModule(TCPIP, kRouter, aDISCOVERY_LOCALHOST);
    if (found == nullptr) return t;
    const linkSpec spec = *found;
    aLinkSpec_Destroy(&found);
    lap(0);
    Module router(2, static_cast<uint8_t>(0));
    _disableEther(router, display);
    if (router.connectFromSpec(spec) != aErrNone) return t;
    lap(1);
    SystemClass routerSys;
    routerSys.init(&router, 0);
    if (routerSys.routeToMe(1) != aErrNone) return t;
    lap(2);
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(3);
    std::vector<uint8_t> present;
    for (unsigned a = 2; a <= 252; a += 2) {
        if (a == router.getModuleAddress()) continue;
        const uint8_t probe[2] = {0, 0};
        if (bus.write(static_cast<uint8_t>(a), sizeof probe, probe) == aErrNone) present.push_back(uint8_t(a));
    }
    lap(3);
    for (uint8_t address : present) {
        Module module(address, false, 0);
        _disableEther(module, display);
        if (module.connectThroughLinkModule(&router) != aErrNone) return t;
        SystemClass sys;
        sys.init(&module, 0);
        uint32_t serial = 0;
        uint8_t model = 0;
        DeviceInfo info;
        sys.getSerialNumber(&serial);
        _get_build_number(module);
        _get_version(module, info);
        sys.getModel(&model);
        module.disconnect();
    }
    lap(4);
    routerSys.routeToMe(0);
    router.disconnect();
    lap(5);
    return t;
}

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
    std::vector<std::vector<double>> phaseTimes(kPhases);
    size_t found = 0;
    long packets = -1;
    for (int i = 0; i < scans; ++i) {
        bench_lab::QuietDisplay display;
        Updater updater("http://127.0.0.1:1/cgi/u", "/nonexistent", display);
        double took = -1;
        // A listing starts in a fresh process, long after any earlier close of
        // the router's connection: let the last one here settle first.
        std::this_thread::sleep_for(kAfterClose);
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

        std::vector<double> phases;
        std::this_thread::sleep_for(kAfterClose);
        lab.on_host_side([&] {
            bench_lab::QuietDisplay quiet;
            phases = scanPhases(quiet);
        });
        lab.sim().wait_event("52A0C0DE disconnect tcp", 2000ms);
        for (int k = 0; k < kPhases; ++k) phaseTimes[k].push_back(phases[k]);
    }
    const double scan = bench_lab::median(scanTimes);
    const double raw = bench_lab::median(rawTimes);
    printf("router scan: %zu modules, %ld packets to the router, median of %d, load %.2f\n", found, packets, scans,
           bench_lab::loadAverage());
    printf("  full scan          %8.2f ms\n", scan * 1e3);
    printf("  raw round trips    %8.2f ms\n", raw * 1e3);
    printf("  ratio              %8.2f (aim: at most 2)\n", scan / raw);
    printf("  the same steps one by one (median of each):\n");
    for (int k = 0; k < kPhases; ++k)
        printf("    %-22s %8.2f ms\n", kPhaseNames[k], bench_lab::median(phaseTimes[k]) * 1e3);
    bench_line::print("router_scan", "router scan, 125 probes + 3 modules", scan * 1e3, raw * 1e3,
                      "raw round trips, same count", "ms", "ratio<=2");
    return 0;
}
