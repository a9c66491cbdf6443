// The state file of an apply run: what a rerun skips and what it refuses to
// write over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/fleet/state.h"

namespace {

namespace fs = std::filesystem;
using fleet::State;
using fleet::StateEntry;

class FleetState : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fleet-state-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(dir / "state") << text; }
    std::string path() const { return (dir / "state").string(); }
    fs::path dir;
};

TEST_F(FleetState, RoundTripAndWhatARerunSkips) {
    State s;
    s.modules[0x40F5849A] = {StateEntry::DONE, 1001, 1200, 12.5, ""};
    s.modules[0x1B0B0010] = {StateEntry::RUNNING, 16, 1200, 0, ""};
    s.modules[0x00000007] = {StateEntry::FAILED, 5, 6, 3.25, "updater: exit status 1"};
    std::string error;
    ASSERT_TRUE(fleet::save_state(path(), s, error)) << error;
    auto back = fleet::load_state(path(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->modules, s.modules);
    // Only the module that finished, and only for the build it finished with.
    EXPECT_TRUE(back->finished(0x40F5849A, 1200));
    EXPECT_FALSE(back->finished(0x40F5849A, 1300));
    EXPECT_FALSE(back->finished(0x1B0B0010, 1200)); // interrupted: again from the start
    EXPECT_FALSE(back->finished(0x00000007, 6));    // failed: tried again
    EXPECT_FALSE(back->finished(0x12345678, 1200)); // never seen
    // The write went through a temporary file that is gone again.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(FleetState, MissingFileIsAFreshStartButAForeignFileIsNeverOverwritten) {
    std::string error;
    auto fresh = fleet::load_state(path(), error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_TRUE(fresh->modules.empty());

    const char* foreign[] = {
        "",                                                                 // empty
        "{\"modules\": {}}",                                                // no format line
        "{\"format\": \"velmarine-fleet state 1\", \"modules\": {\"XYZ\": " // bad serial
        "{\"status\": \"done\", \"from\": 1, \"to\": 2}}}",
        "{\"format\": \"velmarine-fleet state 1\", \"modules\": {\"0A\": " // bad status
        "{\"status\": \"maybe\", \"from\": 1, \"to\": 2}}}",
        "{\"format\": \"velmarine-fleet state 1\", \"modules\": {\"0A\": " // cut short
        "{\"status\": \"done\", \"fr",
        "serial 40F5849A 1200\n", // a policy file by mistake
    };
    for (const char* text : foreign) {
        SCOPED_TRACE(text);
        write(text);
        error.clear();
        EXPECT_FALSE(fleet::load_state(path(), error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
