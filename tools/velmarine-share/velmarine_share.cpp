// velmarine-share: shares one module (found by serial number on USB or TCP/IP)
// through a network server until SIGINT or SIGTERM.
//
// By default the server serves this machine only and answers the local
// multicast search; with --interface it listens on that interface and answers
// beacon searches there.

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "lib/object/Module.h"
#include "lib/object/SystemClass.h"
#include "lib/share/aShare.h"
#include "tools/velmarine-share/interface_option.h"

using namespace Corvane::Velmarine;
using sharing_tools::dotted;

namespace {

constexpr uint32_t kLocalhost = 0x0100007Fu;

void usage(FILE* out) {
    fputs("Usage: velmarine-share -d SERIAL [-t USB|TCP] [-i INTERFACE]\n"
          "Shares a Velmarine module through a network server until interrupted.\n"
          "\n"
          "  -d, --serial SERIAL        the module's serial number (hexadecimal)\n"
          "  -t, --transport USB|TCP    how the module is attached (default: USB, then TCP)\n"
          "  -i, --interface INTERFACE  serve clients on this network interface (address or\n"
          "                             name) and answer beacon searches there; without it,\n"
          "                             serve this machine only\n"
          "  -h, --help                 show this text\n"
          "\n"
          "Once the server runs, one line \"Sharing ...\" names its address and port.\n"
          "SIGINT or SIGTERM stops it. Exit status: 0 after a clean stop, 1 otherwise.\n",
          out);
}

aErr connectOn(Module& module, linkType type, uint32_t serial, std::optional<uint32_t> iface) {
    aEtherConfig config;
    module.getConfig(&config);
    config.enabled = true;
    config.fallback = false; // a module that is not there is not looked for as a server
    config.localOnly = !iface.has_value();
    config.networkInterface = iface.value_or(kLocalhost);
    module.setConfig(config);
    return module.connect(type, serial);
}

// Waits for SIGINT or SIGTERM and returns it. Meanwhile a module that goes
// away (a reboot into its loader and back, a USB re-enumeration, a power cut)
// is opened again as soon as it is back, with a growing pause between attempts
// while it stays away: the server, its port and its discovery answers stay up
// throughout, so clients carry on once the module answers again.
int serveUntilStopped(aLinkRef client, uint32_t serial, const sigset_t& stop) {
    // A failure must outlast one look: the link resynchronises by itself after
    // a read error that does not end the connection.
    constexpr int kLookMs = 250;
    constexpr int kFirstPauseMs = 250;
    constexpr int kLongestPauseMs = 4000;
    int failedLooks = 0;
    int pauseMs = kFirstPauseMs;
    int nextAttemptMs = 0;
    bool away = false;
    for (;;) {
        const timespec look{0, kLookMs * 1000000L};
        const int signal = sigtimedwait(&stop, nullptr, &look);
        if (signal > 0) return signal;
        if (!aShare_DirectLinkFailed(client)) {
            failedLooks = 0;
            continue;
        }
        if (++failedLooks < 2) continue;
        if (!away) {
            printf("Module %08X went away; waiting for it to come back\n", serial);
            fflush(stdout);
            away = true;
        }
        if ((nextAttemptMs -= kLookMs) > 0) continue;
        if (aShare_ReopenDirectLink(client) == aErrNone) {
            printf("Module %08X is back\n", serial);
            fflush(stdout);
            away = false;
            failedLooks = 0;
            pauseMs = kFirstPauseMs;
            nextAttemptMs = 0;
        } else {
            nextAttemptMs = pauseMs;
            pauseMs = pauseMs * 2 > kLongestPauseMs ? kLongestPauseMs : pauseMs * 2;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::optional<uint32_t> serial;
    std::optional<uint32_t> iface;
    std::string transport = "ANY";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        bool hasValue = i + 1 < argc;
        if ((arg == "-d" || arg == "--serial") && hasValue) {
            serial = sharing_tools::serialNumber(argv[++i]);
            if (!serial) {
                fprintf(stderr, "Not a serial number: '%s'\n", argv[i]);
                return 1;
            }
        } else if ((arg == "-t" || arg == "--transport") && hasValue) {
            transport = argv[++i];
            if (transport != "USB" && transport != "TCP") {
                fprintf(stderr, "Transport must be USB or TCP, not '%s'\n", transport.c_str());
                return 1;
            }
        } else if ((arg == "-i" || arg == "--interface") && hasValue) {
            iface = sharing_tools::interfaceAddress(argv[++i]);
            if (!iface) {
                fprintf(stderr, "No IPv4 interface '%s'\n", argv[i]);
                return 1;
            }
        } else {
            usage(stderr);
            return 1;
        }
    }
    if (!serial) {
        usage(stderr);
        return 1;
    }

    // The signals are taken by sigwait below; blocked before any thread starts,
    // they stay blocked in every thread the library starts, so none of them
    // (nor a handler of the messaging library) consumes them first.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Module module(0);
    aErr err = aErrNotFound;
    if (transport != "TCP") err = connectOn(module, USB, *serial, iface);
    if (err != aErrNone && transport != "USB") err = connectOn(module, TCPIP, *serial, iface);
    if (err != aErrNone) {
        fprintf(stderr, "Cannot share %08X: %s\n", *serial, aError_GetErrorText(err));
        return 1;
    }

    aEtherConfig config;
    module.getConfig(&config);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    system.getModel(&model);
    printf("Sharing %08X model %u on %s port %u\n", *serial, model,
           config.localOnly ? "127.0.0.1" : dotted(config.networkInterface).c_str(), config.assignedPort);
    fflush(stdout);

    const int signal = serveUntilStopped(module.getLink()->getLinkId(), *serial, stop);
    module.disconnect();
    printf("Stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
