// velmarine-imx-sim: an i.MX boot ROM in serial download mode behind a pseudo-terminal.
//
// Prints the terminal's slave path and "ready" on standard output, then one
// "event ..." line for every command the ROM handles. SIGTERM and SIGINT end it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/imx/imx_rom.h"
#include "sim/uart/paced_line.h"

namespace {

// Set from the signal handler, checked by the main loop and also handed to the transmitter.
std::atomic<int> gStop{0};
void onSignal(int) {
    gStop = 1;
}

void usage() {
    std::fprintf(stderr, "usage: velmarine-imx-sim [--fingerprint LOW,HIGH] [--silent] [--answer-in-data]\n"
                         "       [--refuse-completion] [--drop-reply N] [--corrupt-reply N]\n"
                         "       [--no-pace] [--rate BAUD] [--adapter-latency MS]\n"
                         "The line is paced at its rate (115200) in both directions unless --no-pace.\n");
}

// Flushes each line so that a process reading through a pipe sees the path, "ready" and every
// event at once.
void emit(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    imxsim::RomConfig config;
    bool pace = true;
    unsigned rate = 115200, latencyMs = 0;
    // An option that needs a value but comes last fails its i + 1 < argc test, falls through to
    // usage and exits with code 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--silent")
            config.silent = true;
        else if (a == "--no-pace")
            pace = false;
        else if (a == "--rate" && i + 1 < argc)
            rate = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--adapter-latency" && i + 1 < argc)
            latencyMs = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--answer-in-data")
            config.answerInData = true;
        else if (a == "--refuse-completion")
            config.refuseCompletion = true;
        else if (a == "--drop-reply" && i + 1 < argc)
            config.dropReply = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--corrupt-reply" && i + 1 < argc)
            config.corruptReply = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--fingerprint" && i + 1 < argc) {
            unsigned long lo = 0, hi = 0;
            // Both halves are hex and comma-separated, e.g. 1234ABCD,0BADF00D; any bits above the
            // low 32 are cut off.
            if (std::sscanf(argv[++i], "%lx,%lx", &lo, &hi) != 2) {
                usage();
                return 2;
            }
            config.fingerprintLow = uint32_t(lo);
            config.fingerprintHigh = uint32_t(hi);
        } else {
            usage();
            return 2;
        }
    }

    // The master end is this simulator's side of the line; the slave path printed below is what
    // the host opens.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    std::string path = ptsname(master);
    // Keep a slave descriptor open so the master never sees a hang-up between hosts.
    int keep = open(path.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode on the slave stops the terminal layer from echoing or translating bytes such as CR,
    // so the ROM sees exactly what the host wrote.
    termios tio{};
    tcgetattr(keep, &tio);
    cfmakeraw(&tio);
    tcsetattr(keep, TCSANOW, &tio);

    // Zeroed flags leave out SA_RESTART, so a signal interrupts poll and the loop sees gStop
    // without waiting out the timeout.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    imxsim::ImxRom rom(config);
    rom.onEvent = [](const std::string& e) { emit("event " + e); };
    emit(path);
    emit("ready");

    {
        using uartsim::Clock;
        // perChar is the line time of one character at the chosen rate. With --no-pace it is zero,
        // so bytes pass at once.
        const Clock::duration perChar = pace ? uartsim::charTime(rate) : Clock::duration::zero();
        uartsim::Transmitter tx(master, gStop, std::chrono::milliseconds(latencyMs));
        uartsim::RxLine<> line;
        Clock::time_point lastByte = Clock::now();
        // Starting true keeps lineIdle from being called before any byte has arrived.
        bool idleTold = true;
        while (!gStop) {
            // Adding 999 µs before truncating to milliseconds rounds the wait up, so 2.3 ms
            // becomes 3 ms rather than 2 and poll does not return just short of it.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                line.wait(std::chrono::milliseconds(20)) + std::chrono::microseconds(999));
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(wait.count())) > 0 && (p.revents & POLLIN)) {
                unsigned char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) line.push(buf, size_t(n), perChar);
            }
            const Clock::time_point now = Clock::now();
            std::string out;
            // Only bytes whose paced arrival time has passed reach the ROM, and the answers to all
            // of them gather in out.
            while (line.ready(now)) {
                rom.receive(line.front().byte, out);
                line.pop();
                lastByte = now;
                idleTold = false;
            }
            // After more than 50 ms with no byte and nothing queued, the ROM drops any partial
            // command, and does so once per quiet spell.
            if (!idleTold && line.empty() && now - lastByte > std::chrono::milliseconds(50)) {
                rom.lineIdle();
                idleTold = true;
            }
            // Whatever the ROM said in this pass goes to the transmitter at the same per-character
            // pace, with the adapter latency given at startup.
            tx.send(out, perChar);
        }
    }
    close(keep);
    close(master);
    return 0;
}
