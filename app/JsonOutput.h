#pragma once
// The machine-readable form of the listing commands (--json): one JSON document on
// standard output holding what -N, -D, -B, -L and -J found, and a display that keeps
// every human-readable line away from it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/ui/UpdaterDisplayInterface.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/Updater.h"

// Members keep the order in which they were added, so the document reads like the table.
using JsonDocument = nlohmann::ordered_json;

// The document as written: pure ASCII (everything else as \u escapes, so no terminal
// control sequence can hide in it), and every byte that is not valid UTF-8 replaced by
// U+FFFD, so that a module name or a server reply can never make it unparsable.
std::string JsonDocumentText(const JsonDocument& document);

// One string as a quoted JSON string literal, escaped the way the document escapes it.
std::string JsonText(std::string_view text);

// The members each command adds to the document; `linkType` is the one the search used
// (0 when it was not restricted), `routerSerialNumber` 0 when no router was named.
void _json_device_list(JsonDocument& document, const std::vector<DeviceInfo>& devices, uint32_t linkType,
                       uint32_t routerSerialNumber);
void _json_builds(JsonDocument& document, const BuildList& builds, uint32_t serialNumber);
void _json_fingerprint(JsonDocument& document, const std::string& serialPort, const Fingerprint* fingerprint);
void _json_jwt(JsonDocument& document, const std::string& token, uint32_t serialNumber);

// The display of a --json run: information and errors alike go to the wrapped
// display's error level (standard error), and the progress bar and the spinner are not
// drawn, so standard output carries the document alone.
class JsonModeDisplay : public UpdaterDisplayInterface {
public:
    explicit JsonModeDisplay(UpdaterDisplayInterface& target) : target(target) {}

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { target.error_message(text); }
    void error_message(const char* text) override { target.error_message(text); }

private:
    UpdaterDisplayInterface& target;
};
