#pragma once
// Reading velmarine-fleet's --json output in the fleet's end-to-end tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace fleet_e2e {

// The document, or an empty object and a test failure that shows the text.
inline nlohmann::json parse(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << text;
        return nlohmann::json::object();
    }
}

// A list of module rows keyed by their serial number.
inline std::map<std::string, nlohmann::json> by_serial(const nlohmann::json& list) {
    std::map<std::string, nlohmann::json> out;
    for (const nlohmann::json& e : list) out[e.value("serial", "")] = e;
    return out;
}

} // namespace fleet_e2e
