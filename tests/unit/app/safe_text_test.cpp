// Text from modules and servers on its way to the terminal: escaped where it is
// formatted, and once more where messages and log lines are written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/CLI_Display.h"
#include "updater/ui/Log.h"
#include "updater/ui/SafeText.h"

TEST(SafeText, ControlBytesAndBrokenUtf8BecomeVisibleEscapes) {
    struct Case {
        std::string in;
        std::string field;  // SafeText
        std::string output; // SafeOutput: line feeds and tabs kept
    };
    const Case cases[] = {
        {"plain name 2.11.0", "plain name 2.11.0", "plain name 2.11.0"},
        // Clear screen, retitle the window, ring the bell.
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd", "a\nb\tc\\x0dd"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        // Well-formed UTF-8 stays: two, three and four byte characters.
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\xa2", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\xa2",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\xa2"},
        // C1 controls written as UTF-8 (U+009B is a one-character CSI on some terminals).
        {"\xc2\x9b"
         "2J\xc2\xa0",
         "\\xc2\\x9b2J\xc2\xa0", "\\xc2\\x9b2J\xc2\xa0"},
        // A raw 8-bit CSI, a lone continuation byte, a Latin-1 byte, a cut-off sequence.
        {"\x9b\x80\xe9x\xe2\x82", "\\x9b\\x80\\xe9x\\xe2\\x82", "\\x9b\\x80\\xe9x\\xe2\\x82"},
        // Overlong forms, a surrogate and a code point past U+10FFFF are not UTF-8.
        {"\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xc0\\xaf\\xe0\\x80\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80",
         "\\xc0\\xaf\\xe0\\x80\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(SafeText(c.in), c.field);
        EXPECT_EQ(SafeOutput(c.in), c.output);
    }
}

TEST(SafeText, CutKeepsCharactersWhole) {
    EXPECT_EQ(CutText("abcdef", 4), "abcd");
    EXPECT_EQ(CutText("ab", 4), "ab");
    EXPECT_EQ(CutText("ab\xe2\x82\xac", 4), "ab"); // the euro sign does not fit
    EXPECT_EQ(CutText("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

namespace {

// What reaches a descriptor while `write` runs with it as standard output or error.
std::string captured(int fd, void (*write)()) {
    std::fflush(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe failed";
    const int saved = dup(fd);
    dup2(pipeFds[1], fd);
    write();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    return text;
}

} // namespace

// Whatever a flow formats without escaping (a server's error text, say) is still shown
// as text by the console, while the layout of the program's own messages is untouched.
TEST(SafeText, ConsoleMessagesAndLogLinesAreWrittenSafely) {
    const std::string out = captured(STDOUT_FILENO, [] {
        CLI_Display display;
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", 0x40F5849Au);
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%s", "Build", "server says \x1b[31mred\x07");
    });
    EXPECT_EQ(out, "Build List for device [40F5849A]:\n\nBuild          \tserver says \\x1b[31mred\\x07\n");

    const std::string err = captured(STDERR_FILENO, [] {
        CLI_Display display;
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server error: %s", "\x1b]0;title\x07");
    });
    EXPECT_EQ(err, "Server error: \\x1b]0;title\\x07\n");

    char* buffer = nullptr;
    size_t size = 0;
    FILE* sink = open_memstream(&buffer, &size);
    ASSERT_NE(sink, nullptr);
    Log::SetOutput(sink);
    Log::log(0, "GET ==> [%d] [%s]\n", 200, "\x1b[2Jbody\xff");
    std::fflush(sink);
    const std::string logged(buffer, size);
    Log::SetOutput(nullptr);
    std::fclose(sink);
    std::free(buffer);
    EXPECT_EQ(logged, "GET ==> [200] [\\x1b[2Jbody\\xff]\n");
}
