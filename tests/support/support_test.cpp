// Integration tests judge tcapi's output by this parse: were it lenient,
// output with extra text or a repeated key would pass them.
#include <gtest/gtest.h>

#include "tc_support.h"

namespace {

// Output is valid only when it holds exactly one JSON value.
TEST(Support, ParseJsonTable) {
  const std::pair<const char*, bool> cases[] = {
      {"{\"a\":1}\n", true}, {"[]", true},     {"", false},
      {"  \n", false},       {"{} {}", false}, {"{\"a\":1,\"a\":2}", false}};
  for (const auto& c : cases) {
    Json::Value v;
    EXPECT_EQ(tcsupport::ParseJson(c.first, &v), c.second) << c.first;
    EXPECT_EQ(v.isNull(), !c.second) << c.first;
  }
}

}  // namespace
