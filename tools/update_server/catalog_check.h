#pragma once
// `--check`: what a catalog will give each device and each fingerprint, and what is
// missing or broken, before an updater in the field finds out.
#include <cstdio>
#include <string>

namespace update_server {

// Writes the report to `out`; returns the number of problems found (0: everything a
// fingerprint or a device is promised can be served).
int check_catalog(const std::string& root, std::FILE* out);

} // namespace update_server
