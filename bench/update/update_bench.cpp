// A 512 KiB firmware update over TCP loopback, once on the packet path (one data
// packet of 26 bytes and its acknowledgement at a time, as with -m 0) and once on
// the default path (each block one byte-string write, the link's writer pooling its
// packets), against raw round trips of the same data packets between the same two
// processes. Prints the packet path's time against its round trips at raw speed
// (aim: at most 1.3) and the default path's speed-up over the packet path (aim: at
// least 10). Timed: the firmware phase (blocks, sums, writes and the reboot); the
// reboot's share (the wait for the module's link to drop) is shown beside it. Each
// round is printed with the load average, the summary gives the medians.
//
// The block size is the one the simulated module announces (2048 unless given).
// Every block costs the default path three round trips (its byte-string write,
// the sum, the write) and the packet path one per 26 bytes plus two, so blocks
// of n bytes bound the speed-up near (n / 26 + 2) / 3: about 4 for 256 bytes.
//
// The simulated module listens on loopback only; still run it inside
// scripts/netns.sh like every program that starts the virtual lab:
//
//   scripts/netns.sh build/bench/update/bench_update [rounds] [block size]
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_line.h"
#include "bench/support/lab_bench.h"
#include "lib/object/Module.h"
#include "tests/support/netlab.h"
#include "tests/support/temp_dir.h"
#include "tools/birdtool/birdwriter.h"
#include "updater/BirdFile.h"
#include "updater/UpdaterEntity.h"
#include "updater/Updater_update.h"

namespace {

using bench_lab::Clock;
using bench_lab::median;
using bench_lab::QuietDisplay;
using namespace std::chrono_literals;
using Corvane::Velmarine::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 6;
constexpr size_t kImageBytes = 512 * 1024;

// A 26-byte upgrade data packet as wire bytes; its acknowledgement is 5 bytes.
std::vector<uint8_t> dataPacket() {
    std::vector<uint8_t> p = {kAddress, 28, 0x5F, 0x01};
    for (int i = 4; i < 30; ++i) p.push_back(static_cast<uint8_t>(i));
    return p;
}

std::unique_ptr<Module> connectOnce(uint16_t port) {
    auto m = std::make_unique<Module>(kAddress, true, static_cast<uint8_t>(0));
    Corvane::Velmarine::aEtherConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    m->setConfig(direct);
    linkSpec s{};
    s.type = TCPIP;
    s.serialNumber = kSerial;
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    s.ipAddress = a.s_addr;
    s.ipPort = port;
    if (m->connectFromSpec(s) != aErrNone) return nullptr;
    return m;
}

// The module rebooted at the end of the last update and is away for a moment:
// try again for a bounded time, as a host waiting for it would.
std::unique_ptr<Module> connect(uint16_t port) {
    const auto until = Clock::now() + 3s;
    for (;;) {
        if (auto m = connectOnce(port)) return m;
        if (Clock::now() > until) return nullptr;
        std::this_thread::sleep_for(10ms);
    }
}

// n round trips of the same data packet through the link engine (request out, the
// acknowledgement awaited), on a module whose loader runs.
double engineRoundTrips(Module& m, long n) {
    UpdaterEntity entity;
    entity.init(&m, 0, false, false);
    uint8_t data[27] = {UpdaterEntity::val_UPGRADE_DATA};
    for (int i = 1; i < 27; ++i) data[i] = static_cast<uint8_t>(i);
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        if (entity.sendPacket(cmdUPGRADE, sizeof data, data) != aErrNone) return -1;
        uint8_t reply[32], length = 2;
        const uint8_t match[2] = {cmdUPGRADE, UpdaterEntity::val_UPGRADE_DATA};
        if (entity.receivePacket(match, &length, reply) != aErrNone) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Phase {
    double total = -1;  // seconds: blocks, sums, writes and the reboot
    double reboot = -1; // of which the wait for the rebooting module's link to drop
};

// One update's firmware phase; the loader phase before it is not timed.
Phase update(uint16_t port, BirdFile& image, bool ueiBytes) {
    QuietDisplay display;
    auto m = connect(port);
    if (!m || _transfer_loader(display, *m, image) != aErrNone) return {};
    const auto t0 = Clock::now();
    aErr err = _transfer_firmware(display, *m, image, false, ueiBytes);
    const auto t1 = Clock::now();
    if (err != aErrNone) {
        fprintf(stderr, "update failed: %d\n", err);
        return {};
    }
    return {std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t1 - display.progressEnded).count()};
}

} // namespace

