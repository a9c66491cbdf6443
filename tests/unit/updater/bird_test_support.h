#pragma once
// Shared helpers of the BIRD and store tests: a scratch directory per test and a
// capture of the diagnostic log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/ui/Log.h"
#include "tests/support/temp_dir.h"
#include "tools/birdtool/birdwriter.h"

class ScratchDir {
public:
    ScratchDir() : dir_("bird-test"), path_(dir_.path().string()) {}
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string p = file(name);
        birdwriter::write_file(p, bytes);
        return p;
    }

private:
    TempDir dir_;
    std::string path_;
};

// Captures every log line of the given packages while it lives.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : saved_(Log::package_bitmask), savedFh_(Log::fh) {
        file_ = std::tmpfile();
        Log::SetOutput(file_);
        Log::package_bitmask = packages;
    }
    ~LogCapture() {
        Log::SetOutput(savedFh_);
        Log::package_bitmask = saved_;
        if (file_) std::fclose(file_);
    }
    std::string text() const {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* file_;
    uint32_t saved_;
    FILE* savedFh_;
};

// Things that can sit where the store expects a file and cannot be read as one:
// "directory", "socket" (opening it fails) and "fifo" (opening it would wait for a
// writer). Returns false when the node could not be made.
inline bool makeNode(const std::string& path, const std::string& kind) {
    if (kind == "directory") return ::mkdir(path.c_str(), 0755) == 0;
    if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
    if (kind != "socket") return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd); // the node stays after the socket is closed
    return made;
}

// The kind of node at path, as makeNode names them ("file", "link", "none", ...).
inline std::string nodeKind(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "none";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISLNK(st.st_mode)) return "link";
    return "other";
}
