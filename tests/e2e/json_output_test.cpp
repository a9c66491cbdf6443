// --json end to end: the listings of the lab's modules and of the update server's
// catalog as one JSON document on standard output, read back by two JSON readers and
// held against what the lab was set up with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/netlab.h"

namespace {

using namespace std::chrono_literals;
using namespace server_e2e;
using nlohmann::json;

// Standard output must be exactly one document: nlohmann's reader refuses anything
// after it, and Python's json module (a reader written by other people) must agree.
json read_document(const std::string& out, const fs::path& scratch) {
    json doc = json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << out;
    const fs::path file = scratch / "out.json";
    std::ofstream(file, std::ios::binary) << out;
    ProcessResult py = run_process(
        {"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))", file.string()});
    EXPECT_EQ(py.exitStatus, 0) << py.err;
    return doc;
}

const json* device(const json& doc, const std::string& serial) {
    for (const json& d : doc["devices"])
        if (d["serial"] == serial) return &d;
    return nullptr;
}

class JsonOutput : public ::testing::Test {
protected:
    ProcessResult updater(const std::vector<std::string>& prefix, std::vector<std::string> args) {
        std::vector<std::string> argv = prefix;
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", (tmp.path() / "root").string()});
        ProcessOptions o;
        o.timeout = 60000ms;
        return run_process(argv, o);
    }
    server_e2e::TempDir tmp{"json"};
};

TEST_F(JsonOutput, DeviceListingOfTheLab) {
    // A name made to break both the document and the terminal: a backslash, ESC, a tab,
    // a byte that is not UTF-8, then well-formed UTF-8.
    const std::string hostile = "a\\b\x1b[2J\tc\xff caf\xC3\xA9";
    netlab::NetLab lab("module serial=40F5849A model=19 address=6 version=2.10.4 build=1001 name=\"" + hostile +
                       "\" transport=tcp hb=0\n"
                       "module serial=3C5A1B20 model=13 address=2 version=2.10.3 build=998 name=\"Hidden\" "
                       "transport=tcp hb=0\n"
                       "module serial=0000B5B5 model=5 address=10 transport=tcp busy\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    ProcessResult r = updater(lab.host_prefix(), {"-D", "-t", "TCPIP", "--json"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The version line and the search notice are still there, on standard error.
    EXPECT_NE(r.err.find("Updater (Version: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Searching for Velmarine devices"), std::string::npos) << r.err;
    for (char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte " << int(uint8_t(c));

    const json doc = read_document(r.out, tmp.path());
    EXPECT_EQ(doc["linkType"], "TCPIP");
    ASSERT_EQ(doc["devices"].size(), 3u) << doc.dump(2);
    const std::string ip = lab.lab_address();

    const json* named = device(doc, "40F5849A");
    ASSERT_NE(named, nullptr) << doc.dump(2);
    EXPECT_EQ(*named, json::parse(R"({"serial":"40F5849A","linkType":"TCPIP","model":19,"modelName":"VM-Temp-4",)"
                                  R"("ip":")" +
                                  ip +
                                  R"(","moduleAddress":6,"routerAddress":6,"version":"2.10.4",)"
                                  R"("build":1001,"name":"a\\b\u001b[2J\tc\ufffd caf\u00e9"})"))
        << named->dump();
    const json* old = device(doc, "3C5A1B20");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ((*old)["version"], "2.10.3");
    EXPECT_EQ((*old)["build"], 998);
    EXPECT_EQ((*old)["name"], "") << "2.10.3 has no name";
    const json* busy = device(doc, "0000B5B5");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ((*busy)["error"], 25);
    EXPECT_EQ((*busy)["errorText"], "Connection error");
    EXPECT_FALSE(busy->contains("version")) << "no identity was read from it";
}

TEST_F(JsonOutput, RouterListingNamesTheRouter) {
    netlab::NetLab lab("router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                       "bus serial=1B0B0024 model=19 address=0x24 version=2.10.4 build=24\n"
                       "bus serial=1B0B0010 model=14 address=0x10 version=2.9.1 build=16\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    ProcessResult r = updater(lab.host_prefix(), {"--json", "-D", "-r", "52A0C0DE", "-t", "TCPIP"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const json doc = read_document(r.out, tmp.path());
    EXPECT_EQ(doc["router"], "52A0C0DE");
    ASSERT_EQ(doc["devices"].size(), 2u) << doc.dump(2);
    const json& first = doc["devices"][0];
    EXPECT_EQ(first["serial"], "1B0B0010") << "bus address order";
    EXPECT_EQ(first["moduleAddress"], 0x10);
    EXPECT_EQ(first["routerAddress"], 4);
    EXPECT_EQ(first["modelName"], "VM-Analog-8");
    EXPECT_EQ(first["version"], "2.9.1");
    EXPECT_EQ(doc["devices"][1]["serial"], "1B0B0024");
}

TEST_F(JsonOutput, ServerAndStoreListings) {
    const std::string serial = "40F5849A";
    const fs::path catalog = tmp.path() / "catalog";
    ASSERT_TRUE(make_build(catalog, serial, 100, "2.9.0"));
    ASSERT_TRUE(make_build(catalog, serial, 200, "2.15.1"));
    ASSERT_TRUE(make_build(catalog, serial, 300, "2.10.0"));
    std::ofstream(catalog / serial / "token") << "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl\n";
    UpdateServer server;
    ASSERT_TRUE(server.start(catalog));
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-u", server.url()});
        return updater({}, args);
    };

    ProcessResult r = run({"--json", "-B", "-d", serial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(read_document(r.out, tmp.path()),
              json::parse(R"({"serial":"40F5849A","builds":[{"build":200,"version":"2.15.1"},)"
                          R"({"build":300,"version":"2.10.0"},{"build":100,"version":"2.9.0"}]})"));

    r = run({"--json", "-J", "-d", serial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(read_document(r.out, tmp.path()),
              json::parse(R"({"serial":"40F5849A","token":"eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl"})"));

    // The store: empty first, then what a download put there, with the version read from the file.
    r = run({"--json", "-L", "-d", serial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(read_document(r.out, tmp.path()), json::parse(R"({"serial":"40F5849A","builds":[]})"));
    ASSERT_EQ(run({"-G", "-d", serial, "-b", "300"}).exitStatus, 0);
    r = run({"-L", "--json", "-d", serial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(read_document(r.out, tmp.path()),
              json::parse(R"({"serial":"40F5849A","builds":[{"build":300,"version":"2.10.0"}]})"));

    // A server that is gone: an empty list and status 0 as without --json, the reason on standard error.
    server.stop();
    r = run({"--json", "-B", "-d", serial});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(read_document(r.out, tmp.path()), json::parse(R"({"serial":"40F5849A","builds":[]})"));
    EXPECT_NE(r.err.find("Server request failed for "), std::string::npos) << r.err;
    r = run({"--json", "-J", "-d", serial});
    EXPECT_EQ(read_document(r.out, tmp.path()), json::parse(R"({"serial":"40F5849A","token":null})"));

    // A command with no document is refused before anything is asked or written.
    const auto before = snapshot(tmp.path() / "root");
    r = run({"--json", "-G", "-d", serial});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(read_document(r.out, tmp.path()), json::object());
    EXPECT_NE(r.err.find("--json works only with the commands -D, -B, -L, -J and -N"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(tmp.path() / "root"), before);
}

} // namespace
