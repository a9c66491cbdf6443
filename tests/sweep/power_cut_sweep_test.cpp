// The power-cut sweep: for each update flow, count the packets the module takes in
// during a clean run, then for every cut point k (or every stride-th, always with
// the points around each change of phase) run the flow against a module that loses
// power after its k-th packet, and then the documented way back (the same update
// again). Asked of every point: the interrupted run ends with an error message and
// exit status 1, or with 0 when the module did get the whole new firmware (the cut
// came after the reboot request, or a retried block reached the module once it was
// back), in bounded time; the store holds only whole files; the second run brings
// the module to the new build and version. One summary line per flow.
//
// SWEEP_STRIDE=<n> tries every n-th point (1, the default: every point);
// SWEEP_POINTS=<k>,<k>,... tries only those; SWEEP_TRACE=1 prints each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_e2e;
using update_e2e::Image;

constexpr const char* kSerial = "40F5849A";
constexpr const char* kBusSerial = "1B0B0010";
constexpr unsigned kOffMs = 300;
const std::string kUsbSim = TEST_BINARY_DIR "/sim/usb/velmarine-usbsim";
// An interrupted run gives up within the reply time-outs and the reconnect
// sequence (ten attempts 500 ms apart) it may go through; far above both.
constexpr double kGiveUpBound = 60;

enum class Kind { Tcp, Router, Usb };

struct Flow {
    const char* name;
    Kind kind;
    std::string moduleKeys;           // the module's keys besides identity and transport
    std::vector<std::string> options; // the updater's options besides -U -d -b -i
};

// A counted packet of a run: its first two data bytes (-1: none).
struct Seen {
    int b0, b1;
};

// Outcome of one cut point.
struct Point {
    unsigned k = 0;
    int firstStatus = -1;
    double firstSeconds = 0;
    std::string problem; // "" when the module was brought to the new firmware
    bool beyond = false; // the first run ended before its k-th packet: nothing was cut
};

int stride() {
    const char* s = std::getenv("SWEEP_STRIDE");
    const int n = s ? std::atoi(s) : 1;
    return n > 0 ? n : 1;
}

