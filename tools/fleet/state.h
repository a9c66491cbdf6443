#pragma once
// The record an apply run keeps of its progress, so that a run that was killed can
// be started again: a JSON document, replaced whole (temporary file, fsync, rename)
// each time a module starts or ends, so a kill at any moment leaves either the old
// or the new record and never half of one.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fleet {

struct StateEntry {
    enum Status { RUNNING, DONE, FAILED } status = RUNNING;
    uint32_t from = 0;
    uint32_t to = 0;
    double seconds = 0;
    std::string reason; // why it failed
    bool operator==(const StateEntry&) const = default;
};

struct State {
    std::map<uint32_t, StateEntry> modules; // by serial number

    // Whether an earlier run already brought this module to `build`: a module that
    // was running when the run ended, failed, or was aimed at another build is
    // updated again from the start.
    bool finished(uint32_t serial, uint32_t build) const;
};

// A missing file is an empty state. A file that is there but not a state record is
// an error: writing over it could destroy something that is not ours.
std::optional<State> load_state(const std::string& path, std::string& error);
bool save_state(const std::string& path, const State& state, std::string& error);

std::string status_text(StateEntry::Status status);

} // namespace fleet
