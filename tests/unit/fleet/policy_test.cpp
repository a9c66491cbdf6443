// The policy file: which rule a module gets, and which files are refused (with the
// line that is wrong), since a pin that is silently misread updates the wrong build.
#include <gtest/gtest.h>

#include "tools/fleet/policy.h"

namespace {

using fleet::parse_policy;
using fleet::Rule;

// A rule is chosen in this order: serial, then model name, then model code, then default. The
// serial written in lowercase still matches 0x40F5849A, and the uppercase keyword HOLD is
// accepted.
TEST(FleetPolicy, SerialBeatsModelNameBeatsModelCodeBeatsDefault) {
    std::string error;
    // Text after '#' and blank lines are skipped; a trailing comment after a rule is ignored.
    auto p = parse_policy("# lab policy\n"
                          "serial 40f5849a 1200   # pinned for the trial\n"
                          "model  vm-temp-4 hold\n"
                          "model  14 latest\n"
                          "\n"
                          "default HOLD\n",
                          error);
    // On failure, error holds the message, which the assertion prints.
    ASSERT_TRUE(p) << error;
    struct Case {
        uint32_t serial;
        const char* model;
        uint32_t code;
        Rule expected;
    } cases[] = {
        {0x40F5849A, "VM-Temp-4", 19, {Rule::BUILD, 1200}}, // the serial rule wins over its model's
        {0x11111111, "VM-Temp-4", 19, {Rule::HOLD, 0}},     // model names ignore case
        {0x22222222, "VM-Analog-8", 14, {Rule::LATEST, 0}}, // by model code
        {0x33333333, "VM-Core", 4, {Rule::HOLD, 0}},        // the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // ruleFor takes the serial, the model name and the model code, so each case can match at a
        // different level.
        EXPECT_EQ(p->ruleFor(c.serial, c.model, c.code), c.expected);
    }
    // Without a default line every module follows the server's latest build.
    auto empty = parse_policy("", error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ruleFor(1, "VM-Core", 4), (Rule{Rule::LATEST, 0}));
}

TEST(FleetPolicy, BadLinesAreRefusedWithTheirLineNumber) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"serial 40F5849A\n", "line 1: expected: serial <serial> <build|latest|hold>"},
        {"\nserial 40F5849A 1200 now\n", "line 2: expected: serial <serial> <build|latest|hold>"},
        {"pin 40F5849A 1200\n", "line 1: unknown rule 'pin' (serial, model or default)"},
        {"serial 40F5849G 1200\n", "line 1: '40F5849G' is not a serial number"},
        {"serial 140F5849A 1200\n", "line 1: '140F5849A' is not a serial number"},
        {"serial 0 1200\n", "line 1: serial number 0 names no module"},
        {"serial 40F5849A 0\n", "line 1: '0' is not a build number, latest or hold"},
        {"serial 40F5849A 4294967296\n", "line 1: '4294967296' is not a build number, latest or hold"},
        {"serial 40F5849A -5\n", "line 1: '-5' is not a build number, latest or hold"},
        {"serial 40F5849A newest\n", "line 1: 'newest' is not a build number, latest or hold"},
        {"model 300 hold\n", "line 1: model code '300' is out of range"},
        {"serial 40F5849A 1200\nserial 40f5849a hold\n", "line 2: a second rule for serial 40f5849a"},
        {"model VM-Core hold\nmodel vm-core latest\n", "line 2: a second rule for model vm-core"},
        {"default hold\ndefault latest\n", "line 2: a second default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // A refused file yields no policy, and error must match the expected message exactly.
        EXPECT_FALSE(parse_policy(c.text, error));
        EXPECT_EQ(error, c.error);
    }
}

// 4294967295 is the largest uint32_t and is accepted, while 4294967296 is refused above; the line
// also parses without a trailing newline.
TEST(FleetPolicy, LargestBuildNumberIsKept) {
    std::string error;
    auto p = parse_policy("serial FFFFFFFF 4294967295", error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->ruleFor(0xFFFFFFFF, "", 0), (Rule{Rule::BUILD, 4294967295u}));
}

} // namespace
