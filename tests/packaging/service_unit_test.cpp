// tcapi.service: the sandbox the service runs in. Loosening any of these
// settings must be a deliberate edit of this table too.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tc_support.h"

namespace {

TEST(ServiceUnit, RunsServeInASandbox) {
  // Each key of [Service] with its values, repeats joined by "|".
  std::map<std::string, std::string> settings;
  std::istringstream in(
      tcsupport::ReadFile(std::string(TC_SOURCE_DIR) + "/packaging/tcapi.service"));
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') section = line;
    size_t eq = line.find('=');
    if (section != "[Service]" || line.empty() || line[0] == '#' || eq == std::string::npos)
      continue;
    std::string& value = settings[line.substr(0, eq)];
    value += (value.empty() ? "" : "|") + line.substr(eq + 1);
  }
  const struct {
    const char* key;
    const char* value;  // "": absent
    bool part;          // value need only contain it
  } kRequired[] = {
      {"Environment", "TCAPI_LISTEN=127.0.0.1:", true},
      {"ExecStart", " serve --listen ${TCAPI_LISTEN} --token-file /etc/tcapi/token ", true},
      {"User", "", false},  // root, bounded to one capability
      {"AmbientCapabilities", "", false},
      {"CapabilityBoundingSet", "CAP_NET_ADMIN", false},
      {"ReadWritePaths", "-/etc/tc -/etc/tc_tmp -/etc/tcapi", false},
      {"RuntimeDirectory", "tc", false},
      {"ProtectSystem", "strict", false},
      {"ProtectProc", "invisible", false},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK", false},
      {"SystemCallArchitectures", "native", false},
      {"SystemCallFilter", "@system-service|~@privileged @resources", false},
      {"UMask", "0077", false},
  };
  for (const auto& row : kRequired) {
    const std::string value = settings[row.key];
    if (row.part) {
      EXPECT_NE(value.find(row.value), std::string::npos) << row.key << "=" << value;
    } else {
      EXPECT_EQ(value, row.value) << row.key;
    }
  }
  for (const char* key :
       {"NoNewPrivileges", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts",
        "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
        "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictNamespaces",
        "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute"}) {
    EXPECT_EQ(settings[key], "yes") << key;
  }
}

}  // namespace
