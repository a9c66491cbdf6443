/*
 * Checks the exact bytes CLI_Display writes by running each sequence of drawing calls in a forked
 * child. In that child, standard output is a pseudo-terminal, a pipe or a temporary file, and
 * standard error is always a pipe. run_in_child sets up the chosen sink, drain collects both
 * streams until they close, and the tests compare the result with strings built from repeat and
 * kClear. The last two tests stay in process: one reads RecordingDisplay's recorded lists, and the
 * other points the global Log output at a memory stream. That test restores Log's output and
 * package_bitmask afterwards, since every test in the program shares them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/CLI_Display.h"
#include "updater/ui/Log.h"
#include "recording_display.h"

namespace {

enum class Sink { Terminal, Pipe, File };

// status holds the raw waitpid status and stays at -1 when setup fails before the fork, so
// EXPECT_EQ(c.status, 0) also catches a failed setup.
struct Captured {
    std::string out;
    std::string err;
    int status = -1;
};

// Reads everything from the descriptors until both close, or gives up after five seconds.
void drain(int outFd, int errFd, Captured& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&c.out, &c.err};
    // open counts the descriptors still to be read. poll ignores a negative descriptor, so for the
    // File sink, which passes -1 as outFd, only standard error is waited on.
    int open = (outFd >= 0) + (errFd >= 0);
    if (outFd < 0) fds[0].fd = -1;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Timeouts and poll errors both just retry; if a stream never closes, only the deadline
        // ends the loop.
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // revents is also set for a hang-up, so a closed end still gets one read that returns
            // 0 or fails, and that retires it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else { // end of file, or EIO once the terminal's last writer is gone
                // Any failed read, not only end of file or EIO, retires the descriptor for good.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Runs `draw` in a child whose standard output is a terminal, a pipe or a file, and
// returns what reached standard output and standard error.
Captured run_in_child(Sink sink, const std::function<void()>& draw) {
    Captured c;
    int errPipe[2];
    // Every early return leaves out and err empty and status at -1.
    if (pipe(errPipe) != 0) return c;
    int master = -1, slave = -1, outPipe[2] = {-1, -1};
    char filePath[] = "/tmp/updater-display-XXXXXX";
    int fileFd = -1;
    if (sink == Sink::Terminal) {
        termios raw{};
        cfmakeraw(&raw); // no newline translation, so the bytes read are the bytes written
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return c;
    } else if (sink == Sink::Pipe) {
        if (pipe(outPipe) != 0) return c;
    } else {
        // mkstemp overwrites the XXXXXX inside filePath, which is why the name is a writable array
        // and can later be passed to unlink.
        fileFd = mkstemp(filePath);
        if (fileFd < 0) return c;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int outFd = sink == Sink::Terminal ? slave : sink == Sink::Pipe ? outPipe[1] : fileFd;
        // Only the child redirects its standard streams; the parent keeps the reading ends.
        dup2(outFd, STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        draw();
        // _exit skips the normal flushing of stdio buffers, so without this call anything draw
        // left buffered would never reach the sink.
        std::fflush(nullptr);
        _exit(0);
    }
    // The parent drops its copy of each write end; otherwise the pipe never reports end of file
    // and drain waits out its five seconds.
    close(errPipe[1]);
    int readFd = -1;
    if (sink == Sink::Terminal) {
        // Once the slave is closed here, reads on the master fail with EIO after the child exits,
        // and drain treats that as the end.
        close(slave);
        readFd = master;
    } else if (sink == Sink::Pipe) {
        close(outPipe[1]);
        readFd = outPipe[0];
    }
    // For the File sink readFd is -1, so drain reads only standard error; the file is read once
    // the child has exited.
    drain(readFd, errPipe[0], c);
    waitpid(pid, &c.status, 0);
    if (readFd >= 0) close(readFd);
    close(errPipe[0]);
    if (fileFd >= 0) {
        // The child's writes advanced the file offset shared through fork, so the file is rewound
        // before it is read back.
        lseek(fileFd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fileFd, buffer, sizeof buffer)) > 0) c.out.append(buffer, static_cast<size_t>(n));
        close(fileFd);
        unlink(filePath);
    }
    return c;
}

std::string repeat(char ch, int n) {
    return std::string(static_cast<size_t>(n), ch);
}

// The expected output when the progress bar or spinner is switched off: a carriage return, 88
// spaces and another carriage return.
const std::string kClear = "\r" + repeat(' ', 88) + "\r";

} // namespace

TEST(ConsoleDrawing, ProgressBarOnATerminal) {
    Captured c = run_in_child(Sink::Terminal, [] {
        CLI_Display display;
        display.display_progress(true);
        display.update_progress(0.5, nullptr);
        display.update_progress(1.0, nullptr);
        display.update_progress(0.5, "ABCDEFGH");
        display.display_progress(false);
    });
    EXPECT_EQ(c.status, 0);
    // Half of the 69-column bar rounds down to 34 filled columns, followed by the head and 34
    // blanks.
    const std::string half = "\r[" + repeat('=', 34) + ">" + repeat(' ', 34) + "] ( 50% ) ";
    const std::string full = "\r[" + repeat('=', 69) + "> ] (100% ) ";
    // Eight characters of label leave a bar of 57: 28 filled, the head, 28 blanks.
    const std::string labelled = "\r (ABCDEFGH) [" + repeat('=', 28) + ">" + repeat(' ', 28) + "] ( 50% ) ";
    EXPECT_EQ(c.out, half + full + labelled + kClear);
    EXPECT_EQ(c.err, "");
}

TEST(ConsoleDrawing, SpinnerFramesAndTheNinthCall) {
    Captured c = run_in_child(Sink::Terminal, [] {
        CLI_Display display;
        // The label is passed only on the third call, and the expected output shows it only on
        // that frame.
        for (int i = 0; i < 8; ++i) display.update_spinner(true, i == 2 ? "Downloading" : nullptr);
        display.update_spinner(false, nullptr);
        display.update_spinner(true, nullptr);
    });
    std::string expected;
    // The eight frames grow from one dot to five and shrink back to two, so the ninth drawing
    // wraps to the first frame.
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    for (int i = 0; i < 8; ++i)
        expected += i == 2 ? std::string("\r (Downloading) ") + frames[i] + "      \r"
                           : std::string("\r ") + frames[i] + "      \r";
    expected += kClear;
    expected += "\r .      \r"; // switching off in between does not restart the cycle
    EXPECT_EQ(c.out, expected);
}

TEST(ConsoleDrawing, NothingIsDrawnIntoAPipeOrAFile) {
    for (Sink sink : {Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(sink == Sink::Pipe ? "pipe" : "file");
        Captured c = run_in_child(sink, [] {
            CLI_Display display;
            display.display_progress(true);
            display.update_progress(0.25, "x");
            display.update_spinner(true, "y");
            display.update_spinner(false, nullptr);
            display.display_progress(false);
            display.message(UpdaterDisplayInterface::LEVEL_INFO, "info %d", 1);
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %s", "two");
        });
        // Drawing calls leave nothing in a pipe or a file. Info messages go to standard output and
        // errors to standard error, each with a newline added.
        EXPECT_EQ(c.out, "info 1\n");
        EXPECT_EQ(c.err, "error two\n");
    }
}

TEST(ConsoleDrawing, MutingSilencesMessagesOnly) {
    Captured c = run_in_child(Sink::Terminal, [] {
        CLI_Display display;
        display.mute_messages(true);
        // While muted, neither level is written, yet the progress bar drawn below still appears.
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden error");
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "hidden info");
        display.update_progress(0.0, nullptr);
        display.mute_messages(false);
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "shown");
    });
    // The message follows the bar on the same line; nothing clears the bar before it.
    EXPECT_EQ(c.out, "\r[>" + repeat(' ', 68) + "] (  0% ) " + "shown\n");
    EXPECT_EQ(c.err, "");
}

TEST(Messages, LongTextIsCutTo2047) {
    RecordingDisplay display;
    const std::string longText = repeat('m', 3000);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", longText.c_str());
    ASSERT_EQ(display.errors.size(), 1u);
    // The text is cut to 2047 characters and recorded only in the error list.
    EXPECT_EQ(display.errors[0], repeat('m', 2047));
    EXPECT_TRUE(display.infos.empty());
}

TEST(LogPackages, FilterAndCut) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* sink = open_memstream(&buffer, &size);
    ASSERT_NE(sink, nullptr);
    Log::SetOutput(sink);
    // Package 0 is logged even with an empty mask.
    Log::package_bitmask = 0;
    Log::log(0, "always %d\n", 0);
    Log::log(0x400, "firmware hidden\n");
    // Activating 0x401 turns on both 0x400 and 0x1. Deactivating 0x400 later leaves 0x1 on, so the
    // long line at the end is still written, cut to 2047 characters.
    Log::ActivatePackage(0x401);
    Log::log(0x400, "firmware shown\n");
    Log::log(0x10000, "app hidden\n");
    Log::DeactivatePackage(0x400);
    Log::log(0x400, "firmware hidden again\n");
    Log::log(0x1, "%s", repeat('L', 3000).c_str());
    // open_memstream updates buffer and size only on flush or close, so the text is taken after
    // fflush.
    std::fflush(sink);
    const std::string text(buffer, size);
    // Log is pointed away from the stream before the stream is closed, and the mask is reset for
    // later tests.
    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    std::fclose(sink);
    std::free(buffer);
    EXPECT_EQ(text, "always 0\nfirmware shown\n" + repeat('L', 2047));
}
