// Request/reply round trips through the network server against the same
// round trips on a direct engine link to the same answering module, in one
// run. Opens sockets: run it only inside scripts/netns.sh.
//
//   scripts/netns.sh build/bench/netserver/bench_netserver [round-trips]
//   scripts/netns.sh build/bench/netserver/bench_netserver --idle [seconds]
//
// Two figures: the server's own first client (the Link that started the server,
// which reaches it in-process), and a client in a second process, which reaches
// it over loopback TCP as a client on another host would. Each is measured in
// alternating blocks against a direct link of the same process, so both sides
// of a ratio see the same load on a busy machine.
//
// Beside them, the floor under the second figure: the messaging library's own
// DEALER/ROUTER ping-pong of the same request between the same two processes,
// which every request of a remote client pays on top of the module's round trip.
//
// With --idle it instead measures what a server costs while nobody uses it:
// the processor time of a process holding a direct link, and then of one
// holding a direct link with a server and its first client in front of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include <atomic>

#include "bench/support/bench_line.h"
#include "bench/support/socket_io.h"
#include "lib/common/aLink.h"

extern char** environ;

namespace {

using bench_io::readExactly;
using bench_io::writeAll;

using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint8_t kRequest[5] = {0x02, 0x03, 0x03, 0x48, 0x20}; // system get of the model
const uint8_t kModelReply[6] = {0x02, 0x04, 0x03, 0x08, 0x20, 0x13};
constexpr int kBlock = 100;
constexpr int kWarmUp = 100;

// The answering module: the model query gets the model, other packets nothing.
void serveConnection(int fd) {
    bench_io::serveModule(fd, [](int out, const uint8_t* head, const uint8_t* data) {
        if (head[0] == 0x02 && head[1] == 3 && std::memcmp(data, kRequest + 2, 3) == 0)
            writeAll(out, kModelReply, sizeof kModelReply);
    });
}

// Each connection gets a process of its own, so that links of the same module
// can be open side by side.
[[noreturn]] void runPeer(int listenFd) {
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) _exit(0);
        if (fork() == 0) {
            close(listenFd);
            serveConnection(fd);
            _exit(0);
        }
        close(fd);
    }
}

