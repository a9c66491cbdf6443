#pragma once
// Which build each module of a fleet should run. A policy file pins builds by
// serial number or by model, one rule a line:
//
//   # comment (also after a rule)
//   serial 40F5849A 1200      a build number
//   model  VM-Temp-4 latest   the update server's latest build
//   model  19 hold            a model code works too; hold: leave it as it is
//   default hold              modules without a rule (latest when not given)
//
// A serial-number rule beats a model rule, which beats the default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fleet {

struct Rule {
    enum Kind { LATEST, BUILD, HOLD } kind = LATEST;
    uint32_t build = 0; // only for BUILD
    bool operator==(const Rule&) const = default;
};

struct Policy {
    std::map<uint32_t, Rule> bySerial;
    std::map<std::string, Rule> byModelName; // upper-cased
    std::map<uint32_t, Rule> byModelCode;
    Rule fallback;

    Rule ruleFor(uint32_t serial, const std::string& modelName, uint32_t modelCode) const;
};

// The policy in `text`; nullopt with `error` ("line N: ...") on the first bad line.
// A key given twice is an error: which of two pins was meant cannot be guessed.
std::optional<Policy> parse_policy(const std::string& text, std::string& error);

// "1200", "latest" or "hold".
std::string rule_text(const Rule& rule);

} // namespace fleet
