// velmarine-fleet end to end: a small mixed lab (two modules on emulated USB, TCP/IP
// modules, a routing module with two modules on its bus) scanned, planned under a
// policy and updated in parallel; a module that loses power mid-update fails alone;
// a run killed mid-way is finished by a second run with the same state file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fleet/fleet_json.h"
#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;
using fleet_e2e::by_serial;
using fleet_e2e::parse;
using nlohmann::json;

// Serial of the routing module; its scan row is the one expected to carry "router": true.
constexpr const char* kRouter = "52A0C0DE";

// Fixture for both fleet runs: every path used below (catalog, store, state, logs, flash, policy)
// hangs off the scratch root that UpdateRootTest provides for this prefix and serial.
class Fleet : public UpdateRootTest {
protected:
    Fleet() : UpdateRootTest("fleet-e2e-", "40000001") {}

    // A stamped image for one module in the update server's catalog: the module
    // reports the image's build after it rebooted into it.
    void serve(const std::string& serial, uint32_t build, const std::string& model = "VM-Temp-4",
               size_t firmwareBytes = 1000) {
        // The version is derived from the build: 1200 and 1100 both give "2.11.0", since only
        // build % 100 is appended. The image lands at catalog/<serial>/<build>.bird, where the
        // update server finds it.
        Image image;
        image.build = build;
        image.version = "2.11." + std::to_string(build % 100);
        image.serial = serial;
        image.model = model;
        image.firmware = pattern(firmwareBytes, build);
        image.stampAt = 600;
        // An ASSERT here returns only from serve(), not from the test, so a failed image write
        // surfaces as a failure while the test goes on.
        ASSERT_TRUE(make_bird(root / "catalog" / serial / (std::to_string(build) + ".bird"), image));
    }

