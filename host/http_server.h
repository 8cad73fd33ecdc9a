// `tcapi serve`: the module's methods, the host's endpoints and the page over
// HTTP or HTTPS.
#ifndef TCAPI_HTTP_SERVER_H
#define TCAPI_HTTP_SERVER_H

#include <string>
#include <vector>

#include "module_host.h"

namespace tcapi {

// Largest request body accepted, in bytes.
constexpr size_t kMaxRequestBody = 1 << 20;

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "HOST:PORT" or "[IPv6]:PORT"; false with a reason on error.
bool ParseListen(const std::string& text, ListenAddress* address, std::string* error);

struct ServeOptions {
  ListenAddress listen;
  std::string tokenFile;               // "": a new token for this run
  std::vector<std::string> hostNames;  // --host-name; the first is printed for a wildcard
  std::string wwwDir;                  // the page's files
  std::string tlsCert;                 // both or neither: HTTPS
  std::string tlsKey;
  std::string rootShown;
  int checkInterval = 30;  // seconds between checks that the kernel runs the stored rules
};

// Serves until SIGINT or SIGTERM, keeping the stored rules applied (in
// kernel mode) and trials of new rules on their deadline meanwhile; then
// answers the requests already read before it returns. Prints the address to
// open on standard output: with the token when it was made for this run or
// standard output is a terminal, else with the name of the token file.
// Returns the process exit status: 0 after a signal, 2 when it cannot start
// (with a one-line reason on standard error).
int Serve(const Module& module, const ServeOptions& options);

}  // namespace tcapi

#endif
