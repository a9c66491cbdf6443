// velmarine-fleet on a lab of lab size: modules on emulated USB, TCP/IP modules and
// two routing modules with modules on their buses, scanned, planned with --download
// and updated in one apply; every module is read back at its new build and the store
// holds only whole images. The small lab always runs; the 32-module one shows that
// nothing in the fleet (scan rows, parallel children, the bus serialisation, the state
// file) falls over when the lab is the size of a real rack.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fleet/fleet_json.h"
#include "tests/e2e/update_support.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;
using fleet_e2e::by_serial;
using fleet_e2e::parse;
using nlohmann::json;

struct LabSize {
    const char* name;
    int usb;
    int tcp;
    int perRouter; // modules on each of the two routers' buses
    int parallel;  // 0: apply's own default
};

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

class FleetScale : public UpdateRootTest, public ::testing::WithParamInterface<LabSize> {
protected:
    FleetScale() : UpdateRootTest("fleet-scale-", "40000101") {}

    void serve(const std::string& serial, uint32_t build) {
        Image image;
        image.build = build;
        image.version = "2.11." + std::to_string(build % 100);
        image.serial = serial;
        image.model = "VM-Temp-4";
        image.firmware = pattern(1000, build);
        image.stampAt = 600;
        ASSERT_TRUE(make_bird(root / "catalog" / serial / (std::to_string(build) + ".bird"), image));
    }
    std::vector<std::string> fleet(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {FLEET_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", (root / "store").string()});
        return argv;
    }
};

TEST_P(FleetScale, EveryModuleOfTheLabIsScannedPlannedAndUpdated) {
    const LabSize size = GetParam();
    const std::string common = "model=19 version=2.10.4 build=1001 hb=0";
    std::vector<std::string> usb, modules;
    std::string description;
    for (int i = 0; i < size.usb; ++i) {
        usb.push_back(hex(0x40000101 + i));
        modules.push_back(usb.back());
    }
    for (int i = 0; i < size.tcp; ++i) {
        modules.push_back(hex(0x40000201 + i));
        description += "module serial=" + modules.back() + " address=6 transport=tcp " + common + "\n";
    }
    for (int r = 0; r < 2; ++r) {
        description += "router serial=" + hex(0x52A0C0DE + r) + " model=5 address=4 transport=tcp hb=0\n";
        for (int i = 0; i < size.perRouter; ++i) {
            modules.push_back(hex(0x1B0B0010 + 0x100 * r + i));
            description +=
                "bus serial=" + modules.back() + " address=" + std::to_string(0x10 + 2 * i) + " " + common + "\n";
        }
    }
    netlab::NetLab lab(description, {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();
    for (const std::string& s : modules) serve(s, 1200);
    HostServer server;
    ASSERT_TRUE(server.start(lab, root / "catalog"));

    std::vector<std::string> apply = {"apply",
                                      "-u",
                                      server.url(),
                                      "--state",
                                      (root / "state").string(),
                                      "--log-dir",
                                      (root / "logs").string(),
                                      "--updater",
                                      UPDATER_BIN,
                                      "--json"};
    if (size.parallel != 0) apply.insert(apply.end(), {"--parallel", std::to_string(size.parallel)});
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"scan", fleet({"scan", "--json"})},
        {"plan", fleet({"plan", "-u", server.url(), "--download"})},
        {"apply", fleet(apply)},
        {"after", fleet({"scan", "--json"})},
    };
    std::string script;
    for (const auto& [name, argv] : steps) {
        for (const std::string& w : argv) script += quoted(w) + " ";
        script += ">" + quoted((root / (name + ".out")).string()) + " 2>" + quoted((root / (name + ".err")).string()) +
                  "; echo $? >" + quoted((root / (name + ".rc")).string()) + "\n";
    }
    std::vector<std::string> argv = lab.host_prefix();
    argv.insert(argv.end(), {USBSIM_BIN, "--events", (root / "usb-events").string()});
    for (const std::string& s : usb) argv.insert(argv.end(), {"--usb", "serial=" + s + " product=19 " + common});
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    ProcessOptions o;
    o.timeout = 280s;
    o.workingDirectory = root.string();
    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = run_process(argv, o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    auto out = [&](const std::string& name) { return read_text(root / (name + ".out")); };
    auto all = [&](const std::string& name) {
        return name + " (status " + read_text(root / (name + ".rc")) + "):\n" + out(name) +
               read_text(root / (name + ".err"));
    };
    std::printf("%zu modules, scan + plan + apply + scan in %.1f s\n", modules.size(), seconds);
#ifdef FLEET_RACK
    // The rack's run is the one people read: its whole output goes to the test's log.
    for (const char* name : {"scan", "plan", "apply"}) std::printf("%s\n", all(name).c_str());
#endif

    // Every module and both routers, each once.
    EXPECT_EQ(read_text(root / "scan.rc"), "0\n") << all("scan");
    auto before = by_serial(parse(out("scan"))["modules"]);
    EXPECT_EQ(before.size(), modules.size() + 2) << all("scan");
    for (const std::string& s : modules) EXPECT_EQ(before[s]["build"], 1001) << s << all("scan");

    EXPECT_EQ(read_text(root / "plan.rc"), "0\n") << all("plan");
    EXPECT_TRUE(contains(out("plan"), std::to_string(modules.size()) + " to update, 2 cannot be planned"))
        << all("plan");

    // Every module updated and read back at its new build; the routers, which the
    // server has nothing for, are left as they were.
    auto summary = by_serial(parse(out("apply"))["modules"]);
    for (const std::string& s : modules) EXPECT_EQ(summary[s]["result"], "updated") << s << "\n" << all("apply");
    auto after = by_serial(parse(out("after"))["modules"]);
    EXPECT_EQ(after.size(), modules.size() + 2) << all("after");
    for (const std::string& s : modules) EXPECT_EQ(after[s]["build"], 1200) << s << all("after");
    const json state = parse(read_text(root / "state"));
    for (const std::string& s : modules) EXPECT_EQ(state["modules"][s]["status"], "done") << s;

    // The store holds one whole image per module and nothing half-written beside them.
    size_t images = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "store")) {
        if (!e.is_regular_file()) continue;
        const bool image = e.path().extension() == ".bird";
        EXPECT_TRUE(image || e.path().filename() == ".settings") << e.path();
        if (image) {
            ++images;
            const std::string serial = e.path().parent_path().filename().string();
            EXPECT_EQ(read_bytes(e.path()), read_bytes(root / "catalog" / serial / "1200.bird")) << e.path();
        }
    }
    EXPECT_EQ(images, modules.size());
    if (::testing::Test::HasFailure()) {
        std::printf("%s\n%s\n", all("plan").c_str(), all("apply").c_str());
        for (const auto& [serial, m] : summary)
            if (m["result"] == "failed")
                std::printf("--- %s.log:\n%s\n", serial.c_str(), read_text(root / "logs" / (serial + ".log")).c_str());
    }
}

// The small lab has every kind of module and runs with every test run; the rack (8 on
// USB, 16 on TCP/IP, 4 on each router's bus) is built into the sweep, which runs on
// request: under a heavy load it takes long and shows the fleet's rare failures.
#ifdef FLEET_RACK
INSTANTIATE_TEST_SUITE_P(Labs, FleetScale, ::testing::Values(LabSize{"Rack32", 8, 16, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Labs, FleetScale, ::testing::Values(LabSize{"Small", 2, 3, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
