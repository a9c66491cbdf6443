// Round trips through the link engine against raw socket ping-pong of the
// same bytes between the same two processes, the context switches each round
// trip costs on either side, and the CPU an idle link uses. With busy
// processes given, that many programs that never sleep share the processors
// with both measurements, as on a machine that is building something.
// Opens sockets: run it only inside scripts/netns.sh.
//
//   scripts/netns.sh build/bench/link_engine/bench_link_engine [round-trips] [idle-seconds] [busy-processes]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_line.h"
#include "bench/support/socket_io.h"
#include "lib/common/aLink.h"

namespace {

using bench_io::readExactly;
using bench_io::writeAll;

using Clock = std::chrono::steady_clock;

// Measures the median round trip of one 5-byte request through an engine link against writing and
// reading the same bytes on a plain loopback TCP socket, both answered by a forked peer process,
// and then the CPU this process uses while the link sits open and idle. main binds a free loopback
// port, forks the peer, optionally forks spinning processes, and runs the raw exchange before the
// engine exchange. In each exchange the first 100 rounds are warm-up, left out of both the timings
// and the context-switch counts. The spinners are killed before the results are printed and the
// idle phase begins.
const uint8_t kRequest[5] = {0x02, 0x03, 0x03, 0x48, 0x20};

// The answering module: echoes every packet addressed to a module, answers
// sync queries with an empty packet from address 2, ignores route forcing.
[[noreturn]] void runPeer(int listenFd) {
    // The next connection is accepted only after serveModule returns for the current one, so main
    // closes the raw socket before it makes the engine link.
    for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        // _exit, not exit, so the forked child does not run the parent's exit handlers or flush
        // its copied stdio buffers.
        if (fd < 0) _exit(0);
        bench_io::serveModule(fd, [](int out, const uint8_t* head, const uint8_t* data) {
            // Packets whose first head byte is odd get no reply; all others are echoed back, head
            // and data.
            if ((head[0] & 1) != 0) return;
            // head[1] is one byte, so the reply holds at most 2 + 255 = 257 bytes.
            uint8_t reply[258];
            std::memcpy(reply, head, 2);
            std::memcpy(reply + 2, data, head[1]);
            writeAll(out, reply, head[1] + 2u);
        });
        close(fd);
    }
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold back each small write, which would inflate
    // the raw timings.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper middle value: sorted {1,2,3,4} gives v[2] = 3.
    return v[v.size() / 2];
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // This clock counts every thread of the process, so any thread the link runs is included.
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Context switches so far: of every thread of this process, and of the peer.
struct Switches {
    long self = 0;
    long peer = 0;
};

long peerSwitches(pid_t peer) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(peer));
    FILE* f = std::fopen(path, "r");
    // If the status file cannot be opened, the peer counts as 0 switches.
    if (f == nullptr) return 0;
    long total = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long n = 0;
        // sscanf has to match the literal from the start of the line, so the voluntary pattern
        // never matches the nonvoluntary line. Each counter is therefore added exactly once.
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
    }
    std::fclose(f);
    return total;
}

Switches switchesNow(pid_t peer) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // This sums voluntary and involuntary switches of the whole process.
    return {u.ru_nvcsw + u.ru_nivcsw, peerSwitches(peer)};
}

// The differences are divided by the measured rounds only: 10000 more switches over 5000 rounds
// prints 2.00.
void printSwitches(const char* what, Switches before, Switches after, int rounds) {
    std::printf("context switches per round trip, %s: %.2f here + %.2f peer\n", what,
                static_cast<double>(after.self - before.self) / rounds,
                static_cast<double>(after.peer - before.peer) / rounds);
}

uint8_t isReply(const aPacket* p, void*) {
    // The echo of kRequest carries its last three bytes as data, and the first of them is 0x03.
    return p->dataSize == 3 && p->data[0] == 0x03;
}

// Programs that keep a processor busy until they are killed.
std::vector<pid_t> startBusy(int n) {
    std::vector<pid_t> busy;
    for (int i = 0; i < n; ++i) {
        // The child spins until it is killed. A failed fork (-1) is skipped, so fewer spinners
        // than requested may run.
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) busy.push_back(pid);
    }
    return busy;
}

