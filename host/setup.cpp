/*
 * Writes the key file for `tcapi setup`. It reads the appliance root's proc and sys trees to
 * choose the WAN interface and router mode, and checks each --bound against the interfaces there.
 * RunSetup does every check before writing anything. It then finishes any interrupted rule save
 * before creating etc/tc, writes the file whole, and echoes it on out. AddSetupCommand fills the
 * SetupOptions that RunSetup reads.
 */
#include "setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "appliance_root.h"
#include "orvi_root.h"

namespace tcapi {

namespace {

// Appended to RootDir(), so with the real root "" it is used as it stands.
const char kKeyFile[] = "/etc/orviinfo.conf";
// Bits of the hex flags field in /proc/net/route and ipv6_route; a route counts only with the
// first bit and without the second.
const unsigned kRouteUp = 0x0001;      // RTF_UP
const unsigned kRouteReject = 0x0200;  // RTF_REJECT

// The appliance root without a trailing slash; "" for the real one.
std::string RootDir() {
  const char* env = getenv("ORVI_ROOT");
  std::string root = env != nullptr ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

using orvi::IsDir;

// A name the kernel could give an interface that a key file line can also
// hold (no '=').
bool PlausibleName(const std::string& name) {
  // 15 characters is the kernel's limit for an interface name.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // '=' is refused because each key file line is split at it.
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':' || c == '=') return false;
  }
  return true;
}

bool CheckInterface(const std::string& root, const std::string& name, const std::string& what,
                    std::string* error) {
  if (!PlausibleName(name)) {
    *error = what + " \"" + name + "\" is not an interface name";
    return false;
  }
  if (!IsDir(root + "/sys/class/net/" + name)) {
    *error = what + " " + name + ": no such network interface in " + root + "/sys/class/net";
    return false;
  }
  return true;
}

bool ParseHex(const std::string& text, unsigned long long* value) {
  // At most 16 hex digits fit in 64 bits, so strtoull cannot overflow here; *end == '\0' refuses
  // trailing characters.
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  errno = 0;
  *value = strtoull(text.c_str(), &end, 16);
  return errno == 0 && *end == '\0';
}

// Whether a route through `iface` with `flags` carries traffic: up, not an
// unreachable or prohibit route (those have no interface, shown as "*").
bool Usable(const std::string& iface, unsigned long long flags) {
  return (flags & kRouteUp) && !(flags & kRouteReject) && iface != "*";
}

// The interface of the default route with the lowest metric: IPv4 first,
// then IPv6; "" when there is none.
std::string DefaultRouteInterface(const std::string& root) {
  std::string best;
  unsigned long long bestMetric = std::numeric_limits<unsigned long long>::max();
  std::ifstream v4(root + "/proc/net/route");
  std::string line;
  std::getline(v4, line);  // the header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long long f = 0;
    unsigned long long m = 0;
    // A default route has destination and mask both 00000000.
    if (dest != "00000000" || mask != "00000000" || !ParseHex(flags, &f) || !Usable(iface, f)) {
      continue;
    }
    // This metric is decimal, and text that does not parse gives 0. With eth0 at metric 100 and
    // wan0 at 0, wan0 wins; on a tie the earlier line stays.
    m = strtoull(metric.c_str(), nullptr, 10);
    if (best.empty() || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  // IPv6 routes are consulted only when no usable IPv4 default route exists.
  if (!best.empty()) return best;

  std::ifstream v6(root + "/proc/net/ipv6_route");
  // Unlike the IPv4 file, this one has no header line.
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string dest, plen, src, srcPlen, nexthop, metric, refcnt, use, flags, iface;
    if (!(fields >> dest >> plen >> src >> srcPlen >> nexthop >> metric >> refcnt >> use >> flags >>
          iface)) {
      continue;
    }
    unsigned long long f = 0;
    unsigned long long m = 0;
    // ::/0 appears as 32 zero hex digits with prefix length "00"; loopback entries are skipped,
    // and this metric is hex.
    if (dest != std::string(32, '0') || plen != "00" || iface == "lo" || !ParseHex(flags, &f) ||
        !Usable(iface, f) || !ParseHex(metric, &m)) {
      continue;
    }
    if (best.empty() || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  return best;
}

// Router mode when the machine forwards IPv4 or bridges its ports; *why
// says which.
bool DetectRouter(const std::string& root, const std::string& wan, std::string* why) {
  std::ifstream forward(root + "/proc/sys/net/ipv4/ip_forward");
  std::string value;
  if (forward >> value && value == "1") {
    *why = "IPv4 forwarding is on";
    return true;
  }
  std::set<std::string> bridges;
  // When opendir fails, dir is null and the loop never runs, so no bridge is found.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root + "/sys/class/net").c_str()), &closedir);
  while (dir) {
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    // The WAN is left out, so a bridged WAN alone does not turn router mode on.
    if (name != "." && name != ".." && name != wan &&
        IsDir(root + "/sys/class/net/" + name + "/bridge")) {
      bridges.insert(name);
    }
  }
  if (!bridges.empty()) {
    *why = "bridge " + *bridges.begin();
    return true;
  }
  *why = "no IPv4 forwarding and no bridge";
  return false;
}

// IFACE=KB/s, a positive whole number the rule store accepts.
bool ParseBound(const std::string& root, const std::string& text, std::string* iface,
                std::string* kbps, std::string* error) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "--bound " + text + ": expected IFACE=KB/s";
    return false;
  }
  *iface = text.substr(0, eq);
  *kbps = text.substr(eq + 1);
  if (!CheckInterface(root, *iface, "--bound", error)) return false;
  // Ten digits cannot overflow strtoull, and 2147483647 itself has ten. Anything else gives v = 0,
  // which the range check refuses.
  bool digits = !kbps->empty() && kbps->size() <= 10 &&
                kbps->find_first_not_of("0123456789") == std::string::npos;
  unsigned long long v = digits ? strtoull(kbps->c_str(), nullptr, 10) : 0;
  if (v < 1 || v > INT32_MAX) {
    *error = "--bound " + text + ": KB/s must be a whole number from 1 to 2147483647";
    return false;
  }
  *kbps = std::to_string(v);  // without leading zeros
  return true;
}

std::string Reason(const std::string& what, const std::string& path) {
  // errno must still hold the failed call's error when this runs.
  return what + " " + path + ": " + strerror(errno);
}

// Writes text to path through a temporary file, so that the key file is
// never seen half-written; without replace, an existing file (even one that
// appeared meanwhile) is left alone.
bool WriteKeyFile(const std::string& path, const std::string& text, bool replace,
                  std::string* error) {
  // The temporary file sits in the key file's directory, so rename and link stay on one
  // filesystem.
  std::string tmp = path.substr(0, path.rfind('/') + 1) + ".orviinfo.conf.XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = Reason("cannot create a file beside", path);
    return false;
  }
  // mkstemp creates the file 0600; the key file is made readable by all.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; n == 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after a failure, so the descriptor is never left open.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = Reason("cannot write", tmp);
  } else if (replace ? rename(tmp.c_str(), path.c_str()) != 0
                     : link(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = errno == EEXIST ? path + " exists; give --force to replace it"
                             : Reason("cannot write", path);
  }
  // On success this drops only the temporary name (a no-op after rename); on failure it removes
  // the partial file.
  unlink(tmp.c_str());
  return ok;
}

}  // namespace

