// `tcapi setup`: writes the key file of a real router from what the system
// tells (default route, forwarding, bridges) and the administrator's choices.
#ifndef TCAPI_SETUP_H
#define TCAPI_SETUP_H

#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tcapi {

struct SetupOptions {
  std::string wan;                  // "" = the interface of the default route
  bool router = false;              // --router
  bool noRouter = false;            // --no-router; neither: forwarding or a bridge decides
  std::vector<std::string> bounds;  // IFACE=KB/s
  bool force = false;               // replace an existing key file
};

// Adds the `setup` subcommand with its options to app.
CLI::App* AddSetupCommand(CLI::App* app, SetupOptions* options);

// Writes etc/orviinfo.conf under the appliance root (ORVI_ROOT, else "/"),
// creating etc/tc when missing, and prints what it wrote on out. Nothing is
// changed when anything is refused: false with a one-line reason in *error.
bool RunSetup(const SetupOptions& options, std::ostream& out, std::string* error);

}  // namespace tcapi

#endif
