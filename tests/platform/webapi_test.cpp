/*
 * Tests the web API's request and response wrappers. A request built from parsed JSON reports
 * which keys it holds, and returns the caller's default only when a key is absent. A response
 * counts every SetSuccess and SetError call. It flags a conflict when a second answer differs from
 * the first or when two successes arrive; repeating the same error code is no conflict.
 */
#include "orvi_api.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records a test failure with the parser's messages when the text does not parse; the test still
// goes on with the returned value.
Json::Value Parse(const char* text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string s(text);
  EXPECT_TRUE(r->parse(s.data(), s.data() + s.size(), &v, &errs)) << errs;
  return v;
}

TEST(APIRequest, ParamsAndDefaults) {
  ORVI::APIRequest req(Parse(R"({"adapter":"eth0","rules":[],"zero":null})"));
  EXPECT_TRUE(req.HasParam("adapter"));
  EXPECT_TRUE(req.HasParam("zero"));  // present, even when null
  EXPECT_FALSE(req.HasParam("direction"));
  EXPECT_EQ(req.GetParam("adapter", "none"), Json::Value("eth0"));
  EXPECT_TRUE(req.GetParam("rules", Json::Value()).isArray());
  EXPECT_EQ(req.GetParam("direction", "upload"), Json::Value("upload"));
  // A key that is present with a null value wins over the default, so "zero" stays null instead of
  // becoming "default".
  EXPECT_TRUE(req.GetParam("zero", "default").isNull());
}

TEST(APIRequest, NonObjectParamsCountAsNone) {
  // Only an object carries parameters. Null, an array, a string and a number report no key, not
  // even "0" for the array, and always yield the default.
  for (const char* text : {"null", "[1,2]", "\"adapter\"", "7"}) {
    ORVI::APIRequest req(Parse(text));
    EXPECT_FALSE(req.HasParam("adapter")) << text;
    EXPECT_FALSE(req.HasParam("0")) << text;
    EXPECT_EQ(req.GetParam("adapter", 5), Json::Value(5)) << text;
  }
  // A default-constructed request answers like one without parameters.
  ORVI::APIRequest none;
  EXPECT_FALSE(none.HasParam("adapter"));
}

TEST(APIResponse, CountsAnswersAndFlagsConflicts) {
  struct Answer {
    bool success;
    int code;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    bool conflicting;
  } cases[] = {
      {"none", {}, false},
      {"one success", {{true, 0}}, false},
      {"one error", {{false, 101}}, false},
      {"same code twice", {{false, 1201}, {false, 1201}}, false},
      {"two codes", {{false, 1201}, {false, 1202}}, true},
      {"success after error", {{false, 101}, {true, 0}}, true},
      {"error after success", {{true, 0}, {false, 101}}, true},
      {"two successes", {{true, 0}, {true, 0}}, true},
  };
  // Each case starts from a fresh response and replays its answers in table order. An error then a
  // success conflicts just as a success then an error does.
  for (const auto& c : cases) {
    ORVI::APIResponse resp;
    for (const auto& a : c.answers) {
      if (a.success) {
        resp.SetSuccess(Json::Value());
      } else {
        resp.SetError(a.code, Json::Value());
      }
    }
    EXPECT_EQ(resp.AnswerCount(), static_cast<int>(c.answers.size())) << c.what;
    EXPECT_EQ(resp.Answered(), !c.answers.empty()) << c.what;
    EXPECT_EQ(resp.Conflicting(), c.conflicting) << c.what;
  }
}

}  // namespace