    // The store option is appended after the caller's arguments, so each fleet command line ends
    // with "-i <root>/store".
    std::vector<std::string> fleet(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {FLEET_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", (root / "store").string()});
        return argv;
    }
    // Both runs in the killed-run test use this same --state path; resuming depends on the second
    // run reading what the first one left there.
    std::vector<std::string> applyArgs(const std::string& url) const {
        return {
            "apply",     "-u",       url, "--state", (root / "state").string(), "--log-dir", (root / "logs").string(),
            "--updater", UPDATER_BIN};
    }
};

TEST_F(Fleet, ScanPlanAndApplyAMixedLabWhereOneModuleLosesPower) {
    // Two on USB (one also on TCP/IP), three on TCP/IP, a router with two on its bus.
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0";
    // Eight modules in all: four on TCP/IP, the router and the two on its bus, plus 40000002,
    // which exists only on the USB sim below. 40000001 is also on USB, which is why it is reached
    // two ways. The power_cut=60:300 reads like the 12:1500 in the share test: the cut comes at
    // packet 60 and lasts 300 ms.
    netlab::NetLab lab("module serial=40000001 address=6 transport=tcp " + common +
                           "\n"
                           "module serial=40000003 address=6 transport=tcp " +
                           common +
                           "\n"
                           "module serial=40000004 address=6 transport=tcp " +
                           common +
                           "\n"
                           "module serial=40000005 address=6 transport=tcp power_cut=60:300 " +
                           common +
                           "\n"
                           "router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                           "bus serial=1B0B0010 address=0x10 " +
                           common +
                           "\n"
                           "bus serial=1B0B0024 address=0x24 " +
                           common + "\n",
                       {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();

    // 40000002 has an image even though only USB reaches it. 40000003 gets two builds so that the
    // policy's pin to 1100 picks the older one, and 1B0B0024 gets only an image for another model.
    for (const char* s : {"40000001", "40000002", "1B0B0010"}) serve(s, 1200);
    serve("40000005", 1200, "VM-Temp-4", 6000); // long enough to be cut mid-transfer
    serve("40000003", 1100);
    serve("40000003", 1200);
    serve("40000004", 1200);
    serve("1B0B0024", 1200, "VM-Core"); // an image for another model
    HostServer server;
    ASSERT_TRUE(server.start(lab, root / "catalog"));
    // The policy covers a pin, a hold and a model-wide latest; the router has no rule and no
    // catalog entry.
    std::ofstream(root / "policy") << "# the lab's policy\n"
                                      "serial 40000003 1100\n"
                                      "serial 40000004 hold\n"
                                      "model VM-Temp-4 latest\n";

    // Everything runs in one USB lab, whose modules live as long as it does.
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"scan", fleet({"scan", "--json"})},
        {"dry", fleet({"plan", "-u", server.url(), "--policy", (root / "policy").string()})},
        {"stored", {"find", (root / "store").string(), "-name", "*.bird"}},
        {"plan", fleet({"plan", "-u", server.url(), "--policy", (root / "policy").string(), "--download"})},
        {"apply",
         [&] {
             auto a = applyArgs(server.url());
             a.insert(a.end(), {"--policy", (root / "policy").string(), "--parallel", "3", "--json"});
             return fleet(a);
         }()},
        {"after", fleet({"scan", "--json"})},
    };
    // One shell line per step, each writing <name>.out, <name>.err and <name>.rc. The shell runs
    // them in order inside a single USB sim, so the USB modules stay present from scan to after.
    std::string script;
    for (const auto& [name, argv] : steps) {
        for (const std::string& w : argv) script += quoted(w) + " ";
        script += ">" + quoted((root / (name + ".out")).string()) + " 2>" + quoted((root / (name + ".err")).string()) +
                  "; echo $? >" + quoted((root / (name + ".rc")).string()) + "\n";
    }
    // The argv is the lab's host prefix, then the USB sim with its two modules, then the script
    // after "--".
    std::vector<std::string> argv = lab.host_prefix();
    argv.insert(argv.end(), {USBSIM_BIN, "--events", (root / "usb-events").string(), "--usb",
                             "serial=40000001 product=19 " + common, "--usb", "serial=40000002 product=19 " + common,
                             "--", "/bin/sh", "-c", script});
    ProcessOptions o;
    o.timeout = 240s;
    o.workingDirectory = root.string();
    ProcessResult r = run_process(argv, o);
    // Only the timeout is asserted here; each step's exit status is checked through its .rc file.
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    auto out = [&](const std::string& name) { return read_text(root / (name + ".out")); };
    auto all = [&](const std::string& name) {
        return name + " (status " + read_text(root / (name + ".rc")) + "):\n" + out(name) +
               read_text(root / (name + ".err"));
    };

    // One row per module, a module seen two ways once with both.
    EXPECT_EQ(read_text(root / "scan.rc"), "0\n") << all("scan");
    // by_serial turns the modules array into a map; 8 rows means 40000001 is one row despite two
    // transports.
    auto before = by_serial(parse(out("scan"))["modules"]);
    EXPECT_EQ(before.size(), 8u) << all("scan");
    EXPECT_EQ(before["40000001"]["reached"].size(), 2u) << all("scan");
    EXPECT_EQ(before["40000001"]["reached"][0]["transport"], "usb");
    EXPECT_EQ(before["40000001"]["reached"][1]["transport"], "tcpip");
    EXPECT_EQ(before["40000001"]["reached"][1]["address"], lab.lab_address());
    EXPECT_EQ(before["40000002"]["reached"], json::parse(R"([{"transport":"usb"}])"));
    // bus_address is decimal: 36 is the 0x24 given to the lab.
    EXPECT_EQ(before["1B0B0024"]["reached"], json::parse(R"([{"transport":"router","router":"52A0C0DE",
                                                                "bus_address":36}])"));
    EXPECT_EQ(before[kRouter]["router"], true);
    EXPECT_EQ(before["1B0B0010"]["version"], "2.10.4");
    EXPECT_EQ(before["1B0B0010"]["build"], 1001);
    EXPECT_EQ(before["1B0B0010"]["model"], "VM-Temp-4");
    for (const auto& [serial, m] : before) EXPECT_TRUE(m["error"].is_null()) << serial;

    // A plan downloads nothing unless asked to; a model mismatch shows once the image is there.
    EXPECT_EQ(read_text(root / "dry.rc"), "0\n") << all("dry");
    // Without --download the store stays empty (the "stored" find prints nothing). So the mismatch
    // of 1B0B0024 cannot be seen yet: 6 to update (01, 02, 03, 05, 1B0B0010, 1B0B0024), 1 cannot
    // (the router) and 1 unchanged (held 40000004).
    EXPECT_TRUE(
        contains(out("dry"), "40000003  VM-Temp-4               1001        1100  update      not in the store yet\n"))
        << all("dry");
    EXPECT_TRUE(contains(out("dry"), "6 to update, 1 cannot be planned, 1 unchanged\n")) << all("dry");
    EXPECT_EQ(out("stored"), "") << all("stored");

