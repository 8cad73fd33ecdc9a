// tcapi: loads a web API module and runs its methods from the command line
// or over HTTP, in the real appliance root or a simulated one.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "appliance_root.h"
#include "http_server.h"
#include "module_host.h"
#include "olibc.h"
#include "orvi_fw_tc.h"
#include "rule_keeper.h"
#include "setup.h"
#include "trial.h"

#ifndef TCAPI_VERSION
#define TCAPI_VERSION "0.0.0"
#endif

namespace {

const char kModuleFile[] = "ORVI.Core.Network.TrafficControl.so";

// Exit statuses.
const int kExitOk = 0;
const int kExitApiError = 1;
const int kExitUsage = 2;

int Fail(const std::string& message) {
  std::cerr << "tcapi: " << tcapi::OneLine(message) << std::endl;
  return kExitUsage;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The module installed or built beside this program: <bindir>/../lib/tcapi/
// (the package's private directory), <bindir>/../lib/ (a build tree), else
// <bindir>/.
bool DefaultModule(std::string* path, std::string* error) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = "cannot find the module beside tcapi (/proc/self/exe unreadable); give --module PATH";
    return false;
  }
  self[n] = '\0';
  std::string binDir(self);
  binDir.erase(binDir.rfind('/'));
  const std::vector<std::string> candidates = {binDir + "/../lib/tcapi/" + kModuleFile,
                                               binDir + "/../lib/" + kModuleFile,
                                               binDir + "/" + kModuleFile};
  std::string tried;
  for (const std::string& candidate : candidates) {
    if (IsFile(candidate)) {
      *path = candidate;
      return true;
    }
    tried += (tried.empty() ? "" : ", ") + candidate;
  }
  *error = "no module found at " + tried + "; give --module PATH";
  return false;
}

// Options shared by `call` and `serve`.
struct HostOptions {
  std::string root;
  std::string module;
  bool logStderr = false;
  // Given on the command line (even as ""), rather than left to the default.
  bool rootGiven = false;
  bool moduleGiven = false;
};

void AddHostOptions(CLI::App* cmd, HostOptions* options) {
  cmd->add_option_function<std::string>(
      "--root",
      [options](const std::string& value) {
        options->root = value;
        options->rootGiven = true;
      },
      "appliance root directory (sets ORVI_ROOT; default: the environment's, or /)");
  cmd->add_option_function<std::string>(
      "--module",
      [options](const std::string& value) {
        options->module = value;
        options->moduleGiven = true;
      },
      "module to load (default: the one built beside tcapi)");
  cmd->add_flag("--log-stderr", options->logStderr, "copy the system log lines to standard error");
}

// Sets up the root and the log and loads the module; nullptr after printing
// the reason.
std::unique_ptr<tcapi::Module> Prepare(const HostOptions& options, std::string* rootShown) {
  if (options.rootGiven) {
    std::string absolute;
    std::string error;
    if (!tcapi::ResolveRoot(options.root, &absolute, &error)) {
      Fail(error);
      return nullptr;
    }
    // Before the module loads: the platform reads it on every call.
    setenv("ORVI_ROOT", absolute.c_str(), 1);
  }
  const char* env = getenv("ORVI_ROOT");
  *rootShown = (env != nullptr && *env != '\0') ? env : "/";
  // With LOG_PERROR the module's lines reach standard error as they are,
  // after the ident.
  openlog("tcapi", options.logStderr ? LOG_PERROR : 0, LOG_USER);

  std::string path = options.module;
  std::string error;
  if (!options.moduleGiven && !DefaultModule(&path, &error)) {
    Fail(error);
    return nullptr;
  }
  std::unique_ptr<tcapi::Module> module = tcapi::Module::Load(path, &error);
  if (!module) Fail(error);
  return module;
}

int RunCall(HostOptions options, bool quiet, const std::string& api, const std::string& method,
            int32_t version, const std::string& paramsText) {
  // Bad parameters are reported before anything is loaded.
  Json::Value params;
  std::string error;
  if (!tcapi::ParseParams(paramsText, &params, &error)) return Fail(error);
  // A person at a terminal sees why a call was refused next to its answer.
  if (!quiet && isatty(STDERR_FILENO)) options.logStderr = true;
  std::string rootShown;
  std::unique_ptr<tcapi::Module> module = Prepare(options, &rootShown);
  if (!module) return kExitUsage;
  const tcapi::Route* route = nullptr;
  tcapi::LookupResult found = module->Find(api, version, method, &route);
  if (found != tcapi::LookupResult::kFound) {
    return Fail(tcapi::Module::LookupMessage(found, api, version, method));
  }
  tcapi::Outcome outcome = tcapi::Invoke(*route, params);
  if (outcome.kind == tcapi::Outcome::kInternalError) {
    return Fail(api + " " + method + ": " + outcome.message);
  }
  std::cout << tcapi::CompactJson(outcome.answer) << std::endl;
  if (!std::cout) return Fail("cannot write the answer to standard output");
  return outcome.kind == tcapi::Outcome::kSuccess ? kExitOk : kExitApiError;
}

