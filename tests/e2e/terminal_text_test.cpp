// Text from a module on the console: a simulated module whose stored name is a string
// of terminal control sequences is listed with those bytes shown, not obeyed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/netlab.h"

TEST(TerminalText, ModuleNameCannotDriveTheTerminal) {
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("terminal-text-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store);
    // Retitle the window, ring the bell, clear the screen, turn red; then a byte that is not UTF-8.
    netlab::NetLab lab("module serial=40F5849A model=19 address=6 version=2.12.1 build=1300 transport=tcp hb=0 "
                       "name=\"\x1b]0;owned\x07\x1b[2J\x1b[31mred\xff\"\n");
    ASSERT_TRUE(lab.ok()) << lab.error();

    std::vector<std::string> argv = lab.host_prefix();
    argv.insert(argv.end(), {UPDATER_BIN, "-D", "-t", "TCPIP", "-i", store.string()});
    ProcessResult r = run_process(argv);
    std::filesystem::remove_all(store);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("  2.12.1 (      1300)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\xff\n"), std::string::npos) << r.out;
    for (const std::string& stream : {r.out, r.err}) {
        EXPECT_EQ(stream.find('\x1b'), std::string::npos);
        EXPECT_EQ(stream.find('\x07'), std::string::npos);
        EXPECT_EQ(stream.find('\xff'), std::string::npos);
    }
}
