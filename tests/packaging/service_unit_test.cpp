// tcapi.service: the sandbox the service runs in. Loosening any of these
// settings must be a deliberate edit of this table too.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tc_support.h"

namespace {

// Every Key=value of the [Service] section, values of repeated keys in order.
std::map<std::string, std::vector<std::string>> ServiceSettings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) {
      settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
  }
  return settings;
}

TEST(ServiceUnit, RunsServeInASandbox) {
  const struct {
    const char* key;
    std::vector<std::string> values;
  } kRequired[] = {
      {"Environment", {"ORVI_ROOT=/ ORVI_TC_APPLY=kernel TCAPI_LISTEN=127.0.0.1:8080"}},
      {"EnvironmentFile", {"-/etc/default/tcapi"}},
      {"ExecStart",
       {"/usr/bin/tcapi serve --listen ${TCAPI_LISTEN} --token-file /etc/tcapi/token $TCAPI_TLS "
        "$TCAPI_OPTIONS"}},
      {"User", {}},
      {"AmbientCapabilities", {}},
      {"CapabilityBoundingSet", {"CAP_NET_ADMIN"}},
      {"NoNewPrivileges", {"yes"}},
      {"ProtectSystem", {"strict"}},
      {"ReadWritePaths", {"-/etc/tc -/etc/tc_tmp -/etc/tcapi"}},
      {"RuntimeDirectory", {"tc"}},
      {"ProtectHome", {"yes"}},
      {"PrivateTmp", {"yes"}},
      {"PrivateDevices", {"yes"}},
      {"PrivateMounts", {"yes"}},
      {"ProtectKernelTunables", {"yes"}},
      {"ProtectKernelModules", {"yes"}},
      {"ProtectKernelLogs", {"yes"}},
      {"ProtectControlGroups", {"yes"}},
      {"ProtectClock", {"yes"}},
      {"ProtectHostname", {"yes"}},
      {"ProtectProc", {"invisible"}},
      {"RestrictAddressFamilies", {"AF_UNIX AF_INET AF_INET6 AF_NETLINK"}},
      {"RestrictNamespaces", {"yes"}},
      {"RestrictRealtime", {"yes"}},
      {"RestrictSUIDSGID", {"yes"}},
      {"LockPersonality", {"yes"}},
      {"MemoryDenyWriteExecute", {"yes"}},
      {"SystemCallArchitectures", {"native"}},
      {"SystemCallFilter", {"@system-service", "~@privileged @resources"}},
      {"UMask", {"0077"}},
  };
  auto settings =
      ServiceSettings(tcsupport::ReadFile(std::string(TC_SOURCE_DIR) + "/packaging/tcapi.service"));
  for (const auto& row : kRequired) {
    EXPECT_EQ(settings[row.key], row.values) << row.key;
  }
}

}  // namespace
