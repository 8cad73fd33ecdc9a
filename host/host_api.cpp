// The host's endpoints for the rule editor page: the interfaces with the
// bound their rules are checked against, the router mode, and the live
// traffic of each rule. Figures come from the platform (interface list, rule
// store), so the page sees what the module and a reload see.
#include "host_api.h"

#include <strings.h>

#include <map>
#include <memory>
#include <vector>

#include "olibc.h"
#include "orvi_fw_tc.h"
#include "rule_keeper.h"
#include "sdk_network.h"
#include "trial.h"

namespace tcapi {

namespace {

const char kKeyFile[] = "/etc/orviinfo.conf";
const char kLiveDir[] = "/etc/tc";

// Every answer carries a success flag: success adds data with status 200, failure an error message
// and the given status.
HostAnswer Success(const Json::Value& data) {
  HostAnswer answer;
  answer.body["success"] = true;
  answer.body["data"] = data;
  return answer;
}

HostAnswer Failure(int status, const std::string& message) {
  HostAnswer answer;
  answer.status = status;
  answer.body["success"] = false;
  answer.body["error"]["message"] = message;
  return answer;
}

std::string Key(const char* key) {
  char buf[256];
  // A result below 1 reads as an empty value, so callers cannot tell an unset key from a failed
  // read.
  if (OLIBCFileGetKeyValue(kKeyFile, key, buf, sizeof buf, 0) < 1) return "";
  return buf;
}

// As the module decides it: both keys set, case aside.
bool RouterMode() {
  // Both comparisons ignore case, so "YES" and "Router" also select router mode; an unset key
  // never does.
  return strcasecmp(Key("support_net_topology").c_str(), "yes") == 0 &&
         strcasecmp(Key("net_topology").c_str(), "router") == 0;
}

}  // namespace

std::vector<std::string> DownloadDevices() {
  std::vector<std::string> out;
  SzList* raw = OLIBCSzListAlloc(32);
  if (raw == nullptr) return out;
  // The list goes in by address because the call may replace it, so the owning pointer is made
  // only afterwards, around whatever list is current then; a negative result gives no devices.
  const int r = OLIBNetEnumBridge(&raw, 3);  // may move the list as it grows
  std::unique_ptr<SzList, decltype(&OLIBCSzListFree)> list(raw, OLIBCSzListFree);
  if (r < 0) return out;
  for (int i = 0; i < raw->count; ++i) {
    const char* name = OLIBCSzListGet(raw, i);
    // The guest bridge is left out in any case, "GBR" included.
    if (name != nullptr && strcasecmp(name, "gbr") != 0) out.push_back(name);
  }
  return out;
}

namespace {

// The bound in KB/s, or null when the adapter has no device.
Json::Value Bound(const std::string& adapter) {
  int64_t kbps = 0;
  // Any nonzero return from the platform call gives null, read by the page as no bound.
  if (ORVIFwTcUpperBoundGet(adapter.c_str(), &kbps) != 0) return Json::Value();
  return Json::Value(static_cast<Json::Int64>(kbps));
}

bool KnownInterface(const std::string& name) {
  Json::Value list;
  if (!SDK::Network::EnumInterfacesStatus(list)) return false;
  for (const Json::Value& item : list) {
    // Ids are matched exactly, case included.
    if (item["id"].asString() == name) return true;
  }
  return false;
}

HostAnswer Interfaces(const HostRequest&) {
  Json::Value list;
  if (!SDK::Network::EnumInterfacesStatus(list)) return Failure(500, "interfaces cannot be read");
  // bound_kbps is added to each interface object in place before the list is returned.
  for (Json::Value& item : list) item["bound_kbps"] = Bound(item["id"].asString());
  Json::Value data;
  data["interfaces"] = list;
  return Success(data);
}

HostAnswer Mode(const HostRequest&) {
  Json::Value data;
  data["router"] = RouterMode();
  data["directions"] = Json::Value(Json::arrayValue);
  // Outside router mode directions stays an empty array, not null.
  if (!data["router"].asBool()) return Success(data);
  Json::Value upload;
  upload["direction"] = "upload";
  upload["devices"] = Json::Value(Json::arrayValue);
  upload["bound_kbps"] = Bound("upload");
  const std::string wan = Key("wan_interface");
  // The WAN interface is listed as an upload device only when its key is set and the upload bound
  // can be read.
  if (!wan.empty() && !upload["bound_kbps"].isNull()) upload["devices"].append(wan);
  Json::Value download;
  download["direction"] = "download";
  download["devices"] = Json::Value(Json::arrayValue);
  download["bound_kbps"] = Json::Value();
  // Every bridge gets the same rules: the smallest bound is the one that holds.
  for (const std::string& dev : DownloadDevices()) {
    download["devices"].append(dev);
    Json::Value bound = Bound(dev);
    // The first device sets the bound; a later one replaces it only when smaller, so bounds 1000
    // and 500 give 500.
    if (download["bound_kbps"].isNull() || bound.asInt64() < download["bound_kbps"].asInt64())
      download["bound_kbps"] = bound;
  }
  data["directions"].append(upload);
  data["directions"].append(download);
  return Success(data);
}

const char* const kFigures[] = {"bytes",      "packets",    "drops",
                                "overlimits", "rate_bytes", "rate_packets"};

Json::Value Figures(const ORVIFwTcRuleStats& s) {
  // The order must match kFigures, since the two arrays are paired by index.
  const uint64_t values[] = {s.bytes, s.packets, s.drops, s.overlimits, s.rateBytes, s.ratePackets};
  Json::Value out;
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
    out[kFigures[i]] = Json::Value(static_cast<Json::UInt64>(values[i]));
  return out;
}

// Adds b's figures to a's (download rules run on every bridge at once).
void AddFigures(Json::Value* a, const Json::Value& b) {
  for (const char* f : kFigures)
    (*a)[f] = Json::Value(static_cast<Json::UInt64>((*a)[f].asUInt64() + b[f].asUInt64()));
}

// The figures of several adapters' rules, position by position.
HostAnswer StatsOf(const std::vector<std::string>& adapters) {
  Json::Value data;
  data["live"] = false;
  data["reason"] = "";
  data["devices"] = Json::Value(Json::arrayValue);
  data["other"] = Json::Value();
  // An ordered map, so rules come out by ascending position whatever order the adapters report
  // them in, and a position seen on several adapters becomes one summed entry.
  std::map<int, Json::Value> rules;
  for (const std::string& adapter : adapters) {
    ORVIFwTcStats* raw = nullptr;
    // One adapter whose statistics cannot be read fails the whole answer, even after others were
    // read.
    if (ORVIFwTcStatsGet(kLiveDir, adapter.c_str(), &raw) != 0)
      return Failure(500, "the statistics of " + OneLine(adapter) + " cannot be read");
    std::unique_ptr<ORVIFwTcStats, decltype(&ORVIFwTcStatsFree)> stats(raw, ORVIFwTcStatsFree);
    if (*stats->device != '\0') data["devices"].append(stats->device);
    if (!stats->live) {
      // Only the first reason from an adapter that is not live is kept.
      if (data["reason"].asString().empty()) data["reason"] = stats->reason;
      continue;
    }
    data["live"] = true;
    for (int i = 0; i < stats->count; ++i) {
      const ORVIFwTcRuleStats& item = stats->items[i];
      // Position 0 goes to "other" rather than into the rules list; both are summed across
      // adapters the same way.
      Json::Value& slot = item.position == 0 ? data["other"] : rules[item.position];
      if (slot.isNull()) {
        slot = Figures(item);
      } else {
        AddFigures(&slot, Figures(item));
      }
    }
  }
  // One live adapter is enough for live to be true, and then no reason is given.
  if (data["live"].asBool()) data["reason"] = "";
  // With no adapters at all, as when DownloadDevices finds no bridge, live stays false and this
  // reason is given.
  if (adapters.empty()) data["reason"] = "no device to read";
  data["rules"] = Json::Value(Json::arrayValue);
  for (auto& entry : rules) {
    entry.second["position"] = entry.first;
    data["rules"].append(entry.second);
  }
  return Success(data);
}

HostAnswer Stats(const HostRequest& request) {
  auto adapter = request.query.find("adapter");
  auto direction = request.query.find("direction");
  const bool byAdapter = adapter != request.query.end();
  // Exactly one of the two must be given: both, or neither, gives 400.
  if (byAdapter == (direction != request.query.end()))
    return Failure(400, "give either adapter=NAME or direction=upload|download");
  if (byAdapter) {
    if (!KnownInterface(adapter->second))
      return Failure(404, "no interface " + OneLine(adapter->second));
    return StatsOf({adapter->second});
  }
  if (direction->second != "upload" && direction->second != "download")
    return Failure(400, "direction must be upload or download");
  if (!RouterMode()) return Failure(409, "not in router mode");
  // "upload" is read as an adapter name of its own, the same one Mode takes the upload bound from;
  // download sums every bridge from DownloadDevices.
  return StatsOf(direction->second == "upload" ? std::vector<std::string>{"upload"}
                                               : DownloadDevices());
}

// Every device with stored rules and whether the kernel runs them; the
// keeper's repairs and the pending trial beside them.
HostAnswer Status(const HostRequest&, const HostServices& services) {
  Json::Value data;
  std::string error;
  if (!StoreStatus(&data, &error)) return Failure(500, error);
  data["check_interval_s"] = Json::Value();
  // Repair figures and the check interval are added only when serve runs a keeper and the store
  // reports kernel mode; otherwise check_interval_s stays null.
  if (services.keeper != nullptr && data["kernel"].asBool()) {
    services.keeper->Annotate(&data);
    data["check_interval_s"] = static_cast<Json::Int64>(services.keeper->interval().count());
  }
  // trial is null when serve offers no trials.
  data["trial"] = services.trials != nullptr ? services.trials->State() : Json::Value();
  return Success(data);
}

HostAnswer Reapply(const HostRequest& request, const HostServices& services) {
  const Json::Value& device = request.body["device"];
  if (!device.isString()) return Failure(400, "give the device: {\"device\":NAME}");
  Json::Value status;
  std::string error;
  if (!StoreStatus(&status, &error)) return Failure(500, error);
  // The checks run in a fixed order: no string device is 400, plan mode 409, a device with no
  // stored rules 404, no keeper 503, and only then is re-applying tried.
  if (!status["kernel"].asBool())
    return Failure(409, "plan mode: nothing is applied to the kernel");
  bool known = false;
  // The JSON values are compared, so the device must match a stored device entry exactly.
  for (const Json::Value& d : status["devices"]) known = known || d["device"] == device;
  if (!known) return Failure(404, "no stored rules go to " + OneLine(device.asString()));
  if (services.keeper == nullptr) return Failure(503, "re-applying is not offered here");
  if (!services.keeper->Reapply(device.asString(), &error))
    return Failure(500,
                   "the rules of " + OneLine(device.asString()) + " were not re-applied: " + error);
  return Success(Json::Value());
}

HostAnswer Trial(const HostRequest& request, const HostServices& services) {
  if (services.trials == nullptr) return Failure(503, "trials are not offered here");
  return services.trials->Begin(request.body);
}

HostAnswer TrialConfirm(const HostRequest&, const HostServices& services) {
  if (services.trials == nullptr) return Failure(503, "trials are not offered here");
  return services.trials->Confirm();
}

HostAnswer TrialUndo(const HostRequest&, const HostServices& services) {
  if (services.trials == nullptr) return Failure(503, "trials are not offered here");
  return services.trials->Undo();
}

// The endpoints that need nothing of serve.
template <HostAnswer (*F)(const HostRequest&)>
HostAnswer Plain(const HostRequest& request, const HostServices&) {
  return F(request);
}

struct Endpoint {
  const char* name;
  const char* method;
  HostAnswer (*handle)(const HostRequest&, const HostServices&);
};

// This table both routes requests in Handle and answers Allow; names match whole, so
// "trial/confirm" is an entry of its own, not a sub-path of "trial".
const Endpoint kEndpoints[] = {
    {"interfaces", "GET", Plain<Interfaces>},
    {"mode", "GET", Plain<Mode>},
    {"stats", "GET", Plain<Stats>},
    {"status", "GET", Status},
    {"reapply", "POST", Reapply},
    {"trial", "POST", Trial},
    {"trial/confirm", "POST", TrialConfirm},
    {"trial/undo", "POST", TrialUndo},
};

}  // namespace

std::string HostApi::Allow(const std::string& name) {
  for (const Endpoint& e : kEndpoints) {
    // A GET endpoint also takes HEAD, as Site::Answer turns HEAD into GET before calling Handle.
    if (name == e.name) return std::string(e.method) == "GET" ? "GET, HEAD" : e.method;
  }
  return "";
}

HostAnswer HostApi::Handle(const HostRequest& request) const {
  (void)module_;
  for (const Endpoint& e : kEndpoints) {
    if (request.name != e.name) continue;
    // Only an exact method match passes, so the 405 names the one method the endpoint takes and
    // carries it as Allow.
    if (request.method != e.method) {
      HostAnswer answer = Failure(405, "use " + std::string(e.method) + " for " + e.name);
      answer.allow = Allow(e.name);
      return answer;
    }
    return e.handle(request, services_);
  }
  return Failure(404, "no host endpoint " + OneLine(request.name));
}

}  // namespace tcapi