    // The plan: pin, hold, latest, a model mismatch and a module the server does not know.
    EXPECT_EQ(read_text(root / "plan.rc"), "0\n") << all("plan");
    const std::string plan = out("plan");
    // Fixed-width rows. Once images are downloaded, 1B0B0024 moves from "update" to "cannot",
    // giving 5, 2 and 1.
    for (const char* line : {"40000001  VM-Temp-4               1001        1200  update      \n",
                             "40000003  VM-Temp-4               1001        1100  update      \n",
                             "40000004  VM-Temp-4               1001        1001  held        \n",
                             "52A0C0DE  VM-Core Plus               1           -  cannot      no build on the server\n",
                             "1B0B0024  VM-Temp-4               1001           -  cannot      model mismatch: build "
                             "1200 is not for VM-Temp-4\n",
                             "5 to update, 2 cannot be planned, 1 unchanged\n"})
        EXPECT_TRUE(contains(plan, line)) << line << all("plan");

    // The apply: the module that lost power failed, and it alone.
    EXPECT_EQ(read_text(root / "apply.rc"), "1\n") << all("apply");
    auto summary = by_serial(parse(out("apply"))["modules"]);
    for (const char* s : {"40000001", "40000002", "40000003", "1B0B0010"}) {
        EXPECT_EQ(summary[s]["result"], "updated") << s << "\n" << all("apply");
        EXPECT_GT(summary[s]["seconds"].get<double>(), 0) << s;
    }
    EXPECT_EQ(summary["40000003"]["to"], 1100);
    EXPECT_EQ(summary["40000005"]["result"], "failed") << all("apply");
    // The failure reason points at the module's log under --log-dir, and that log records the
    // updater command line checked two lines down.
    EXPECT_TRUE(contains(summary["40000005"].value("reason", ""), "40000005.log")) << all("apply");
    EXPECT_EQ(summary["40000004"]["result"], "held");
    EXPECT_EQ(summary["1B0B0024"]["result"], "cannot");
    // A 1 ms wait is enough because the cut already happened during apply.
    EXPECT_TRUE(lab.sim().wait_event("40000005 power-cut 60", 1ms));
    EXPECT_TRUE(contains(read_text(root / "logs" / "40000005.log"), "-U -d 40000005 -b 1200"));

    // Every module read back as the fleet left it.
    auto after = by_serial(parse(out("after"))["modules"]);
    // 40000005 is left out of the map: it was cut mid-transfer. 40000004 (held) and 1B0B0024
    // (mismatch) keep 1001.
    const std::map<std::string, int> builds = {{"40000001", 1200}, {"40000002", 1200}, {"40000003", 1100},
                                               {"40000004", 1001}, {"1B0B0010", 1200}, {"1B0B0024", 1001}};
    for (const auto& [serial, build] : builds) EXPECT_EQ(after[serial]["build"], build) << serial << all("after");
    // The store holds only whole images: nothing half-written beside them.
    for (const auto& e : fs::recursive_directory_iterator(root / "store")) {
        if (e.is_regular_file()) {
            EXPECT_TRUE(e.path().extension() == ".bird" || e.path().filename() == ".settings") << e.path();
        }
    }
}