void stopBusy(const std::vector<pid_t>& busy) {
    // All the spinners are signalled first and then reaped, so none of them keeps running while an
    // earlier one is waited on.
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("VELMARINE_IN_NETNS") == nullptr) {
        std::fprintf(stderr, "bench_link_engine opens sockets: run it through scripts/netns.sh\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    // Negative counts become 0. A non-numeric argument also reads as 0 through atoi.
    const int busyCount = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

    int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel chooses a free one, and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 4) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);

    const pid_t child = fork();
    // runPeer never returns. The parent closes its own copy of the listening socket, and the child
    // keeps serving on it.
    if (child == 0) runPeer(listenFd);
    close(listenFd);
    const std::vector<pid_t> busy = startBusy(busyCount);

    // Raw ping-pong of the same bytes.
    std::vector<double> raw;
    Switches rawBefore{}, rawAfter{};
    {
        int fd = connectTo(port);
        uint8_t reply[5];
        // With rounds = 5000, this loop runs 5100 iterations and keeps 5000 samples. The switch
        // baseline is taken just as warm-up ends.
        for (int i = 0; i < rounds + 100; ++i) {
            if (i == 100) rawBefore = switchesNow(child);
            const auto t0 = Clock::now();
            if (!writeAll(fd, kRequest, 5) || !readExactly(fd, reply, 5)) {
                std::fprintf(stderr, "raw ping-pong failed\n");
                return 1;
            }
            if (i >= 100) raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        rawAfter = switchesNow(child);
        close(fd);
    }

    // The same exchange through an engine link.
    aLinkRef link = aLink_CreateTCPIP(0x0B0E0C01, htonl(INADDR_LOOPBACK), port);
    // The link must sync before timing starts; otherwise the run exits with status 1.
    if (link == 0 || aLink_Sync(link) != aErrNone) {
        std::fprintf(stderr, "engine link failed\n");
        return 1;
    }
    std::vector<double> engine;
    Switches engineBefore{};
    // One request packet is put on every round and destroyed only after the loop.
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    for (int i = 0; i < rounds + 100; ++i) {
        if (i == 100) engineBefore = switchesNow(child);
        const auto t0 = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, isReply, nullptr, 1000);
        // A null reply means no matching packet arrived within the limit. The benchmark then stops
        // with status 1.
        if (reply == nullptr) {
            std::fprintf(stderr, "engine round trip %d lost\n", i);
            return 1;
        }
        aPacket_Destroy(&reply);
        if (i >= 100) engine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const Switches engineAfter = switchesNow(child);
    aPacket_Destroy(&request);
    // The spinners are stopped here, so the idle phase runs without them.
    stopBusy(busy);

    const double rawMedian = median(raw);
    const double engineMedian = median(engine);
    if (busyCount > 0)
        std::printf("beside %d busy processes on %u processors\n", busyCount, std::thread::hardware_concurrency());
    std::printf("round trips: %d each, median raw %.1f us, median engine %.1f us\n", rounds, rawMedian, engineMedian);
    // A ratio below 1 means the engine was faster than the raw socket.
    std::printf("ratio engine/raw: %.2f (goal <= 1)\n", engineMedian / rawMedian);
    bench_line::print("link_engine", "link engine round trip", engineMedian, rawMedian, "raw socket round trip", "us",
                      "ratio<=1");
    printSwitches("raw", rawBefore, rawAfter, rounds);
    printSwitches("engine", engineBefore, engineAfter, rounds);
    std::fflush(stdout);

    // An idle running link.
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    // The link is still open during the sleep, so all CPU counted here is spent while nothing is
    // sent. For example, 0.05 s of CPU over 10 s prints 0.50%.
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::printf("idle link: %.3f s CPU over %.1f s = %.2f%% of one core (goal < 1%%)\n", cpu, wall, 100.0 * cpu / wall);
    bench_line::print("idle_link", "idle link, share of one core", 100.0 * cpu / wall, "%", "ours<=1");

    aLink_Destroy(&link);
    // The peer is reaped after being signalled so it does not linger as a zombie.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
