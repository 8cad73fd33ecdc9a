/*
 * Small JsonCpp helpers: a member lookup that tolerates non-objects, an exact comparison of a
 * string value with C text, and a one-line rendering of any value.
 */
#include "json_util.h"

#include <string.h>

namespace tcjson {

// Non-objects give nullptr before find is reached.
const Json::Value* Member(const Json::Value& value, const char* key) {
  if (!value.isObject()) return nullptr;
  return value.find(key, key + strlen(key));
}

bool TextIs(const Json::Value& value, const char* text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // Length and bytes are both compared, so a mere prefix match is not equal.
  if (!value.isString() || !value.getString(&begin, &end)) return false;
  const size_t n = strlen(text);
  return static_cast<size_t>(end - begin) == n && memcmp(begin, text, n) == 0;
}

std::string Shown(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value.asString();
    // Arrays, objects and null are written as compact JSON without indentation.
    default: {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      return Json::writeString(builder, value);
    }
  }
}

}  // namespace tcjson