// The packets the module counted, from its event log ("<serial> power-packet N B0 B1").
std::vector<Seen> counted(const std::vector<std::string>& events, const std::string& serial) {
    std::vector<Seen> seen;
    for (const auto& e : events) {
        unsigned n;
        int b0, b1;
        char who[16];
        if (std::sscanf(e.c_str(), "%15s power-packet %u %d %d", who, &n, &b0, &b1) == 4 && serial == who)
            seen.push_back({b0, b1});
    }
    return seen;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class PowerCutSweep : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(TEST_BINARY_DIR) / ("sweep-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "flash");
        image.stampAt = 800; // the module reports the build and version its flash holds
    }
    void TearDown() override { fs::remove_all(root); }

    std::string target(const Flow& f) const { return f.kind == Kind::Router ? kBusSerial : kSerial; }

    std::string lab_text(const Flow& f, const std::string& cut) const {
        const std::string keys = " version=2.10.4 hb=0 reboot_ms=300 " + f.moduleKeys + " " + cut;
        if (f.kind == Kind::Router)
            return "router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                   "bus serial=" +
                   std::string(kBusSerial) + " model=19 address=0x10 build=16" + keys + "\n";
        return "module serial=" + std::string(kSerial) + " model=19 address=6 build=1001 transport=tcp" + keys + "\n";
    }
    std::string usb_line(const Flow& f, const std::string& cut) const {
        return "serial=" + std::string(kSerial) +
               " product=0x13 build=1001 version=2.10.4 hb=0 reboot_ms=300 flash_dir=" + (root / "flash").string() +
               " " + f.moduleKeys + " " + cut;
    }
    std::vector<std::string> update_argv(const Flow& f) const {
        std::vector<std::string> a = {UPDATER_BIN, "-U",   "-d", target(f),
                                      "-b",        "1200", "-i", (root / "store").string()};
        if (f.kind == Kind::Router) a.insert(a.end(), {"-r", "52A0C0DE"});
        a.insert(a.end(), f.options.begin(), f.options.end());
        return a;
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.timeout = 150s;
        o.workingDirectory = root.string();
        return o;
    }

    // What the second run must have left: the stamped image in flash, the new
    // identity reported, the transfer recorded, the store whole.
    std::string check_recovered(const Flow& f, const std::string& events, const TimedRun& second,
                                const std::string& flashDir = "flash") const {
        std::ostringstream p;
        if (second.result.exitStatus != 0) p << "second run exit " << second.result.exitStatus << "; ";
        const auto flash = update_e2e::read_bytes(root / flashDir / (target(f) + "-00000000.bin"));
        if (flash != update_e2e::flashed(image)) p << "flash holds " << flash.size() << " bytes, not the image; ";
        std::string identity;
        for (const auto& e : lines(events))
            if (contains(e, target(f) + " upgrade-identity ")) identity = e;
        if (!contains(identity, " upgrade-identity 1200 0x2B000000")) p << "identity after: '" << identity << "'; ";
        const std::string settings = file_text(root / "store" / "updater" / target(f) / ".settings");
        if (!contains(settings, "LATEST_TRANSFER=1200.bird\n")) p << "transfer not recorded; ";
        const std::string store = store_problems(root / "store" / "updater", root / "catalog");
        if (!store.empty()) p << "store: " << store;
        return p.str();
    }

    // The interrupted run: exit 1 with an error message, or 0 only when the module
    // did get the whole new firmware (the cut came after the reboot request, or a
    // block retried after the module was back completed the update); in bounded
    // time; the store whole.
    std::string check_first(const Flow& f, const TimedRun& first, const std::string& events,
                            const std::string& flashDir = "flash") const {
        std::ostringstream p;
        const int s = first.result.exitStatus;
        if (first.result.timedOut)
            p << "first run hung; ";
        else if (s == 0 && !check_recovered(f, events, first, flashDir).empty())
            p << "first run reported success, but: " << check_recovered(f, events, first, flashDir);
        else if (s == 1 && first.result.err.empty())
            p << "first run failed without a message; ";
        else if (s != 0 && s != 1)
            p << "first run exit " << s << "; ";
        if (first.seconds > kGiveUpBound) p << "first run took " << first.seconds << " s; ";
        const std::string store = store_problems(root / "store" / "updater", root / "catalog");
        if (!store.empty()) p << "store after the first run: " << store;
        return p.str();
    }

    // Cut points: every stride-th from 1, the last, and the neighbours of each point
    // where the conversation changes phase (loader start, first and last firmware
    // block, reboot).
    static std::vector<unsigned> cut_points(const std::vector<Seen>& clean, std::string& where) {
        const unsigned n = static_cast<unsigned>(clean.size());
        std::set<unsigned> ks;
        for (unsigned k = 1; k <= n; k += static_cast<unsigned>(stride())) ks.insert(k);
        ks.insert(n);
        auto index = [&](int op, bool last, unsigned from = 0) -> unsigned {
            unsigned found = 0;
            for (unsigned i = from; i < n; ++i)
                if (clean[i].b0 == 0x5F && clean[i].b1 == op) {
                    found = i + 1;
                    if (!last) break;
                }
            return found;
        };
        const unsigned load = index(2, false), firstBlock = index(3, false, load), lastWrite = index(5, true),
                       reboot = index(6, false);
        unsigned lastBlock = 0;
        for (unsigned i = load; i < n; ++i)
            if (clean[i].b0 == 0x5F && clean[i].b1 == 3) lastBlock = i + 1;
        for (unsigned b : {load, firstBlock, lastBlock, lastWrite, reboot})
            for (unsigned k : {b - 1, b, b + 1})
                if (b && k >= 1 && k <= n) ks.insert(k);
        where = "loader start " + std::to_string(load) + ", first block " + std::to_string(firstBlock) +
                ", last block " + std::to_string(lastBlock) + ", last write " + std::to_string(lastWrite) +
                ", reboot " + std::to_string(reboot);
        return {ks.begin(), ks.end()};
    }

    void sweep(const Flow& f);
    std::vector<Seen> clean_run_tcp(const Flow& f);
    Point cut_tcp(const Flow& f, unsigned k);
    std::vector<Seen> clean_run_usb(const Flow& f);
    Point cut_usb(const Flow& f, unsigned k);

    fs::path root;
    Image image;
};

// A clean run in a lab whose module never loses power (the cut lies beyond the
// run), after -G has put the build into the store from the reference server.
std::vector<Seen> PowerCutSweep::clean_run_tcp(const Flow& f) {
    netlab::NetLab lab(lab_text(f, "power_cut=1000000"), {"--flash-dir", (root / "flash").string()});
    EXPECT_TRUE(lab.ok()) << lab.error();
    server_e2e::UpdateServer server;
    EXPECT_TRUE(server.start(root / "catalog", {}, lab.host_prefix()));
    std::vector<std::string> get = lab.host_prefix();
    get.insert(get.end(), {UPDATER_BIN, "-G", "-d", target(f), "-u", server.url(), "-i", (root / "store").string()});
    ProcessResult g = run_process(get, options());
    EXPECT_EQ(g.exitStatus, 0) << g.out << g.err;
    std::vector<std::string> argv = lab.host_prefix();
    const auto u = update_argv(f);
    argv.insert(argv.end(), u.begin(), u.end());
    TimedRun r = timed_run(argv, options());
    EXPECT_EQ(r.result.exitStatus, 0) << r.all();
    EXPECT_EQ(check_recovered(f, file_text(lab.sim().events_path()), r), "");
    return counted(lab.sim().events(), target(f));
}

