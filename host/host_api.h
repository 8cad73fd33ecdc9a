// The host's own endpoints beside the module's API (GET/POST /api/host/<name>):
// what the rule editor page needs that no module method answers. The HTTP
// server authenticates and checks every request before it gets here.
#ifndef TCAPI_HOST_API_H
#define TCAPI_HOST_API_H

#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "module_host.h"

namespace tcapi {

struct HostRequest {
  std::string method;                        // "GET" or "POST"
  std::string name;                          // the path after /api/host/
  std::map<std::string, std::string> query;  // decoded query parameters
  Json::Value body;                          // POST: the parsed JSON object, else null
};

struct HostAnswer {
  int status = 200;
  Json::Value body;   // the whole JSON answer
  std::string allow;  // with 405: the methods the name takes, e.g. "GET, HEAD" (sent as Allow)
};

class RuleKeeper;
class TrialSaves;

// What serve runs beside the requests; either may be missing (then status
// has no repair figures and trials are not offered).
struct HostServices {
  RuleKeeper* keeper = nullptr;
  TrialSaves* trials = nullptr;
};

class HostApi {
 public:
  explicit HostApi(const Module& module, HostServices services = HostServices())
      : module_(module), services_(services) {}
  // 404 for an unknown name, 405 for a known name with the other method.
  HostAnswer Handle(const HostRequest& request) const;
  // The Allow header for the endpoint `name` ("GET, HEAD" or "POST"); "" when
  // there is no such endpoint.
  static std::string Allow(const std::string& name);

 private:
  const Module& module_;
  HostServices services_;
};

// The devices that download rules go to: every bridge but the guest one.
std::vector<std::string> DownloadDevices();

}  // namespace tcapi

#endif
