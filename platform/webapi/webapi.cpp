/*
 * Requests keep their parameters as a JSON object fixed at construction. Each answer to a response
 * first updates the answer count and the conflict flag, then replaces the code and data, so ToJson
 * reports the last answer.
 */
#include "orvi_api.h"

namespace ORVI {

// A value that is not an object, such as an array or a number, becomes an empty object, so lookups
// only ever run on an object.
APIRequest::APIRequest(const Json::Value& params)
    : params_(params.isObject() ? params : Json::Value(Json::objectValue)) {}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  return params_.isMember(name) ? params_[name] : defaultValue;
}

void APIResponse::SetSuccess(const Json::Value& data) {
  if (answers_ > 0) conflicting_ = true;
  ++answers_;
  success_ = true;
  code_ = 0;
  data_ = data;
}

void APIResponse::SetSuccess(Json::Value&& data) {
  const Json::Value none;
  SetSuccess(none);  // the bookkeeping, with nothing to copy
  data_.swap(data);
}

void APIResponse::SetError(int code, const Json::Value& data) {
  // A second answer is legitimate only when it repeats the same error code.
  if (answers_ > 0 && (success_ || code_ != code)) conflicting_ = true;
  ++answers_;
  success_ = false;
  code_ = code;
  data_ = data;
}

// On error the data given to SetError is left out; only the code is reported.
Json::Value APIResponse::ToJson() const {
  Json::Value out(Json::objectValue);
  out["success"] = success_;
  if (success_) {
    out["data"] = data_;
  } else {
    out["error"]["code"] = code_;
  }
  return out;
}

}  // namespace ORVI