Point PowerCutSweep::cut_tcp(const Flow& f, unsigned k) {
    Point pt;
    pt.k = k;
    fs::remove_all(root / "flash");
    fs::create_directories(root / "flash");
    netlab::NetLab lab(lab_text(f, "power_cut=" + std::to_string(k) + ":" + std::to_string(kOffMs)),
                       {"--flash-dir", (root / "flash").string()});
    if (!lab.ok()) {
        pt.problem = "lab: " + lab.error();
        return pt;
    }
    std::vector<std::string> argv = lab.host_prefix();
    const auto u = update_argv(f);
    argv.insert(argv.end(), u.begin(), u.end());
    TimedRun first = timed_run(argv, options());
    pt.firstStatus = first.result.exitStatus;
    pt.firstSeconds = first.seconds;
    // A run a packet or two shorter than the clean one (a query it did not need to
    // repeat) leaves the last points beyond it.
    if (!lab.sim().wait_event("power-cut", 1ms)) {
        pt.beyond = true;
        return pt;
    }
    pt.problem = check_first(f, first, file_text(lab.sim().events_path()));
    // Back from the cut: the power returns kOffMs after it; a direct module's port
    // opens again then (and after the reboot that ends a complete update).
    std::this_thread::sleep_for(std::chrono::milliseconds(kOffMs + 100));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (f.kind == Kind::Tcp && std::chrono::steady_clock::now() < deadline) {
        bool closed = false;
        for (const auto& e : lab.sim().events()) {
            if (contains(e, "tcp-port-closed")) closed = true;
            if (contains(e, "tcp-port-open")) closed = false;
        }
        if (!closed) break;
        std::this_thread::sleep_for(50ms);
    }
    fs::remove_all(root / "flash");
    fs::create_directories(root / "flash");
    TimedRun second = timed_run(argv, options());
    const std::string events = file_text(lab.sim().events_path());
    pt.problem += check_recovered(f, events, second);
    if (!pt.problem.empty())
        pt.problem += "\n--- first run:\n" + first.all() + "--- second run:\n" + second.all() + "--- lab:\n" + events;
    return pt;
}

std::vector<Seen> PowerCutSweep::clean_run_usb(const Flow& f) {
    server_e2e::UpdateServer server;
    EXPECT_TRUE(server.start(root / "catalog"));
    const fs::path events = root / "events";
    fs::remove(events);
    std::string script = shell_quoted(UPDATER_BIN) + " -G -d " + kSerial + " -u " + shell_quoted(server.url()) +
                         " -i " + shell_quoted((root / "store").string()) + " && ";
    for (const auto& w : update_argv(f)) script += shell_quoted(w) + " ";
    ProcessResult r = run_process({kUsbSim, "--events", events.string(), "--usb", usb_line(f, "power_cut=1000000"),
                                   "--", "/bin/sh", "-c", script},
                                  options());
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    TimedRun t;
    t.result = r;
    EXPECT_EQ(check_recovered(f, file_text(events), t), "");
    return counted(lines(file_text(events)), kSerial);
}

// Marks the end of the first run on both standard output and standard error.
const std::string kSplit = "@@ first run ended: ";

