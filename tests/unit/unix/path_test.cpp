/*
 * Table-driven checks of aDirectory_BuildPath, which takes a nullptr-terminated list of
 * components, and aDirectory_JoinPath, which takes exactly two. They cover separator handling, the
 * spare byte each component must leave, the limit on the number of components, and refusal of
 * components that point into the output buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/unix/aDirectory.h"

namespace {

struct JoinCase {
    const char* first;
    const char* second;
    size_t size;
    aErr err;
    const char* out;
};

TEST(BuildPathBuffer, JoinsWithOneSeparatorNeverRemovingOne) {
    // Worked sizing: "abcdefg" is 7 characters and fills an 8-byte buffer exactly, but that is
    // refused because no byte is left for another character. "abc/def" also needs exactly 8 bytes
    // and is refused, while 9 bytes succeed.
    const JoinCase cases[] = {
        {"a", "b", 16, aErrNone, "a/b"},
        {"a/", "b", 16, aErrNone, "a/b"},
        {"a", "/b", 16, aErrNone, "a/b"},
        {"a/", "/b", 16, aErrNone, "a//b"},
        {"a", nullptr, 16, aErrNone, "a"},
        // The first component must leave room for one more character.
        {"abcdefg", "x", 8, aErrOverrun, ""},
        {"abcdef", nullptr, 8, aErrNone, "abcdef"},
        // Each component, like the first, must leave one spare byte.
        {"abc", "def", 8, aErrOverrun, ""},
        {"abc", "def", 9, aErrNone, "abc/def"},
        {nullptr, "b", 16, aErrParam, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        // Filling with 'Z' means a missing terminator would show as trailing Zs in the string
        // comparison.
        memset(buf, 'Z', sizeof buf);
        SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " + " + (c.second ? c.second : "(null)"));
        // A null second component cannot be passed to BuildPath, because nullptr is what ends its
        // argument list. JoinPath below takes the same case directly.
        aErr err = c.second ? aDirectory_BuildPath(buf, c.size, c.first, c.second, nullptr)
                            : aDirectory_BuildPath(buf, c.size, c.first, nullptr);
        EXPECT_EQ(c.err, err);
        if (err == aErrNone) {
            EXPECT_STREQ(c.out, buf);
        }
        EXPECT_EQ(c.err, aDirectory_JoinPath(buf, c.size, c.first, c.second));
        if (err == aErrNone) {
            EXPECT_STREQ(c.out, buf);
        }
    }
}

// "0" followed by nine components is accepted. A tenth extra one is refused with aErrParam, and
// the buffer is left empty.
TEST(BuildPathBuffer, AcceptsNineFurtherComponentsAndRefusesTen) {
    char buf[64];
    EXPECT_EQ(aErrNone,
              aDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", nullptr));
    EXPECT_STREQ("0/1/2/3/4/5/6/7/8/9", buf);
    EXPECT_EQ(aErrParam,
              aDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", nullptr));
    EXPECT_STREQ("", buf);
}

TEST(BuildPathBuffer, RefusesComponentsThatShareTheBuffer) {
    char buf[32] = "abc";
    // A component equal to or pointing inside the output buffer is refused, since writing the
    // result would overwrite its own input. buf + 1 counts too.
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(buf, sizeof buf, buf, nullptr));
    strcpy(buf, "abc");
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(buf, sizeof buf, "x", buf, nullptr));
    strcpy(buf, "abc");
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(buf, sizeof buf, "x", buf + 1, nullptr));
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(nullptr, 8, "x", nullptr));
    // A null buffer and a zero size are both refused with aErrParam.
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(buf, 0, "x", nullptr));
}

} // namespace
