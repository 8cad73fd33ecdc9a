// Fuzz entry point for the whole request path: the real module and platform
// libraries in a demo appliance root (as `tcapi init-root --demo` makes it),
// in plan mode. An input is up to kMaxRequests lines; each line is one
// request: its first byte picks the method (a row of the module's table), the
// rest is the parameter text, parsed as `tcapi call` parses it. Every input
// starts from an empty rule directory, so a save and a load in one input
// meet, and a failure replays alone.
//
// Beyond "no crash, no leak": the module answers every request exactly once
// without throwing, and a save that is refused leaves the live rule files
// byte for byte as they were.
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance_root.h"
#include "module_host.h"
#include "orvi_root.h"

namespace {

const size_t kMaxRequests = 4;

std::string gRoot;
std::vector<tcapi::Route> gRoutes;

void Require(bool ok) {
  if (!ok) abort();
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  orvi::DirPtr d(opendir(dir.c_str()));
  if (!d) return files;
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string data;
    orvi::ReadRegularFile(dir + "/" + e->d_name, 1u << 20, &data);
    files[e->d_name] = data;
  }
  return files;
}

// Empties the live rule directory (it holds plain files only).
void ClearRules(const std::string& dir) {
  for (const auto& file : Snapshot(dir)) unlink((dir + "/" + file.first).c_str());
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// At exit: the root of this run. After a crash it is left to the scratch
// directory of the caller (TMPDIR).
void RemoveRoot() { nftw(gRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/request-fuzz-XXXXXX";
  Require(mkdtemp(&pattern[0]) != nullptr);
  gRoot = pattern;
  atexit(RemoveRoot);
  std::string error;
  Require(tcapi::InitRoot(gRoot, true, &error));
  setenv("ORVI_ROOT", gRoot.c_str(), 1);
  setenv("ORVI_TC_APPLY", "plan", 1);
  for (const APITableEntry* row = GetAPITable(); row->api != nullptr; ++row) {
    gRoutes.push_back(tcapi::Route{row->api, row->version, row->method, row->handler});
  }
  Require(gRoutes.size() == 4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string live = gRoot + "/etc/tc";
  ClearRules(live);
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t n = 0; n < kMaxRequests && start < input.size(); ++n) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    const tcapi::Route& route = gRoutes[static_cast<unsigned char>(line[0]) % gRoutes.size()];
    Json::Value params;
    std::string error;
    if (!tcapi::ParseParams(line.substr(1), &params, &error)) continue;

    const bool save = route.method == "save";
    const auto before = save ? Snapshot(live) : std::map<std::string, std::string>();
    const tcapi::Outcome outcome = tcapi::Invoke(route, params);
    Require(outcome.kind != tcapi::Outcome::kInternalError);
    Require(!tcapi::CompactJson(outcome.answer).empty());
    if (save && outcome.kind == tcapi::Outcome::kApiError) Require(Snapshot(live) == before);
  }
  return 0;
}
