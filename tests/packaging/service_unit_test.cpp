// tcapi.service: the sandbox the service runs in. Loosening any of these
// settings must be a deliberate edit of this table too.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tc_support.h"

namespace {

TEST(ServiceUnit, RunsServeInASandbox) {
  std::istringstream in(
      tcsupport::ReadFile(std::string(TC_SOURCE_DIR) + "/packaging/tcapi.service"));
  std::map<std::string, std::string> settings;  // of [Service], repeats joined by "|"
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') section = line;
    const size_t eq = line.find('=');
    if (section != "[Service]" || line[0] == '#' || eq == std::string::npos) continue;
    std::string& value = settings[line.substr(0, eq)];
    value += (value.empty() ? "" : "|") + line.substr(eq + 1);
  }
  // "K=V": all of K; "K~V": K contains V; "K=": no K.
  // clang-format off
  for (const std::string want : {
           "Environment~TCAPI_LISTEN=127.0.0.1:", "User=", "AmbientCapabilities=",
           "ExecStart~ serve --listen ${TCAPI_LISTEN} --token-file /etc/tcapi/token ",
           "CapabilityBoundingSet=CAP_NET_ADMIN", "ReadWritePaths=-/etc/tc -/etc/tc_tmp -/etc/tcapi",
           "RuntimeDirectory=tc", "ProtectSystem=strict", "ProtectProc=invisible", "UMask=0077",
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK", "SystemCallArchitectures=native",
           "SystemCallFilter=@system-service|~@privileged @resources", "NoNewPrivileges=yes",
           "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes", "PrivateMounts=yes",
           "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
           "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes", "RestrictNamespaces=yes",
           "RestrictRealtime=yes", "RestrictSUIDSGID=yes", "LockPersonality=yes", "MemoryDenyWriteExecute=yes"}) {
    // clang-format on
    const size_t at = want.find_first_of("=~");
    const std::string value = settings[want.substr(0, at)], rest = want.substr(at + 1);
    EXPECT_TRUE(want[at] == '=' ? value == rest : value.find(rest) != std::string::npos)
        << want << " is " << value;
  }
}

}  // namespace
