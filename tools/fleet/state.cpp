/*
 * Reads and writes an apply run's progress record as a JSON object: a format tag plus a `modules`
 * map from serial, as eight hex digits, to status, builds, time and reason. load_state checks the
 * tag and every entry before returning anything, so a foreign or damaged file yields an error and
 * no partial state. save_state rebuilds the whole document from State and hands it to
 * AtomicFile_Write.
 */
#include "tools/fleet/state.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "updater/AtomicFile.h"

namespace fleet {

namespace {

using nlohmann::json;

// save_state writes this value, and load_state requires it exactly; any other value makes the file
// count as not a state record.
constexpr const char* kFormat = "velmarine-fleet state 1";

// Eight upper-case hex digits with leading zeros, e.g. 0x1A2B gives "00001A2B"; these are the keys
// save_state writes.
std::string serial_text(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::optional<StateEntry::Status> parse_status(const std::string& text) {
    if (text == "running") return StateEntry::RUNNING;
    if (text == "done") return StateEntry::DONE;
    if (text == "failed") return StateEntry::FAILED;
    return std::nullopt;
}

} // namespace

std::string status_text(StateEntry::Status status) {
    switch (status) {
    case StateEntry::DONE:
        return "done";
    case StateEntry::FAILED:
        return "failed";
    // RUNNING lands in this default branch; each of the three statuses has a text that
    // parse_status reads back.
    default:
        return "running";
    }
}

bool State::finished(uint32_t serial, uint32_t build) const {
    auto it = modules.find(serial);
    return it != modules.end() && it->second.status == StateEntry::DONE && it->second.to == build;
}

std::optional<State> load_state(const std::string& path, std::string& error) {
    std::error_code ec;
    // Only a definite absence gives an empty state. If the existence check itself fails, ec is set
    // and the code goes on to try reading, so the file is reported as unreadable rather than
    // silently started afresh.
    if (!std::filesystem::exists(path, ec) && !ec) return State{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    State state;
    try {
        const json doc = json::parse(text.str());
        if (!doc.is_object() || doc.value("format", "") != kFormat) {
            error = path + ": not a velmarine-fleet state file";
            return std::nullopt;
        }
        // A missing `modules`, `status`, `from` or `to`, or a value of the wrong type, throws and
        // is reported by the catch below; `seconds` and `reason` may be absent.
        for (const auto& [key, value] : doc.at("modules").items()) {
            const auto status = parse_status(value.at("status").get<std::string>());
            if (key.empty() || key.size() > 8 || key.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos ||
                !status) {
                error = path + ": bad entry '" + key + "'";
                return std::nullopt;
            }
            StateEntry e;
            e.status = *status;
            e.from = value.at("from").get<uint32_t>();
            e.to = value.at("to").get<uint32_t>();
            e.seconds = value.value("seconds", 0.0);
            e.reason = value.value("reason", "");
            // Keys are read as hex in either case, so "00000abc" and "ABC" name the same serial,
            // and whichever is iterated last replaces the other.
            state.modules[static_cast<uint32_t>(std::stoul(key, nullptr, 16))] = e;
        }
    } catch (const json::exception& e) {
        error = path + ": not a velmarine-fleet state file (" + e.what() + ")";
        return std::nullopt;
    }
    return state;
}

bool save_state(const std::string& path, const State& state, std::string& error) {
    json modules = json::object();
    for (const auto& [serial, e] : state.modules)
        modules[serial_text(serial)] = {{"status", status_text(e.status)},
                                        {"from", e.from},
                                        {"to", e.to},
                                        {"seconds", e.seconds},
                                        {"reason", e.reason}};
    const std::string text = json{{"format", kFormat}, {"modules", modules}}.dump(2) + "\n";
    int sysError = 0;
    if (AtomicFile_Write(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sysError) != aErrNone) {
        error = path + ": " + std::strerror(sysError);
        return false;
    }
    return true;
}

} // namespace fleet
