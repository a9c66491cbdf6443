#pragma once
// Damaged BIRD answers, for tests of how the updater treats a download that arrives
// whole but is not the file it asked for.
#include <cstdint>
#include <string>

namespace update_server {

// A "bird" reply body ("ok\n" then the file in Base64) turned into:
// garbage: valid Base64 of as many bytes as the file, none of them a BIRD file;
// short: the Base64 line cut to half (still a whole number of Base64 groups), so
//        the answer is complete but the file inside it ends early;
// wrong-build: the same file with its descriptor naming the next build number.
// The body is returned unchanged when it is not such a reply.
std::string garbage_bird(const std::string& body);
std::string short_bird(const std::string& body);
std::string wrong_build_bird(const std::string& body);

} // namespace update_server