// The page installed beside this program: <bindir>/../share/tcapi/www.
std::string DefaultWww() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/usr/share/tcapi/www";
  self[n] = '\0';
  std::string prefix(self);
  // Drop the program's name, then its directory (bin).
  for (int i = 0; i < 2; ++i) prefix.erase(std::min(prefix.size(), prefix.rfind('/')));
  return prefix + "/share/tcapi/www";
}

int RunServe(const HostOptions& options, const std::string& listen,
             tcapi::ServeOptions serveOptions) {
  std::string error;
  if (!tcapi::ParseListen(listen, &serveOptions.listen, &error)) return Fail(error);
  if (serveOptions.wwwDir.empty()) serveOptions.wwwDir = DefaultWww();
  std::unique_ptr<tcapi::Module> module = Prepare(options, &serveOptions.rootShown);
  if (!module) return kExitUsage;
  // A save that a crash interrupted is finished or undone before the first
  // request can see its leftovers.
  if (!tcapi::RecoverRuleDirs(&error)) return Fail(error);
  return tcapi::Serve(*module, serveOptions);
}

int RunInitRoot(const std::string& dir, bool demo) {
  std::string error;
  // An existing root first gets any interrupted save finished or undone:
  // creating a missing etc/tc before that could hide the copy that holds
  // its rules.
  std::string absolute;
  if (tcapi::IsApplianceRoot(dir) && tcapi::ResolveRoot(dir, &absolute, &error)) {
    setenv("ORVI_ROOT", absolute.c_str(), 1);
    openlog("tcapi", LOG_PERROR, LOG_USER);  // what recovery did, if anything
    if (!tcapi::RecoverRuleDirs(&error)) return Fail(error);
  }
  if (!tcapi::InitRoot(dir, demo, &error)) return Fail(error);
  std::cout << "tcapi: appliance root " << dir << (demo ? " (demo router)" : "") << " ready"
            << std::endl;
  return kExitOk;
}

// Prints the tc batch that the live rules of one adapter give, through the
// same checks as a reload, without applying anything.
int RunPlan(const std::string& root, bool rootGiven, const std::string& adapter) {
  if (rootGiven) {
    std::string absolute;
    std::string error;
    if (!tcapi::ResolveRoot(root, &absolute, &error)) return Fail(error);
    setenv("ORVI_ROOT", absolute.c_str(), 1);
  }
  char* batch = nullptr;
  int r = ORVIFwTcRulePlan("/etc/tc", adapter.c_str(), &batch);
  std::unique_ptr<char, decltype(&free)> owned(batch, &free);
  if (r < 0) {
    char detail[128];
    snprintf(detail, sizeof detail, "error 0x%04X at %s:%d", OLIBCErrGet(), OLIBCErrorGetFile(),
             OLIBCErrorGetLine());
    std::cerr << "tcapi: no plan for " << tcapi::OneLine(adapter) << " (result " << r << ", "
              << detail << ")" << std::endl;
    return kExitApiError;
  }
  std::cout << owned.get();
  return std::cout ? kExitOk : Fail("cannot write the batch to standard output");
}

