// What `tcapi serve` answers, apart from the network: the checks every
// request passes (Host, Origin, token, method, content type), the module's
// methods, the host's own endpoints and the page's static files.
#ifndef TCAPI_HTTP_ROUTES_H
#define TCAPI_HTTP_ROUTES_H

#include <string>
#include <utility>
#include <vector>

#include "host_api.h"
#include "module_host.h"

namespace tcapi {

// The parts of a request the routes look at. The server has already refused
// a request that repeats any of these headers.
struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, e.g. "/api/Name/1/load"
  std::string host;    // header values, "" when absent
  std::string origin;
  std::string authorization;
  std::string contentType;
  bool hasOrigin = false;
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the common ones
};

// A host refusal: {"success":false,"error":{"message":...}} with `status`.
Response Refusal(int status, const std::string& message);

struct SiteConfig {
  std::string token;
  std::vector<std::string> hostNames;  // Host values accepted, lower case
  std::string scheme;                  // "http" or "https"
  std::string wwwDir;                  // the page's files
  HostServices services;               // the keeper of the rules, trials
};

// Where a screened request goes.
struct Dispatch {
  enum Kind { kList, kModule, kHost, kStatic };
  Kind kind = kStatic;
  const Route* method = nullptr;  // kModule
  std::string path;               // kHost: the name; kStatic: the file
  std::string query;              // kHost
};

class Site {
 public:
  Site(const Module& module, SiteConfig config);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Whether the page's directory could be opened.
  bool HasPage() const { return wwwFd_ >= 0; }
  const SiteConfig& config() const { return config_; }

  // Everything that can be decided from the request line and headers alone,
  // cheaply and without the module: false with the refusal in *refusal.
  bool Screen(const Request& request, Dispatch* dispatch, Response* refusal) const;
  // The answer to a screened request, body included: runs the module, a host
  // endpoint or reads a file. May block; called from worker threads.
  Response Answer(const Dispatch& dispatch, const Request& request) const;

 private:
  Response StaticFile(const Dispatch& dispatch) const;

  const Module& module_;
  HostApi hostApi_;
  SiteConfig config_;
  int wwwFd_ = -1;
};

}  // namespace tcapi

#endif
