// Saves with automatic undo: new rules are saved through the module's own
// save method, and unless a confirmation comes within the trial's time, the
// rules from before are saved back through it. The pending trial lives in a
// file (with what to put back and its deadline), so that a restart of
// `tcapi serve`, or of the machine, still puts them back.
#ifndef TCAPI_TRIAL_H
#define TCAPI_TRIAL_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

#include "host_api.h"
#include "module_host.h"

namespace tcapi {

class TrialSaves {
 public:
  // file: where the pending trial is kept (see DefaultFile).
  TrialSaves(const Module& module, std::string file);
  ~TrialSaves();  // stops the thread; a pending trial stays in its file
  TrialSaves(const TrialSaves&) = delete;
  TrialSaves& operator=(const TrialSaves&) = delete;

  // Takes up a trial left by an earlier run (put back at once when its time
  // is up) and starts the thread that puts trials back at their deadline.
  void Start();

  // POST trial: {"api":"Rules"|"RouterRules" (or the full API name),
  // "params":{... as for save},"timeout":SECONDS (1 to 3600, default 60)}.
  // The module's own answer when its load or save refuses; 409 while another
  // trial is pending.
  HostAnswer Begin(const Json::Value& body);
  HostAnswer Confirm();  // keeps the trial's rules
  HostAnswer Undo();     // puts the rules from before back now

  // The pending trial, {"api","target","timeout_s","remaining_s"}, or null.
  Json::Value State() const;

  // <root>/etc/tcapi/trial.json.
  static std::string DefaultFile();
  // The trial recorded in file, as State() would show it, or null.
  static Json::Value Pending(const std::string& file);

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  // Saves the rules from before back (mu_ held); why goes to the log.
  void Revert(const std::string& why);
  bool Call(const std::string& api, const char* method, const Json::Value& params,
            Json::Value* answer);

  const Module& module_;
  const std::string file_;
  mutable std::mutex mu_;  // guards what follows; held through every save
  std::condition_variable cv_;
  Json::Value pending_;  // the record in file_, null when none
  Clock::time_point deadline_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tcapi

#endif