// One line per device with stored rules: whether the kernel runs them;
// then a trial that waits for its confirmation.
int RunStatus(const std::string& root, bool rootGiven) {
  std::string error;
  if (rootGiven) {
    std::string absolute;
    if (!tcapi::ResolveRoot(root, &absolute, &error)) return Fail(error);
    setenv("ORVI_ROOT", absolute.c_str(), 1);
  }
  Json::Value status;
  if (!tcapi::StoreStatus(&status, &error)) return Fail(error);
  const bool kernel = status["kernel"].asBool();
  bool allInSync = true;
  for (const Json::Value& d : status["devices"]) {
    const std::string state = d["state"].asString();
    std::string adapters;
    for (const Json::Value& a : d["adapters"])
      adapters += (adapters.empty() ? "" : ",") + a.asString();
    const std::string device = d["device"].asString();
    std::cout << (device.empty() ? "-" : device) << ": "
              << (state == "in_sync"       ? "in sync"
                  : state == "not_applied" ? "not applied"
                                           : state)
              << "; rules of " << adapters
              << (d["reason"].asString().empty() ? "" : "; " + d["reason"].asString()) << "\n";
    allInSync = allInSync && state == "in_sync";
  }
  if (status["devices"].empty()) std::cout << "no stored rules\n";
  const Json::Value trial = tcapi::TrialSaves::Pending(tcapi::TrialSaves::DefaultFile());
  if (!trial.isNull()) {
    std::cout << "trial: the rules of " << tcapi::OneLine(trial["target"].asString())
              << " are put back in " << trial["remaining_s"].asInt64() << " s unless confirmed\n";
  }
  std::cout << std::flush;
  if (!std::cout) return Fail("cannot write to standard output");
  // Plan mode applies nothing: no device is expected in the kernel.
  return kernel && !allInSync ? kExitApiError : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away early (tcapi call ... | head) must give a write
  // error and exit status 2, not a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"tcapi: runs the methods of a web API module from the command line or over HTTP"};
  app.set_version_flag("--version", std::string("tcapi ") + TCAPI_VERSION);
  app.require_subcommand(1);

  HostOptions callOptions;
  std::string api;
  std::string method;
  std::string paramsText;
  int32_t version = 1;
  CLI::App* call = app.add_subcommand("call", "run one method and print its JSON answer");
  call->add_option("API", api, "API name")->required();
  call->add_option("METHOD", method, "method name")->required();
  call->add_option("PARAMS_JSON", paramsText, "parameters, a JSON object (default: {})");
  call->add_option("--api-version", version, "API version")->capture_default_str();
  AddHostOptions(call, &callOptions);
  bool quiet = false;
  call->add_flag("--quiet", quiet,
                 "no log lines on standard error (shown by default when it is a terminal)")
      ->excludes("--log-stderr");

  HostOptions serveOptions;
  tcapi::ServeOptions served;
  std::string listen = "127.0.0.1:8080";
  CLI::App* serve = app.add_subcommand(
      "serve", "serve the web API (POST /api/<API>/<version>/<method>) and page");
  serve->add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)")
      ->capture_default_str();
  serve->add_option("--token-file", served.tokenFile,
                    "file holding the API token (created, mode 0600, when missing; "
                    "default: a new token for this run)");
  serve->add_option("--host-name", served.hostNames,
                    "another name clients reach this server by (repeatable)");
  serve->add_option("--www", served.wwwDir,
                    "directory of the page's files (default: <tcapi's dir>/../share/tcapi/www)");
  serve->add_option("--tls-cert", served.tlsCert, "serve HTTPS with this PEM certificate chain");
  serve->add_option("--tls-key", served.tlsKey, "the PEM private key of --tls-cert");
  serve
      ->add_option("--check-interval", served.checkInterval,
                   "seconds between checks that the kernel runs the stored rules")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  AddHostOptions(serve, &serveOptions);

  std::string rootDir;
  bool demo = false;
  CLI::App* init = app.add_subcommand("init-root", "create a simulated appliance root");
  init->add_option("DIR", rootDir, "directory to create or complete")->required();
  init->add_flag("--demo", demo, "a router with interfaces eth0, eth1, wan0, br0, br1, gbr");

  std::string planAdapter;
  std::string planRoot;
  bool planRootGiven = false;
  CLI::App* plan = app.add_subcommand("plan", "print the tc batch of one adapter's live rules");
  plan->add_option("ADAPTER", planAdapter, "adapter name (\"upload\": the WAN device)")->required();
  plan->add_option_function<std::string>(
      "--root",
      [&](const std::string& value) {
        planRoot = value;
        planRootGiven = true;
      },
      "appliance root directory (sets ORVI_ROOT)");

  std::string statusRoot;
  bool statusRootGiven = false;
  CLI::App* status = app.add_subcommand(
      "status", "tell, per device with stored rules, whether the kernel runs them");
  status->add_option_function<std::string>(
      "--root",
      [&](const std::string& value) {
        statusRoot = value;
        statusRootGiven = true;
      },
      "appliance root directory (sets ORVI_ROOT)");

  tcapi::SetupOptions setupOptions;
  CLI::App* setup = tcapi::AddSetupCommand(&app, &setupOptions);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + " (see tcapi --help)");
  }

  try {
    if (call->parsed()) return RunCall(callOptions, quiet, api, method, version, paramsText);
    if (serve->parsed()) return RunServe(serveOptions, listen, served);
    if (plan->parsed()) return RunPlan(planRoot, planRootGiven, planAdapter);
    if (status->parsed()) return RunStatus(statusRoot, statusRootGiven);
    if (setup->parsed()) {
      std::string error;
      return tcapi::RunSetup(setupOptions, std::cout, &error) ? kExitOk : Fail(error);
    }
    return RunInitRoot(rootDir, demo);
  } catch (const std::exception& e) {
    return Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    // A module may throw anything from its loading code or its table.
    return Fail("internal error: an exception that is not a std::exception");
  }
}
