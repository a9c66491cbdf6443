// A lab of 32 simulated modules (8 on emulated USB, 16 on TCP/IP, 4 on each of two
// routing modules' buses) updated by one `velmarine-fleet apply`, against the
// slowest single `Updater -U` of the same modules measured in the same run (each
// module updated alone, one after the other, with the argument list apply gives its
// children). Both start with the image already in the store, so what is compared
// is the updates themselves: apply's figure also holds its own scan, plan and the
// read-back of every module. Goal: at most 3 times the slowest single update.
//
// Beside the figure it prints where apply's time goes: its scan + plan before the
// first child starts, the children (the sum of their times over the wall time is the
// parallelism reached), and the read-back after the last; and the single updates'
// times by transport.
//
//   scripts/netns.sh build/bench/fleet/bench_fleet [parallel]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_line.h"
#include "tests/support/netlab.h"
#include "tests/support/process_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A firmware image that carries its build where the simulated module reads it after
// the reboot ("VMID", build, version), made by birdtool as a release would be.
bool make_image(const fs::path& catalog, const std::string& serial, uint32_t build) {
    const fs::path dir = catalog / serial;
    fs::create_directories(dir);
    const fs::path loader = dir / "loader.bin", firmware = dir / "firmware.bin";
    std::ofstream(loader, std::ios::binary) << std::string(256, '\x5a');
    std::string fw(1000, '\0');
    for (size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<char>((i * 31 + build) & 0xff);
    std::ofstream(firmware, std::ios::binary) << fw;
    const std::string version = "2.11." + std::to_string(build % 100);
    ProcessResult r =
        run_process({std::string(TEST_BINARY_DIR) + "/tools/birdtool/birdtool", "create", "-o",
                     (dir / (std::to_string(build) + ".bird")).string(), "--loader", "0x10000000:" + loader.string(),
                     "--firmware", "0:" + firmware.string(), "--stamp", "600", "--build", std::to_string(build),
                     "--version", version, "--model", "VM-Temp-4", "--serial", serial});
    fs::remove(loader);
    fs::remove(firmware);
    if (r.exitStatus != 0) std::fprintf(stderr, "birdtool: %s\n", r.err.c_str());
    return r.exitStatus == 0;
}

struct Timed {
    int status = -1;
    double seconds = 0;
};

} // namespace

