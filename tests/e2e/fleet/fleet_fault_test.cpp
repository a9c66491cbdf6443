// velmarine-fleet when the lab misbehaves: modules that lose power in the middle of
// their update (one comes back, one never does) and an update server that dies in the
// middle of a download. Each case ends with the modules that could be updated
// updated, the others reported with a reason, and a store that holds only whole
// images: a half-written download must never be mistaken for a build later.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/update_support.h"
#include "updater/BirdFile.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;
using nlohmann::json;

class FleetFault : public UpdateRootTest {
protected:
    FleetFault() : UpdateRootTest("fleet-fault-", "40000001") {}

    void serve(const std::string& serial, uint32_t build, size_t firmwareBytes = 1000) {
        Image image;
        image.build = build;
        image.version = "2.11." + std::to_string(build % 100);
        image.serial = serial;
        image.model = "VM-Temp-4";
        image.firmware = pattern(firmwareBytes, build);
        image.stampAt = 600;
        ASSERT_TRUE(make_bird(root / "catalog" / serial / (std::to_string(build) + ".bird"), image));
    }
    // One fleet command on the lab's host side: its status, standard output and error.
    ProcessResult fleet(const netlab::NetLab& lab, const std::vector<std::string>& args,
                        std::chrono::seconds timeout = 180s) const {
        std::vector<std::string> argv = lab.host_prefix();
        argv.push_back(FLEET_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", (root / "store").string()});
        ProcessOptions o;
        o.timeout = timeout;
        o.workingDirectory = root.string();
        return run_process(argv, o);
    }
    std::vector<std::string> apply(const std::string& url) const {
        return {"apply",
                "-u",
                url,
                "--state",
                (root / "state").string(),
                "--log-dir",
                (root / "logs").string(),
                "--updater",
                UPDATER_BIN,
                "--json",
                "--timeout",
                "60"};
    }
    static std::map<std::string, json> summary(const ProcessResult& r) {
        std::map<std::string, json> out;
        const json j = json::parse(r.out, nullptr, false);
        if (!j.is_object()) {
            ADD_FAILURE() << "no JSON report:\n" << r.out << r.err;
            return out;
        }
        for (const json& e : j["modules"]) out[e.value("serial", "")] = e;
        return out;
    }
    // Nothing but whole, valid images (and the devices' records) in the store.
    void expect_store_whole() const {
        if (!fs::exists(root / "store")) return;
        for (const auto& e : fs::recursive_directory_iterator(root / "store")) {
            if (!e.is_regular_file()) continue;
            const bool image = e.path().extension() == ".bird";
            EXPECT_TRUE(image || e.path().filename() == ".settings") << "left in the store: " << e.path();
            if (image) {
                EXPECT_TRUE(BirdFile::VerifyFile(e.path().string())) << "not a whole image: " << e.path();
            }
        }
    }
};

// A module that loses power mid-update and comes back (in its loader) fails in the
// first run and is finished by a second run with the same state file; one that never
// comes back fails in both, within the time-out, and the others are not held up.
TEST_F(FleetFault, ModulesThatLosePowerFailAloneAndARerunFinishesTheOneThatReturns) {
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0 transport=tcp address=6";
    netlab::NetLab lab("module serial=40000001 " + common +
                           "\n"
                           "module serial=40000002 power_cut=60:300 " +
                           common +
                           "\n"
                           "module serial=40000003 power_cut=60:3600000 " +
                           common +
                           "\n"
                           "module serial=40000004 " +
                           common + "\n",
                       {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();
    serve("40000001", 1200);
    serve("40000002", 1200, 6000); // long enough to be cut mid-transfer
    serve("40000003", 1200, 6000);
    serve("40000004", 1200);
    HostServer server;
    ASSERT_TRUE(server.start(lab, root / "catalog"));

    ProcessResult plan = fleet(lab, {"plan", "-u", server.url(), "--download"});
    ASSERT_EQ(plan.exitStatus, 0) << plan.out << plan.err;

    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult first = fleet(lab, apply(server.url()));
    const double firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(first.exitStatus, 1) << first.out << first.err;
    EXPECT_LT(firstSeconds, 150) << "a module that never returns held the run up";
    auto one = summary(first);
    for (const char* s : {"40000001", "40000004"}) EXPECT_EQ(one[s]["result"], "updated") << s << first.out;
    for (const char* s : {"40000002", "40000003"}) {
        EXPECT_EQ(one[s]["result"], "failed") << s << first.out;
        EXPECT_TRUE(contains(one[s].value("reason", ""), std::string(s) + ".log")) << first.out;
    }
    EXPECT_TRUE(lab.sim().wait_event("40000002 power-cut 60", 1ms));
    EXPECT_TRUE(lab.sim().wait_event("40000003 power-cut 60", 1ms));
    expect_store_whole();

    // The rerun leaves the finished modules alone and redoes the one that came back.
    ASSERT_TRUE(lab.sim().wait_event("40000002 power-cut 60 off-ms 300 back-in", 10000ms));
    ProcessResult second = fleet(lab, apply(server.url()));
    auto two = summary(second);
    for (const char* s : {"40000001", "40000004"}) EXPECT_NE(two[s]["result"], "updated") << s << second.out;
    EXPECT_EQ(two["40000002"]["result"], "updated") << second.out << second.err;
    // The module that never came back is not found this time, yet it is still owed.
    EXPECT_EQ(two["40000003"]["result"], "failed") << second.out;
    EXPECT_TRUE(contains(two["40000003"].value("reason", ""), "not found")) << second.out;
    EXPECT_EQ(second.exitStatus, 1) << second.out << second.err;
    EXPECT_TRUE(lab.sim().wait_event("40000002 upgrade-identity 1200", 1ms));
    for (const char* s : {"40000001", "40000004"}) {
        size_t inits = 0;
        for (const std::string& e : lab.sim().events_of(std::stoul(s, nullptr, 16))) inits += e == "upgrade-init";
        EXPECT_EQ(inits, 1u) << s;
    }
    expect_store_whole();
}

// The server dies half-way through sending an image: the plan reports what it could
// not fetch, the store keeps nothing of the half, and a plan and apply against a
// server that works update every module.
TEST_F(FleetFault, AServerThatDiesMidDownloadLeavesNothingHalfWritten) {
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0 transport=tcp address=6";
    netlab::NetLab lab("module serial=40000001 " + common + "\nmodule serial=40000002 " + common + "\n",
                       {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();
    for (const char* s : {"40000001", "40000002"}) serve(s, 1200, 20000);

    server_e2e::UpdateServer dying;
    ASSERT_TRUE(dying.start(root / "catalog", {"--fault", "die", "--fault-op", "bird"}, lab.host_prefix()));
    ProcessResult plan = fleet(lab, {"plan", "-u", dying.url(), "--download"});
    EXPECT_TRUE(contains(plan.out, "cannot      download of build 1200 failed\n")) << plan.out << plan.err;
    EXPECT_TRUE(contains(plan.out, "0 to update, 2 cannot be planned")) << plan.out << plan.err;
    expect_store_whole();
    // An apply against the dead server updates nothing and says so.
    ProcessResult dead = fleet(lab, apply(dying.url()));
    for (const auto& [serial, m] : summary(dead)) EXPECT_NE(m["result"], "updated") << serial << dead.out;
    expect_store_whole();

    HostServer server;
    ASSERT_TRUE(server.start(lab, root / "catalog"));
    ProcessResult again = fleet(lab, {"plan", "-u", server.url(), "--download"});
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    ProcessResult done = fleet(lab, apply(server.url()));
    EXPECT_EQ(done.exitStatus, 0) << done.out << done.err;
    for (const char* s : {"40000001", "40000002"}) {
        EXPECT_EQ(summary(done)[s]["result"], "updated") << s << done.out;
        EXPECT_EQ(read_bytes(root / "store" / "updater" / s / "1200.bird"),
                  read_bytes(root / "catalog" / s / "1200.bird"))
            << s;
    }
    expect_store_whole();
}

} // namespace