int main(int argc, char** argv) {
    if (!getenv("VELMARINE_IN_NETNS")) {
        fprintf(stderr, "run me inside scripts/netns.sh: I start the virtual lab\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const unsigned blockSize = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 2048;

    // The image: a small loader and 512 KiB of firmware in one block.
    auto dir = std::make_unique<TempDir>("bench-update");
    if (!dir->ok()) return 1;
    const std::string path = *dir / "fw.bird";
    std::vector<uint8_t> firmware(kImageBytes), loader(200, 0x4C);
    uint32_t x = 12345;
    for (auto& b : firmware) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    birdwriter::BirdSpec spec;
    spec.blocks = {birdwriter::descriptorBlock(1200, "2.11.0", kSerial, "VM-Temp-4"),
                   birdwriter::loaderBlock(0x10000000, loader), birdwriter::firmwareBlock(0, firmware)};
    if (!birdwriter::write_file(path, birdwriter::make_bird(spec))) return 1;
    BirdFile image(path);
    dir.reset(); // the image is in memory now

    netlab::SimProcess sim("module serial=40F5849A model=19 address=6 transport=tcp hb=0 reboot_ms=20 uei_data "
                           "features=0x80000000 block_size=" +
                               std::to_string(blockSize),
                           {}, {"--no-discovery"});
    if (!sim.ready()) {
        fprintf(stderr, "lab: %s\n", sim.error().c_str());
        return 1;
    }
    const uint16_t port = *sim.tcp_port(kSerial);

    // Each round runs both paths and the raw round trips back to back, so that the
    // machine's load falls alike on every figure of a round.
    std::vector<double> packetTimes, defaultTimes, rawTimes, engineTimes, packetReboot, defaultReboot, loads;
    long packets = -1;
    for (int i = 0; i < rounds; ++i) {
        const Phase p = update(port, image, false);
        sim.wait_event("40F5849A disconnect tcp", 2000ms);
        packets = bench_lab::packetsOfLastLink(sim, kSerial);
        const Phase d = update(port, image, true);
        // Raw round trips while the module's loader runs again (it answers data packets).
        QuietDisplay display;
        auto m = connect(port);
        const double r = m && _transfer_loader(display, *m, image) == aErrNone
                             ? bench_lab::rawRoundTrips("127.0.0.1", port, dataPacket(), 5, packets)
                             : -1;
        const double e = m ? engineRoundTrips(*m, packets) : -1;
        if (p.total <= 0 || d.total <= 0 || r <= 0 || packets <= 0) {
            fprintf(stderr, "round %d failed (packet %.3f, default %.3f, raw %.3f, %ld packets)\n", i, p.total, d.total,
                    r, packets);
            return 1;
        }
        const double load = bench_lab::loadAverage();
        printf("round %d: packet %.2f ms, default %.2f ms, raw %.2f ms, speed-up %.2f, load %.2f\n", i + 1,
               p.total * 1e3, d.total * 1e3, r * 1e3, p.total / d.total, load);
        packetTimes.push_back(p.total);
        defaultTimes.push_back(d.total);
        packetReboot.push_back(p.reboot);
        defaultReboot.push_back(d.reboot);
        rawTimes.push_back(r);
        engineTimes.push_back(e);
        loads.push_back(load);
    }
    const double p = median(packetTimes), d = median(defaultTimes), r = median(rawTimes);
    std::vector<double> ratios;
    for (size_t i = 0; i < packetTimes.size(); ++i) ratios.push_back(packetTimes[i] / rawTimes[i]);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    printf("firmware update: %zu KiB, block size %u, %ld packets on the packet path, median of %d, load %.2f\n",
           kImageBytes / 1024, blockSize, packets, rounds, median(loads));
    printf("  packet path (-m 0)      %9.2f ms (reboot wait %.2f ms)\n", p * 1e3, median(packetReboot) * 1e3);
    printf("  raw round trips         %9.2f ms\n", r * 1e3);
    printf("  engine round trips      %9.2f ms (the same packets through the link engine)\n",
           median(engineTimes) * 1e3);
    printf("  default path            %9.2f ms (reboot wait %.2f ms)\n", d * 1e3, median(defaultReboot) * 1e3);
    printf("  packet / raw            %9.2f (aim: at most 1.3; rounds %.2f to %.2f)\n", p / r, *lowest, *highest);
    printf("  speed-up of default     %9.2f (aim: at least 10)\n", p / d);
    bench_line::print("update_packet", "update 512 KiB, packet path", p * 1e3, r * 1e3, "raw round trips, same count",
                      "ms", "ratio<=1.3");
    bench_line::print("update_default", "update 512 KiB, default path", d * 1e3, p * 1e3, "packet path", "ms",
                      "ratio<=0.1");
    return 0;
}
