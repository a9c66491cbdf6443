/*
 * Checks that BuildPath joins its parts with '/' after every part, even one already ending in '/',
 * in both the null-terminated form and the list form, with no limit on the result's length.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater/path.h"

namespace {

TEST(BuildPathString, AlwaysInsertsTheSeparator) {
    EXPECT_EQ("x", BuildPath("x", nullptr));
    EXPECT_EQ("x/y/z", BuildPath("x", "y", "z", nullptr));
    EXPECT_EQ("x//y", BuildPath("x/", "y", nullptr));
    EXPECT_EQ("", BuildPath(static_cast<const char*>(nullptr), nullptr));

    const std::string dir = "/store", serial = "0000ABCD";
    EXPECT_EQ("/store/0000ABCD/12.bird", BuildPath({dir, serial, "12.bird"}));
    EXPECT_EQ("x//y", BuildPath({"x/", "y"}));
    // No length limit, unlike the buffer form.
    const std::string longName(5000, 'n');
    // 5002 is one character for "a", one separator and the 5000 characters of longName.
    EXPECT_EQ(5002u, BuildPath("a", longName.c_str(), nullptr).size());
}

} // namespace
