// The record of a pending trial (JSON, mode 0600):
//   {"api": the API of the trial, "target": its adapter or direction,
//    "timeout_s": N, "deadline_ms": wall clock, milliseconds since 1970,
//    "restore": [{"api", "params": a save's parameters with the rules from
//                 before, "trial_rules": what a load answered right after
//                 the trial's save}]}
// It is written and synced before the trial's save, so that no crash can
// leave a trial without its way back. The deadline is wall-clock time, which
// outlives a reboot; it never counts for more than the trial's own time, so
// a clock that was set back cannot hold a trial off.
#include "trial.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "module_host.h"
#include "orvi_root.h"

namespace tcapi {

namespace {

const char kApiPrefix[] = "ORVI.Core.Network.TrafficControl.";
const int kDefaultTimeout = 60;
const int kMaxTimeout = 3600;
const size_t kMaxRecord = 8 << 20;

HostAnswer Answer(int status, const Json::Value& body) {
  HostAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

HostAnswer Failure(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["success"] = false;
  body["error"]["message"] = message;
  return Answer(status, body);
}

HostAnswer Success(const Json::Value& data) {
  Json::Value body(Json::objectValue);
  body["success"] = true;
  body["data"] = data;
  return Answer(200, body);
}

long long WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left of a record's time, within 0 and its own timeout.
long long RemainingMs(const Json::Value& record) {
  const long long left = record["deadline_ms"].asInt64() - WallMs();
  return std::max(0LL, std::min<long long>(left, record["timeout_s"].asInt64() * 1000));
}

bool Succeeded(const Json::Value& answer) { return answer["success"].asBool(); }

// As text: a number read back from the record is signed where the module's
// own is unsigned, and JsonCpp's == tells them apart.
bool SameRules(const Json::Value& a, const Json::Value& b) {
  return CompactJson(a) == CompactJson(b);
}

std::string Code(const Json::Value& answer) { return answer["error"]["code"].asString(); }

Json::Value WithoutRules(Json::Value params) {
  params.removeMember("rules");
  return params;
}

// Written beside the file, synced and renamed over it, the directory synced:
// after a crash the file is the old or the new record, whole.
bool WriteRecord(const std::string& path, const Json::Value& record, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  orvi::FdCloser fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd.fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  const std::string text = CompactJson(record) + "\n";
  size_t done = 0;
  bool ok = fchmod(fd.fd, 0600) == 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd.fd) == 0 && rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    *error = path + ": " + strerror(errno);
    unlink(name.data());
    return false;
  }
  orvi::FdCloser d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || fsync(d.fd) != 0) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Everything a revert reads has the type it reads it as.
bool WellFormed(const Json::Value& r) {
  if (!r["restore"].isArray() || !r["deadline_ms"].isInt64() || !r["timeout_s"].isInt() ||
      !r["target"].isString() || !r["api"].isString())
    return false;
  for (const Json::Value& step : r["restore"]) {
    if (!step.isObject() || !step["api"].isString() || !step["params"].isObject()) return false;
  }
  return true;
}

// The record in path; null when there is none, false when it is unreadable.
bool ReadRecord(const std::string& path, Json::Value* record, std::string* error) {
  *record = Json::Value();
  std::string text;
  if (!orvi::ReadRegularFile(path, kMaxRecord, &text)) {
    if (errno == ENOENT) return true;
    *error = path + ": " + strerror(errno);
    return false;
  }
  if (!ParseParams(text, record, error) || !WellFormed(*record)) {
    *error = path + ": not a trial record";
    *record = Json::Value();
    return false;
  }
  return true;
}

Json::Value Shown(const Json::Value& record) {
  if (record.isNull()) return record;
  Json::Value state(Json::objectValue);
  state["api"] = record["api"];
  state["target"] = record["target"];
  state["timeout_s"] = record["timeout_s"];
  state["remaining_s"] = static_cast<Json::Int64>((RemainingMs(record) + 999) / 1000);
  return state;
}

}  // namespace

TrialSaves::TrialSaves(const Module& module, std::string file)
    : module_(module), file_(std::move(file)) {}

