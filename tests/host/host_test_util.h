// Shared expectations of the tcapi integration tests.
#ifndef HOST_TEST_UTIL_H
#define HOST_TEST_UTIL_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tc_support.h"

namespace hosttest {

inline const char* RulesApi() { return "ORVI.Core.Network.TrafficControl.Rules"; }
inline std::string TestModule() { return tcsupport::LibDir() + "/tcapi_test_module.so"; }

// A refusal to run: `exitCode`, nothing on standard output and one line on
// standard error that names the problem.
inline void ExpectOneLine(const tcsupport::RunResult& r, int exitCode,
                          const std::string& fragment) {
  EXPECT_EQ(r.exitCode, exitCode) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("tcapi: "));
  EXPECT_THAT(r.err, ::testing::HasSubstr(fragment));
}

}  // namespace hosttest

#endif
