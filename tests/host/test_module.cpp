// A web API module whose methods misbehave on purpose, so that the host's
// handling of each kind of answer can be exercised.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "orvi_api.h"

namespace {

template <int kVersion>
void Echo(ORVI::APIRequest* request, ORVI::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["version"] = kVersion;
  data["value"] = request->GetParam("value", Json::Value());
  response->SetSuccess(data);
}

// Creates the file named by "entered", then waits (10 s at most) for the
// file named by "release"; answers whether it came.
void Hold(ORVI::APIRequest* request, ORVI::APIResponse* response) {
  const std::string entered = request->GetParam("entered", Json::Value("")).asString();
  const std::string release = request->GetParam("release", Json::Value("")).asString();
  int fd = open(entered.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 1000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  response->SetSuccess(Json::Value(access(release.c_str(), F_OK) == 0));
}

const char kApi[] = "Test.Host";

const APITableEntry kTable[] = {
    {kApi, 1, "echo", Echo<1>},
    {kApi, 2, "echo", Echo<2>},
    {kApi, 1, "fail", [](ORVI::APIRequest*, ORVI::APIResponse* r) { r->SetError(4242, {}); }},
    {kApi, 1, "conflict",
     [](ORVI::APIRequest*, ORVI::APIResponse* r) {
       r->SetError(1201, {});
       r->SetSuccess({});
     }},
    {kApi, 1, "silent", [](ORVI::APIRequest*, ORVI::APIResponse*) {}},
    {kApi, 1, "throw",
     [](ORVI::APIRequest*, ORVI::APIResponse*) { throw std::runtime_error("boom\nsecond line"); }},
    {kApi, 1, "throw-other", [](ORVI::APIRequest*, ORVI::APIResponse*) { throw 7; }},
    {kApi, 1, "hold", Hold},
    // Rows that can never be dispatched are skipped, not taken for the end.
    {nullptr, 1, "orphan", Echo<1>},
    {kApi, 1, "no-handler", nullptr},
    {kApi, 1, "after-gaps", Echo<1>},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" const APITableEntry* GetAPITable(void) {
#ifdef TEST_MODULE_NULL_TABLE
  (void)kTable;
  return nullptr;
#else
  return kTable;
#endif
}