TrialSaves::~TrialSaves() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string TrialSaves::DefaultFile() { return orvi::RootPath("/etc/tcapi/trial.json"); }

Json::Value TrialSaves::Pending(const std::string& file) {
  Json::Value record;
  std::string error;
  ReadRecord(file, &record, &error);
  return Shown(record);
}

void TrialSaves::Start() {
  std::string error;
  Json::Value record;
  if (!ReadRecord(file_, &record, &error)) {
    LogLine("trial: cannot take up the pending trial, left as it is: " + error);
  } else if (!record.isNull()) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = record;
    const long long left = RemainingMs(record);
    deadline_ = Clock::now() + std::chrono::milliseconds(left);
    LogLine("trial: the trial of " + record["target"].asString() + " is still pending: " +
            (left > 0 ? "its rules are put back in " + std::to_string((left + 999) / 1000) +
                            " s unless confirmed"
                      : "its time is up, its rules are put back now"));
  }
  thread_ = std::thread([this] { Run(); });
}

void TrialSaves::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (pending_.isNull()) {
      cv_.wait(lock);
    } else if (Clock::now() >= deadline_) {
      Revert("no confirmation within " + pending_["timeout_s"].asString() + " s");
    } else {
      cv_.wait_until(lock, deadline_);
    }
  }
}

bool TrialSaves::Call(const std::string& api, const char* method, const Json::Value& params,
                      Json::Value* answer) {
  const Route* route = nullptr;
  if (module_.Find(api, 1, method, &route) != LookupResult::kFound) {
    LogLine("trial: the module has no " + api + " " + method);
    return false;
  }
  Outcome outcome = Invoke(*route, params);
  if (outcome.kind == Outcome::kInternalError) {
    LogLine("trial: " + api + " " + method + ": " + outcome.message);
    return false;
  }
  *answer = outcome.answer;
  return true;
}

HostAnswer TrialSaves::Begin(const Json::Value& body) {
  const Json::Value& apiName = body["api"];
  const Json::Value& params = body["params"];
  const Json::Value& timeout =
      body.isMember("timeout") ? body["timeout"] : Json::Value(kDefaultTimeout);
  std::string api = apiName.isString() ? apiName.asString() : "";
  if (api == "Rules" || api == "RouterRules") api = kApiPrefix + api;
  if (api != std::string(kApiPrefix) + "Rules" && api != std::string(kApiPrefix) + "RouterRules")
    return Failure(400, "api must be Rules or RouterRules");
  if (!params.isObject()) return Failure(400, "params must be an object, as for save");
  if (!timeout.isInt() || timeout.asInt() < 1 || timeout.asInt() > kMaxTimeout)
    return Failure(400, "timeout must be a number of seconds from 1 to 3600");
  const bool router = api != std::string(kApiPrefix) + "Rules";

  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_.isNull()) {
    return Failure(409, "the trial of " + pending_["target"].asString() +
                            " is pending: confirm or undo it first");
  }
  // The module's own load first: its verdict on the parameters (no such
  // interface, not in router mode) is the answer.
  const Json::Value target = WithoutRules(params);
  Json::Value loaded;
  if (!Call(api, "load", target, &loaded)) return Failure(500, "the module failed");
  if (!Succeeded(loaded)) return Answer(200, loaded);

  Json::Value record(Json::objectValue);
  record["api"] = api;
  const Json::Value& named = target[router ? "direction" : "adapter"];
  record["target"] = OneLine(named.isString() ? named.asString() : CompactJson(named));
  record["timeout_s"] = timeout.asInt();
  record["deadline_ms"] = static_cast<Json::Int64>(WallMs() + timeout.asInt64() * 1000);
  Json::Value& restore = record["restore"] = Json::Value(Json::arrayValue);
  auto step = [&restore](const std::string& stepApi, Json::Value stepParams,
                         const Json::Value& rules) {
    stepParams["rules"] = rules;
    Json::Value s(Json::objectValue);
    s["api"] = stepApi;
    s["params"] = stepParams;
    restore.append(s);
  };
  if (router && target["direction"] == "download") {
    // A download load lists the rules of every bridge one after the other;
    // each bridge's own are what goes back.
    std::vector<std::pair<std::string, Json::Value>> bridges;
    bool same = true;
    for (const std::string& bridge : DownloadDevices()) {
      Json::Value one(Json::objectValue), answer;
      one["adapter"] = bridge;
      if (!Call(kApiPrefix + std::string("Rules"), "load", one, &answer))
        return Failure(500, "the module failed");
      if (!Succeeded(answer)) return Answer(200, answer);
      same = same && (bridges.empty() || SameRules(answer["data"]["rules"], bridges[0].second));
      bridges.emplace_back(bridge, answer["data"]["rules"]);
    }
    if (same && !bridges.empty()) {
      step(api, target, bridges[0].second);  // one save for all, as the trial's
    } else {
      for (const auto& b : bridges) {
        Json::Value one(Json::objectValue);
        one["adapter"] = b.first;
        step(kApiPrefix + std::string("Rules"), one, b.second);
      }
    }
  } else {
    step(api, target, loaded["data"]["rules"]);
  }
  std::string error;
  if (!WriteRecord(file_, record, &error)) {
    return Failure(500, "the trial cannot be kept on disk, nothing was saved: " + error);
  }

  Json::Value saved;
  if (!Call(api, "save", params, &saved) || !Succeeded(saved)) {
    unlink(file_.c_str());
    return saved.isNull() ? Failure(500, "the module failed") : Answer(200, saved);
  }
  // What the trial stored, so that putting back never overwrites a later save.
  for (Json::Value& s : restore) {
    Json::Value now;
    if (Call(s["api"].asString(), "load", WithoutRules(s["params"]), &now) && Succeeded(now))
      s["trial_rules"] = now["data"]["rules"];
  }
  if (!WriteRecord(file_, record, &error)) LogLine("trial: " + error);  // the first record stands
  pending_ = record;
  deadline_ = Clock::now() + std::chrono::seconds(timeout.asInt());
  cv_.notify_all();
  LogLine("trial: saved the rules of " + record["target"].asString() +
          "; the rules from before come back unless confirmed within " +
          std::to_string(timeout.asInt()) + " s");
  Json::Value data(Json::objectValue);
  data["trial"] = Shown(pending_);
  return Success(data);
}