Point PowerCutSweep::cut_usb(const Flow& f, unsigned k) {
    Point pt;
    pt.k = k;
    fs::remove_all(root / "flash");
    fs::create_directories(root / "flash");
    const fs::path events = root / "events";
    fs::remove(events);
    std::string update;
    for (const auto& w : update_argv(f)) update += shell_quoted(w) + " ";
    // Both runs inside one lab (it lives as long as its program). The module is
    // back on the bus kOffMs after the cut; the flash directory is emptied so
    // that what the second run leaves is seen alone.
    const std::string script =
        "start=$(date +%s%N)\n" + update +
        "\nstatus=$?\nms=$(( ($(date +%s%N) - start) / 1000000 ))\n"
        "echo \"" +
        kSplit + "$status $ms\"; echo \"" + kSplit +
        "$status $ms\" >&2\n"
        "cp " +
        shell_quoted(events.string()) + " " + shell_quoted((root / "events-first").string()) + "\n" + "rm -rf " +
        shell_quoted((root / "flash-first").string()) + "; cp -r " + shell_quoted((root / "flash").string()) + " " +
        shell_quoted((root / "flash-first").string()) + "\n" + "sleep " + std::to_string((kOffMs + 400) / 1000.0) +
        "\nrm -f " + shell_quoted((root / "flash").string()) + "/*\n" + update + "\n";
    ProcessResult r = run_process({kUsbSim, "--events", events.string(), "--usb",
                                   usb_line(f, "power_cut=" + std::to_string(k) + ":" + std::to_string(kOffMs)), "--",
                                   "/bin/sh", "-c", script},
                                  options());
    const auto split = [&](const std::string& s, bool before) {
        const auto at = s.find(kSplit);
        if (at == std::string::npos) return before ? s : std::string();
        if (before) return s.substr(0, at);
        const auto nl = s.find('\n', at);
        return nl == std::string::npos ? std::string() : s.substr(nl + 1);
    };
    TimedRun first, second;
    first.result.out = split(r.out, true);
    first.result.err = split(r.err, true);
    second.result.out = split(r.out, false);
    second.result.err = split(r.err, false);
    second.result.exitStatus = r.exitStatus;
    second.result.timedOut = r.timedOut;
    const auto at = r.out.find(kSplit);
    int ms = 0;
    if (at == std::string::npos ||
        std::sscanf(r.out.c_str() + at + kSplit.size(), "%d %d", &first.result.exitStatus, &ms) != 2)
        first.result.timedOut = true;
    first.seconds = ms / 1000.0;
    pt.firstStatus = first.result.exitStatus;
    pt.firstSeconds = first.seconds;
    const std::string ev = file_text(events);
    if (!contains(file_text(root / "events-first"), "power-cut")) {
        pt.beyond = true;
        return pt;
    }
    pt.problem = check_first(f, first, file_text(root / "events-first"), "flash-first");
    pt.problem += check_recovered(f, ev, second);
    if (!pt.problem.empty())
        pt.problem += "\n--- first run:\n" + first.all() + "--- second run:\n" + second.all() + "--- lab:\n" + ev;
    return pt;
}

void PowerCutSweep::sweep(const Flow& f) {
    image.serial = target(f);
    ASSERT_TRUE(update_e2e::make_bird(root / "catalog" / target(f) / "1200.bird", image));
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Seen> clean = f.kind == Kind::Usb ? clean_run_usb(f) : clean_run_tcp(f);
    ASSERT_FALSE(HasFailure()) << "the clean run failed";
    ASSERT_GT(clean.size(), 10u);
    std::string where;
    const std::vector<unsigned> ks = cut_points(clean, where);

    unsigned recovered = 0, exitZero = 0, tried = 0;
    double longest = 0;
    std::vector<Point> failed;
    for (unsigned k : ks) {
        Point pt = f.kind == Kind::Usb ? cut_usb(f, k) : cut_tcp(f, k);
        if (pt.beyond) {
            if (std::getenv("SWEEP_TRACE")) std::printf("  %s k=%u: beyond the first run\n", f.name, k);
            continue;
        }
        ++tried;
        longest = std::max(longest, pt.firstSeconds);
        if (pt.firstStatus == 0) ++exitZero;
        if (pt.problem.empty())
            ++recovered;
        else
            failed.push_back(pt);
        if (std::getenv("SWEEP_TRACE"))
            std::printf("  %s k=%u first exit %d in %.2f s: %s\n", f.name, k, pt.firstStatus, pt.firstSeconds,
                        pt.problem.empty() ? "recovered" : pt.problem.substr(0, pt.problem.find('\n')).c_str());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("sweep %s: %zu packets in a clean run (%s); stride %d: cut points tried %u, recovered %u, "
                "not recovered %zu; first runs that still completed the update (exit 0) %u; longest first "
                "run %.2f s; total %.0f s\n",
                f.name, clean.size(), where.c_str(), stride(), tried, recovered, failed.size(), exitZero, longest,
                total);
    std::fflush(stdout);
    RecordProperty("cut_points", static_cast<int>(tried));
    RecordProperty("not_recovered", static_cast<int>(failed.size()));
    RecordProperty("longest_first_run_seconds", std::to_string(longest));
    for (size_t i = 0; i < failed.size() && i < 3; ++i)
        ADD_FAILURE() << f.name << ": cut after packet " << failed[i].k << ": " << failed[i].problem;
    EXPECT_EQ(failed.size(), 0u);
    EXPECT_GE(tried + 2, ks.size()) << "at most the last two points may lie beyond a run";
}

TEST_F(PowerCutSweep, TcpDefaultPath) {
    sweep({"tcp-default", Kind::Tcp, "uei_data features=0x80000000", {}});
}

TEST_F(PowerCutSweep, TcpPacketPath) {
    sweep({"tcp-packets", Kind::Tcp, "uei_data features=0x80000000", {"-m", "0"}});
}

TEST_F(PowerCutSweep, ThroughRouter) {
    sweep({"router", Kind::Router, "", {}});
}

TEST_F(PowerCutSweep, Usb) {
    sweep({"usb", Kind::Usb, "uei_data features=0x80000000", {}});
}

} // namespace