CLI::App* AddSetupCommand(CLI::App* app, SetupOptions* options) {
  CLI::App* cmd = app->add_subcommand("setup", "write the key file of this router");
  cmd->add_option("--wan", options->wan,
                  "WAN interface (default: the interface of the default route)");
  CLI::Option* on = cmd->add_flag("--router", options->router,
                                  "router mode on (default: on when IPv4 is forwarded or a "
                                  "bridge exists)");
  CLI::Option* off = cmd->add_flag("--no-router", options->noRouter, "router mode off");
  // Giving both flags becomes a parse error.
  on->excludes(off);
  cmd->add_option("--bound", options->bounds,
                  "IFACE=KB/s: a link's upper bound, when the provider's is below the port's")
      ->allow_extra_args(false);
  cmd->add_flag("--force", options->force, "replace an existing key file");
  return cmd;
}

bool RunSetup(const SetupOptions& options, std::ostream& out, std::string* error) {
  const std::string root = RootDir();
  std::string wan = options.wan;
  std::string wanWhy = "given";
  if (wan.empty()) {
    wan = DefaultRouteInterface(root);
    wanWhy = "the default route's";
    if (wan.empty()) {
      *error = "no default route in " + root + "/proc/net/route or " + root +
               "/proc/net/ipv6_route; give --wan IFACE";
      return false;
    }
  }
  if (!CheckInterface(root, wan, "WAN interface", error)) return false;

  bool router = options.router;
  std::string routerWhy = options.router ? "--router" : "--no-router";
  // With neither flag, detection decides and replaces routerWhy with its reason.
  if (!options.router && !options.noRouter) router = DetectRouter(root, wan, &routerWhy);

  std::string text =
      "# Written by tcapi setup; see tcapi(1).\n"
      "support_net_topology=yes\n"
      "net_topology=" +
      std::string(router ? "router" : "standalone") + "\nwan_interface=" + wan + "\n";
  std::set<std::string> bounded;
  for (const std::string& bound : options.bounds) {
    std::string iface;
    std::string kbps;
    if (!ParseBound(root, bound, &iface, &kbps, error)) return false;
    // insert reports false for an interface already bounded.
    if (!bounded.insert(iface).second) {
      *error = "--bound " + iface + " given twice";
      return false;
    }
    text += "tc_bandwidth_" + iface + "=" + kbps + "\n";
  }

  const std::string path = root + kKeyFile;
  // This early check gives the --force hint before any directory is made; WriteKeyFile checks
  // again when it writes.
  if (!options.force && access(path.c_str(), F_OK) == 0) {
    *error = path + " exists; give --force to replace it";
    return false;
  }
  // An interrupted save is finished or undone first: a live directory
  // created beside the copy that holds its rules would hide them.
  openlog("tcapi", LOG_PERROR, LOG_USER);  // what recovery did, if anything
  // Recovery comes after etc exists but before etc/tc is created, for the reason given above.
  if (!MakeDir(root + "/etc", error) || !RecoverRuleDirs(error) ||
      !MakeDir(root + "/etc/tc", error)) {
    return false;
  }
  if (!WriteKeyFile(path, text, options.force, error)) return false;
  out << "tcapi: wrote " << path << " (WAN " << wan << ": " << wanWhy << "; router mode "
      << (router ? "on" : "off") << ": " << routerWhy << ")\n"
      << text;
  out.flush();
  // The key file is already written when this fails; only the report is lost.
  if (!out) {
    *error = "cannot write to standard output";
    return false;
  }
  return true;
}

}  // namespace tcapi