int main(int argc, char** argv) {
    const std::string parallel = argc > 1 ? argv[1] : "";
    TempDir tmp("bench-fleet", TEST_BINARY_DIR);
    const fs::path root = tmp.path();
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0";

    std::vector<std::string> usb, modules;
    std::map<std::string, std::string> transport;
    std::string description;
    for (int i = 0; i < 8; ++i) {
        usb.push_back(hex(0x40000101 + i));
        modules.push_back(usb.back());
        transport[usb.back()] = "usb";
    }
    for (int i = 0; i < 16; ++i) {
        modules.push_back(hex(0x40000201 + i));
        transport[modules.back()] = "tcpip";
        description += "module serial=" + modules.back() + " address=6 transport=tcp " + common + "\n";
    }
    for (int r = 0; r < 2; ++r) {
        description += "router serial=" + hex(0x52A0C0DE + r) + " model=5 address=4 transport=tcp hb=0\n";
        for (int i = 0; i < 4; ++i) {
            modules.push_back(hex(0x1B0B0010 + 0x100 * r + i));
            transport[modules.back()] = "router";
            description +=
                "bus serial=" + modules.back() + " address=" + std::to_string(0x10 + 2 * i) + " " + common + "\n";
        }
    }
    for (const std::string& s : modules)
        if (!make_image(root / "catalog", s, 1200) || !make_image(root / "catalog", s, 1300)) return 1;
    std::ofstream(root / "pin1200") << "model VM-Temp-4 1200\n";

    netlab::NetLab lab(description, {"--flash-dir", (root / "flash").string()});
    if (!lab.ok()) {
        std::fprintf(stderr, "lab: %s\n", lab.error().c_str());
        return 1;
    }
    server_e2e::UpdateServer server;
    if (!server.start(root / "catalog", {}, lab.host_prefix())) {
        std::fprintf(stderr, "update server did not start\n");
        return 1;
    }
    const std::string store = (root / "store").string(), url = server.url();

    // One shell script under the USB emulation, each step timed by the shell itself.
    std::string script;
    auto step = [&](const std::string& name, const std::vector<std::string>& words) {
        script += "s=$(date +%s%N); ";
        for (const std::string& w : words) script += quoted(w) + " ";
        script += ">" + quoted((root / (name + ".out")).string()) + " 2>" + quoted((root / (name + ".err")).string()) +
                  "; echo \"" + name + " $? $s $(date +%s%N)\" >>" + quoted((root / "times").string()) + "\n";
    };
    step("download1200",
         {FLEET_BIN, "plan", "-u", url, "--policy", (root / "pin1200").string(), "--download", "-i", store});
    for (const std::string& s : modules) {
        std::vector<std::string> single = {UPDATER_BIN, "-U", "-d", s, "-b", "1200", "-i", store, "-u", url};
        if (s.rfind("1B0B01", 0) == 0)
            single.insert(single.end(), {"-r", hex(0x52A0C0DF)});
        else if (s.rfind("1B0B00", 0) == 0)
            single.insert(single.end(), {"-r", hex(0x52A0C0DE)});
        step("single-" + s, single);
    }
    step("scan", {FLEET_BIN, "scan", "-i", store});
    step("download1300", {FLEET_BIN, "plan", "-u", url, "--download", "-i", store});
    std::vector<std::string> apply = {FLEET_BIN,   "apply",
                                      "-u",        url,
                                      "-i",        store,
                                      "--state",   (root / "state").string(),
                                      "--log-dir", (root / "logs").string(),
                                      "--updater", UPDATER_BIN,
                                      "--json"};
    if (!parallel.empty()) apply.insert(apply.end(), {"--parallel", parallel});
    step("apply", apply);

    std::vector<std::string> run = lab.host_prefix();
    run.insert(run.end(), {USBSIM_BIN, "--events", (root / "usb-events").string()});
    for (const std::string& s : usb) run.insert(run.end(), {"--usb", "serial=" + s + " product=19 " + common});
    run.insert(run.end(), {"--", "/bin/sh", "-c", script});
    ProcessOptions o;
    o.timeout = 900s;
    ProcessResult r = run_process(run, o);
    if (r.timedOut) {
        std::fprintf(stderr, "the run did not end in time\n%s", r.err.c_str());
        return 1;
    }

    std::map<std::string, Timed> times;
    std::istringstream lines(read_text(root / "times"));
    std::string name;
    long long start = 0, end = 0;
    int status = 0;
    while (lines >> name >> status >> start >> end) times[name] = {status, (end - start) / 1e9};

    bool ok = true;
    for (const char* n : {"download1200", "download1300", "apply"}) {
        if (times[n].status != 0) {
            std::fprintf(stderr, "%s failed (status %d):\n%s%s\n", n, times[n].status,
                         read_text(root / (std::string(n) + ".out")).c_str(),
                         read_text(root / (std::string(n) + ".err")).c_str());
            ok = false;
        }
    }
    double slowest = 0, sumSingles = 0;
    std::string slowestSerial;
    std::map<std::string, std::vector<double>> byTransport;
    for (const std::string& s : modules) {
        const Timed& t = times["single-" + s];
        if (t.status != 0) {
            std::fprintf(stderr, "Updater -U -d %s failed (status %d):\n%s\n", s.c_str(), t.status,
                         read_text(root / ("single-" + s + ".out")).c_str());
            ok = false;
        }
        sumSingles += t.seconds;
        byTransport[transport[s]].push_back(t.seconds);
        if (t.seconds > slowest) {
            slowest = t.seconds;
            slowestSerial = s;
        }
    }
    for (auto& [kind, v] : byTransport) {
        std::sort(v.begin(), v.end());
        std::printf("single Updater -U over %-6s: %zu modules, median %.2f s, slowest %.2f s\n", kind.c_str(), v.size(),
                    v[v.size() / 2], v.back());
    }
    std::printf("single Updater -U: slowest %.2f s (%s), all 32 one after the other %.1f s\n", slowest,
                slowestSerial.c_str(), sumSingles);

    // Where apply's time goes: its own JSON gives each module's time; the state file's
    // children ran between the scan + plan and the read-back.
    const double wall = times["apply"].seconds;
    nlohmann::json report = nlohmann::json::parse(read_text(root / "apply.out"), nullptr, false);
    double sumChildren = 0, slowestChild = 0;
    size_t updated = 0;
    if (report.is_object()) {
        for (const auto& m : report["modules"]) {
            if (m.value("result", "") == "failed") {
                const std::string serial = m.value("serial", "");
                std::fprintf(stderr, "%s failed: %s\n%s\n", serial.c_str(), m.value("reason", "").c_str(),
                             read_text(root / "logs" / (serial + ".log")).c_str());
            }
            if (m.value("result", "") != "updated") continue;
            ++updated;
            const double s = m.value("seconds", 0.0);
            sumChildren += s;
            slowestChild = std::max(slowestChild, s);
        }
    }
    if (updated != modules.size()) {
        std::fprintf(stderr, "apply updated %zu of %zu modules:\n%s\n", updated, modules.size(),
                     read_text(root / "apply.out").c_str());
        ok = false;
    }
    std::printf("velmarine-fleet scan alone: %.2f s (apply scans before it plans and again to read back)\n",
                times["scan"].seconds);
    std::printf("apply%s: %.2f s wall, %zu modules updated, children %.1f s in all (slowest %.2f s), "
                "parallelism reached %.2f\n",
                parallel.empty() ? "" : (" --parallel " + parallel).c_str(), wall, updated, sumChildren, slowestChild,
                wall > 0 ? sumChildren / wall : 0);
    // The figure is printed even when a module failed (said above), so a failure
    // shows beside the time it cost.
    bench_line::print("fleet_apply", "fleet apply, 32 modules", wall, slowest, "slowest single Updater -U", "s",
                      "ratio<=3");
    return ok ? 0 : 1;
}
