#pragma once
// A scratch directory that disappears with the test. The name keeps the prefix the
// test gives (/tmp/<prefix>.XXXXXX), so a folder left behind by a killed run shows
// which test made it.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
public:
    explicit TempDir(const std::string& prefix, const std::filesystem::path& parent = "/tmp") {
        std::string tmpl = (parent / (prefix + ".XXXXXX")).string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        // No throw from a destructor: a folder that cannot go is left for the next cleanup.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when the folder could not be made; path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
