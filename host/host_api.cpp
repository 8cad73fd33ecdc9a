#include "host_api.h"

namespace tcapi {

HostAnswer HostApi::Handle(const HostRequest& request) const {
  (void)module_;
  HostAnswer answer;
  answer.status = 404;
  answer.body["success"] = false;
  answer.body["error"]["message"] = "no host endpoint " + OneLine(request.name);
  return answer;
}

}  // namespace tcapi