// The one-minute load average, read beside each figure.
std::string loadAverage() {
    char text[64] = {};
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "?";
    const bool ok = std::fscanf(f, "%63s", text) == 1;
    std::fclose(f);
    return ok ? text : "?";
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

uint8_t isReply(const aPacket* p, void*) {
    return p->dataSize == 4 && p->data[0] == 0x03;
}

// Appends the microseconds of n round trips on the link; false on a loss.
bool roundTrips(aLinkRef link, int n, std::vector<double>* times) {
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    bool ok = request != nullptr;
    for (int i = 0; ok && i < n; ++i) {
        const auto t0 = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, isReply, nullptr, 3000);
        ok = reply != nullptr;
        aPacket_Destroy(&reply);
        if (ok && times != nullptr)
            times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    aPacket_Destroy(&request);
    return ok;
}

// Alternating blocks on both links; prints the medians and their ratio, and
// gives the direct link's median.
bool compare(const char* what, aLinkRef direct, aLinkRef served, int rounds, double* directMedian = nullptr,
             double* servedMedian = nullptr) {
    std::vector<double> d, s;
    if (!roundTrips(direct, kWarmUp, nullptr) || !roundTrips(served, kWarmUp, nullptr)) {
        std::fprintf(stderr, "%s: a warm-up round trip was lost\n", what);
        return false;
    }
    for (int done = 0, block = 0; done < rounds; done += kBlock, ++block) {
        const int n = std::min(kBlock, rounds - done);
        const bool ok = block % 2 == 0 ? roundTrips(direct, n, &d) && roundTrips(served, n, &s)
                                       : roundTrips(served, n, &s) && roundTrips(direct, n, &d);
        if (!ok) {
            std::fprintf(stderr, "%s: a round trip was lost\n", what);
            return false;
        }
    }
    const double md = median(d), ms = median(s);
    std::printf("%-34s %d round trips each: median direct %.1f us, through the server %.1f us, ratio %.2f "
                "(goal <= 3; load %s)\n",
                what, rounds, md, ms, ms / md, loadAverage().c_str());
    std::fflush(stdout);
    if (directMedian != nullptr) *directMedian = md;
    if (servedMedian != nullptr) *servedMedian = ms;
    return true;
}

// The messaging library alone: a ROUTER that sends every message back to its
// sender, until told to stop.
struct Echo {
    void* context = zmq_ctx_new();
    void* router = zmq_socket(context, ZMQ_ROUTER);
    std::atomic<bool> stop{false};
    std::thread thread;
    int port = 0;

    bool start() {
        char endpoint[64] = {};
        size_t size = sizeof endpoint;
        if (router == nullptr || zmq_bind(router, "tcp://127.0.0.1:*") != 0 ||
            zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
            return false;
        const char* colon = std::strrchr(endpoint, ':');
        port = colon != nullptr ? std::atoi(colon + 1) : 0;
        thread = std::thread([this] {
            while (!stop) {
                zmq_pollitem_t item{router, 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, 100) <= 0) continue;
                zmq_msg_t id, body;
                zmq_msg_init(&id);
                zmq_msg_init(&body);
                if (zmq_msg_recv(&id, router, 0) >= 0 && zmq_msg_recv(&body, router, 0) >= 0) {
                    zmq_msg_send(&id, router, ZMQ_SNDMORE);
                    zmq_msg_send(&body, router, 0);
                }
                zmq_msg_close(&id);
                zmq_msg_close(&body);
            }
        });
        return port != 0;
    }
    ~Echo() {
        stop = true;
        if (thread.joinable()) thread.join();
        zmq_close(router);
        zmq_ctx_term(context);
    }
};

// The DEALER side of the ping-pong, in the second process: prints its median and
// what it makes the least a remote client's round trip can cost.
bool messagingFloor(int echoPort, int rounds, double directMedian, double servedMedian) {
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    const int linger = 0, wait = 3000;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &wait, sizeof wait);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(echoPort);
    bool ok = zmq_connect(dealer, endpoint.c_str()) == 0;
    std::vector<double> times;
    uint8_t answer[sizeof kRequest];
    for (int i = 0; ok && i < kWarmUp + rounds; ++i) {
        const auto t0 = Clock::now();
        ok = zmq_send(dealer, kRequest, sizeof kRequest, 0) == int(sizeof kRequest) &&
             zmq_recv(dealer, answer, sizeof answer, 0) == int(sizeof kRequest);
        if (ok && i >= kWarmUp) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    zmq_close(dealer);
    zmq_ctx_term(context);
    if (!ok) {
        std::fprintf(stderr, "messaging library alone: a round trip was lost\n");
        return false;
    }
    const double m = median(times);
    std::printf("%-34s %d round trips: median %.1f us; with a direct round trip beside it, the least a TCP "
                "client can cost is ratio %.2f (load %s)\n",
                "messaging library alone (TCP):", rounds, m, (m + directMedian) / directMedian, loadAverage().c_str());
    bench_line::print("netserver_remote", "network server, client in another process", servedMedian, m + directMedian,
                      "messaging ping-pong + direct round trip", "us", "ratio<=1.5");
    return true;
}

// The second process: a TCP client of the server against a direct link of its own,
// then the messaging library alone.
int remoteClient(uint16_t peerPort, uint16_t serverPort, int echoPort, int rounds) {
    aLinkRef direct = aLink_CreateTCPIP(0x0B0E0C03, kLoopback, peerPort);
    aLinkRef client = aLink_CreateClient(kLoopback, serverPort, 0);
    double directMedian = 0, servedMedian = 0;
    const bool ok = direct != 0 && client != 0 &&
                    compare("client in another process (TCP):", direct, client, rounds, &directMedian, &servedMedian) &&
                    messagingFloor(echoPort, rounds, directMedian, servedMedian);
    if (client != 0) aLink_Destroy(&client);
    if (direct != 0) aLink_Destroy(&direct);
    return ok ? 0 : 1;
}

int runRemote(const char* self, uint16_t peerPort, uint16_t serverPort, int rounds) {
    Echo echo;
    if (!echo.start()) return 1;
    const std::string p = std::to_string(peerPort), s = std::to_string(serverPort), r = std::to_string(rounds),
                      e = std::to_string(echo.port);
    char* argv[] = {const_cast<char*>(self),
                    const_cast<char*>("--remote"),
                    const_cast<char*>(p.c_str()),
                    const_cast<char*>(s.c_str()),
                    const_cast<char*>(e.c_str()),
                    const_cast<char*>(r.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one processor this process used over the seconds.
double idleLoad(int seconds) {
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return 100.0 * (cpuSeconds() - c0) / wall;
}

int runIdle(uint16_t peerPort, int seconds) {
    aLinkRef direct = aLink_CreateTCPIP(0x0B0E0C04, kLoopback, peerPort);
    if (direct == 0) return 1;
    roundTrips(direct, kWarmUp, nullptr);
    const double alone = idleLoad(seconds);
    uint16_t serverPort = 0;
    uint32_t iface = 0;
    aLinkRef client = aLink_CreateServer(direct, &serverPort, &iface, true);
    if (client == 0) {
        aLink_Destroy(&direct);
        return 1;
    }
    roundTrips(client, kWarmUp, nullptr);
    const double served = idleLoad(seconds);
    std::printf("idle for %d s each: a direct link %.2f%% of a processor, the same with a server and its first "
                "client %.2f%% (the server's own share %.2f%%; load %s)\n",
                seconds, alone, served, served - alone, loadAverage().c_str());
    aLink_Destroy(&client);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("VELMARINE_IN_NETNS") == nullptr) {
        std::fprintf(stderr, "bench_netserver opens sockets: run it through scripts/netns.sh\n");
        return 2;
    }
    if (argc == 6 && std::strcmp(argv[1], "--remote") == 0)
        return remoteClient(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                            std::atoi(argv[4]), std::atoi(argv[5]));
    const bool idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
    const int idleSeconds = idle && argc > 2 ? std::max(std::atoi(argv[2]), 1) : 10;
    const int rounds = !idle && argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3000;

    int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 8) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t peerPort = ntohs(a.sin_port);
    const pid_t peer = fork();
    if (peer == 0) runPeer(listenFd);
    close(listenFd);

    if (idle) {
        const int status = runIdle(peerPort, idleSeconds);
        kill(peer, SIGTERM);
        waitpid(peer, nullptr, 0);
        return status;
    }

    // The same module three times over: directly, and through a server in
    // front of a second direct link.
    int status = 1;
    aLinkRef direct = aLink_CreateTCPIP(0x0B0E0C01, kLoopback, peerPort);
    aLinkRef served = aLink_CreateTCPIP(0x0B0E0C02, kLoopback, peerPort);
    uint16_t serverPort = 0;
    uint32_t iface = 0;
    aLinkRef client = served != 0 ? aLink_CreateServer(served, &serverPort, &iface, true) : 0;
    if (direct == 0 || client == 0) {
        std::fprintf(stderr, "links or server could not be made\n");
        if (served != 0 && client == 0) aLink_Destroy(&served);
    } else if (double directMedian = 0, servedMedian = 0;
               compare("server's own client (in-process):", direct, client, rounds, &directMedian, &servedMedian)) {
        bench_line::print("netserver_own", "network server, its own client", servedMedian, directMedian,
                          "direct link round trip", "us", "ratio<=3");
        status = runRemote(argv[0], peerPort, serverPort, rounds);
    }
    if (client != 0) aLink_Destroy(&client);
    if (direct != 0) aLink_Destroy(&direct);
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    return status;
}