HostAnswer TrialSaves::Confirm() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.isNull()) return Failure(409, "no trial is pending");
  if (unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return Failure(500, "the trial cannot be confirmed: " + file_ + ": " + strerror(errno));
  }
  LogLine("trial: the rules of " + pending_["target"].asString() + " are confirmed");
  pending_ = Json::Value();
  return Success(Json::Value());
}

HostAnswer TrialSaves::Undo() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.isNull()) return Failure(409, "no trial is pending");
  Revert("undone as asked");
  return Success(Json::Value());
}

Json::Value TrialSaves::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Shown(pending_);
}

void TrialSaves::Revert(const std::string& why) {
  const std::string target = OneLine(pending_["target"].asString());
  for (const Json::Value& s : pending_["restore"]) {
    const std::string api = s["api"].asString();
    const Json::Value& params = s["params"];
    Json::Value now, answer;
    const Json::Value& adapter = params["adapter"];
    const std::string what =
        adapter.isString() ? "rules of " + OneLine(adapter.asString()) : target + " rules";
    if (s.isMember("trial_rules") && Call(api, "load", WithoutRules(params), &now) &&
        Succeeded(now) && !SameRules(now["data"]["rules"], s["trial_rules"])) {
      LogLine("trial: " + why + ", but the " + what + " were saved again since: left as they are");
      continue;
    }
    if (Call(api, "save", params, &answer) && Succeeded(answer)) {
      const Json::ArrayIndex n = params["rules"].size();
      LogLine("trial: " + why + ": the " + what + " from before the trial are back (" +
              std::to_string(n) + (n == 1 ? " rule)" : " rules)"));
    } else {
      LogLine("trial: " + why + ": putting back the " + what + " failed" +
              (answer.isNull() ? "" : " with code " + Code(answer)));
    }
  }
  if (unlink(file_.c_str()) != 0 && errno != ENOENT) {
    LogLine("trial: cannot remove " + file_ + ": " + strerror(errno));
  }
  pending_ = Json::Value();
}

}  // namespace tcapi