TEST_F(Fleet, KilledRunIsFinishedByASecondRunWithTheSameStateFile) {
    // Three identical TCP/IP modules, so the one that gets interrupted depends only on timing.
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0 transport=tcp address=6";
    netlab::NetLab lab("module serial=40000001 " + common + "\nmodule serial=40000002 " + common +
                           "\nmodule serial=40000003 " + common + "\n",
                       {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();
    // 20000 bytes of firmware make each update last long enough for the poll below to catch one
    // mid-way.
    for (const char* s : {"40000001", "40000002", "40000003"}) serve(s, 1200, "VM-Temp-4", 20000);
    HostServer server;
    ASSERT_TRUE(server.start(lab, root / "catalog"));

    // With --parallel 1 at most one module runs at a time. The same argv is reused for the second
    // run.
    std::vector<std::string> argv = lab.host_prefix();
    for (const std::string& w : fleet(applyArgs(server.url()))) argv.push_back(w);
    argv.insert(argv.end(), {"--parallel", "1"});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child discards its output; progress is read only from the state file.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        // The child has its own copy of argv, so handing out non-const data() pointers to execvp
        // is fine there.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Kill it while the second module is being updated, the first one done.
    json state;
    bool caught = false;
    // Polls every 50 ms, up to 1200 times (60 s). With allow_exceptions false, a half-written file
    // parses without throwing.
    for (int i = 0; i < 1200 && !caught; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::string text = read_text(root / "state");
        if (text.empty()) continue;
        state = json::parse(text, nullptr, false);
        size_t done = 0, running = 0;
        for (const auto& [serial, e] : state["modules"].items()) {
            // Each comparison gives a bool, counted as 0 or 1.
            done += e["status"] == "done";
            running += e["status"] == "running";
        }
        // The first run is killed at the first moment one module is done and one is running.
        caught = done == 1 && running == 1;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << state.dump();
    std::string finished, interrupted;
    // finished gets the serial whose status is "done"; interrupted gets the last serial in
    // iteration order whose status is anything else.
    for (const auto& [serial, e] : state["modules"].items()) (e["status"] == "done" ? finished : interrupted) = serial;

    ProcessOptions o;
    o.timeout = 180s;
    o.workingDirectory = root.string();
    // Same command line and same state file as the killed run.
    ProcessResult second = run_process(argv, o);
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
    const json end = parse(read_text(root / "state"));
    for (const char* s : {"40000001", "40000002", "40000003"}) {
        EXPECT_EQ(end["modules"][s]["status"], "done") << s << end.dump();
        // The sim logs upgrade-identity 1200 once a module reports the new build, whichever run
        // updated it.
        EXPECT_TRUE(lab.sim().wait_event(std::string(s) + " upgrade-identity 1200", 1ms)) << s;
    }
    // The finished module was left alone; the interrupted one began again.
    size_t initsFinished = 0, initsInterrupted = 0;
    // Serials are hex, so "40000001" becomes 0x40000001, the key the sim logs its events under.
    for (const std::string& e : lab.sim().events_of(std::stoul(finished, nullptr, 16)))
        initsFinished += e == "upgrade-init";
    for (const std::string& e : lab.sim().events_of(std::stoul(interrupted, nullptr, 16)))
        initsInterrupted += e == "upgrade-init";
    // Exactly one upgrade-init shows that the second run did not touch the finished module again.
    EXPECT_EQ(initsFinished, 1u);
    EXPECT_GE(initsInterrupted, 1u);
}

// Command lines that cannot be carried out are refused before anything is made or
// asked: no store directory appears, no module or server is contacted.
TEST_F(Fleet, BadCommandLinesAreRefusedBeforeAnythingHappens) {
    std::ofstream(root / "bad.policy") << "serial 40F5849A 1200\nmodel VM-Core latest soon\n";
    std::ofstream(root / "foreign.state") << "serial 40F5849A 1200\n";
    const std::string store = (root / "new-store").string();
    // Each case gives the arguments after the binary, the expected exit status and text that
    // stderr must contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 2, "velmarine-fleet: no command\n"},
        {{"update"}, 2, "velmarine-fleet: unknown command update\n"},
        {{"apply", "--download"}, 2, "velmarine-fleet: unknown option --download for apply\n"},
        {{"scan", "--policy", "x"}, 2, "velmarine-fleet: unknown option --policy for scan\n"},
        {{"apply", "--parallel", "0"}, 2, "velmarine-fleet: --parallel takes 1 to 64\n"},
        {{"apply", "--parallel", "65"}, 2, "velmarine-fleet: --parallel takes 1 to 64\n"},
        {{"apply", "--timeout", "ten"}, 2, "velmarine-fleet: --timeout takes 1 to 86400 seconds\n"},
        {{"plan", "-u"}, 2, "velmarine-fleet: -u needs a value\n"},
        {{"plan", "--policy", (root / "bad.policy").string()},
         2,
         "bad.policy: line 2: expected: model <model> <build|latest|hold>\n"},
        {{"apply", "--state", (root / "foreign.state").string()}, 1, "not a velmarine-fleet state file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {FLEET_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The store option goes right after the command word, for example {FLEET_BIN, "plan",
        // "-i", store, "-u"}. The empty case stays bare so that "no command" is what gets
        // reported.
        if (!c.args.empty()) argv.insert(argv.begin() + 2, {"-i", store});
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        // The trace labels any failure with the case's arguments.
        SCOPED_TRACE(trace);
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
        // No case may create the store directory, even the ones that fail only after parsing a
        // file.
        EXPECT_FALSE(fs::exists(store));
    }
    EXPECT_EQ(update_e2e::read_text(root / "foreign.state"), "serial 40F5849A 1200\n");
}

} // namespace
