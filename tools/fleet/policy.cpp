/*
 * Parses policy text into a Policy and answers which rule applies to a module. Each line is
 * stripped of its comment, split on whitespace and checked as a serial, model or default line
 * ending in a build number, latest or hold. The first bad line stops parsing and reports its
 * number. Keywords, rule words and model names compare case-insensitively; serial numbers are hex
 * and model codes decimal 0 to 255. ruleFor then looks a module up by serial, then model name,
 * then model code, then the default.
 */
#include "tools/fleet/policy.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace fleet {

namespace {

std::string upper(std::string s) {
    // The unsigned char cast keeps toupper defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool all_of(const std::string& s, int (*test)(int)) {
    // An empty string is false, so a missing word never passes as a number.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)); });
}

// A build number: decimal, 1 to 4294967295.
bool parse_build(const std::string& word, uint32_t& build) {
    // Ten digits always fit in unsigned long long, so stoull cannot overflow. "4294967296" passes
    // the length check but fails the range check.
    if (!all_of(word, isdigit) || word.size() > 10) return false;
    const unsigned long long value = std::stoull(word);
    if (value == 0 || value > 0xFFFFFFFFull) return false;
    build = static_cast<uint32_t>(value);
    return true;
}

bool parse_rule(const std::string& word, Rule& rule) {
    const std::string w = upper(word);
    if (w == "LATEST") {
        rule = {Rule::LATEST, 0};
        return true;
    }
    if (w == "HOLD") {
        rule = {Rule::HOLD, 0};
        return true;
    }
    uint32_t build = 0;
    // Digits have no case, so the word as written is parsed.
    if (!parse_build(word, build)) return false;
    rule = {Rule::BUILD, build};
    return true;
}

template <typename Key> bool add_once(std::map<Key, Rule>& rules, const Key& key, const Rule& rule) {
    // emplace leaves an existing entry untouched and returns false, which turns a repeated key
    // into an error instead of a silent override.
    return rules.emplace(key, rule).second;
}

} // namespace

Rule Policy::ruleFor(uint32_t serial, const std::string& modelName, uint32_t modelCode) const {
    if (auto it = bySerial.find(serial); it != bySerial.end()) return it->second;
    // Names are stored upper-cased, so "vm-temp-4" finds a rule written for "VM-Temp-4".
    if (auto it = byModelName.find(upper(modelName)); it != byModelName.end()) return it->second;
    if (auto it = byModelCode.find(modelCode); it != byModelCode.end()) return it->second;
    // Without a default line the fallback stays a default-constructed Rule, which is LATEST.
    return fallback;
}

std::optional<Policy> parse_policy(const std::string& text, std::string& error) {
    Policy policy;
    bool defaultSeen = false;
    std::istringstream in(text);
    std::string line;
    // The count includes blank and comment-only lines, so an error names the file's own line.
    for (int number = 1; std::getline(in, line); ++number) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;

        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        const std::string keyword = upper(w[0]);
        // Default takes one word after the keyword; serial and model take two.
        const size_t expected = keyword == "DEFAULT" ? 2 : 3;
        if (keyword != "SERIAL" && keyword != "MODEL" && keyword != "DEFAULT")
            return fail("unknown rule '" + w[0] + "' (serial, model or default)");
        if (w.size() != expected)
            return fail(keyword == "DEFAULT" ? "expected: default <build|latest|hold>"
                                             : "expected: " + w[0] + " <" + (keyword == "SERIAL" ? "serial" : "model") +
                                                   "> <build|latest|hold>");
        Rule rule;
        if (!parse_rule(w.back(), rule)) return fail("'" + w.back() + "' is not a build number, latest or hold");

        if (keyword == "DEFAULT") {
            if (defaultSeen) return fail("a second default");
            defaultSeen = true;
            policy.fallback = rule;
        } else if (keyword == "SERIAL") {
            if (!all_of(w[1], isxdigit) || w[1].size() > 8) return fail("'" + w[1] + "' is not a serial number");
            // At most 8 hex digits fit 32 bits, so "40F5849A" becomes 0x40F5849A without overflow.
            const uint32_t serial = static_cast<uint32_t>(std::stoul(w[1], nullptr, 16));
            if (serial == 0) return fail("serial number 0 names no module");
            if (!add_once(policy.bySerial, serial, rule)) return fail("a second rule for serial " + w[1]);
        } else if (all_of(w[1], isdigit)) {
            // The length is checked before stoul, which keeps the conversion small; "256" is still
            // refused by the range.
            if (w[1].size() > 3 || std::stoul(w[1]) > 255) return fail("model code '" + w[1] + "' is out of range");
            if (!add_once(policy.byModelCode, static_cast<uint32_t>(std::stoul(w[1])), rule))
                return fail("a second rule for model " + w[1]);
        } else if (!add_once(policy.byModelName, upper(w[1]), rule)) {
            return fail("a second rule for model " + w[1]);
        }
    }
    return policy;
}

std::string rule_text(const Rule& rule) {
    switch (rule.kind) {
    case Rule::BUILD:
        return std::to_string(rule.build);
    case Rule::HOLD:
        return "hold";
    default:
        // LATEST falls here, along with any other kind.
        return "latest";
    }
}

} // namespace fleet
