#pragma once
// A test suite with one simulated TCP module shared by its tests, in a network
// namespace of the test process's own: a Link that brings up its own network
// server holds fixed discovery ports, which must not meet those of another
// test binary running at the same time.
//
//   class MyLab : public PrivateSimLab<MyLab> {
//   public:
//       static constexpr const char* kLab = "module serial=... transport=tcp ...\n";
//   };
//
// Base is the GoogleTest base class (::testing::TestWithParam<T> for a
// parameterised suite). Each suite gets its own simulator, started once.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/netlab.h"
#include "tests/unit/common/server_test_support.h"

template <class Suite, class Base = ::testing::Test> class PrivateSimLab : public Base {
protected:
    static void SetUpTestSuite() {
        netError = server_test::enterPrivateNet();
        if (!netError.empty()) return;
        sim = new netlab::SimProcess(Suite::kLab, {}, {"--no-discovery"});
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(netError.empty()) << netError;
        ASSERT_TRUE(sim->ready()) << sim->error();
    }

    inline static netlab::SimProcess* sim = nullptr;
    inline static std::string netError;
};
