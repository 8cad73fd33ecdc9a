// Keeping the stored rules applied while `tcapi serve` runs: a thread that
// re-applies a device's stored rules when the device appears or comes up,
// when another program changes its tree, at start, and when a periodic check
// finds it drifted. Kernel mode only; in plan mode the thread ends after its
// first look.
#ifndef TCAPI_RULE_KEEPER_H
#define TCAPI_RULE_KEEPER_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

namespace tcapi {

// The rule store's view of every device with stored rules, as the status
// endpoint answers it: {"kernel":bool,"devices":[{"device","adapters":[...],
// "state":"in_sync"|"drifted"|"missing"|"not_applied","reason"}]}. false with
// a one-line reason when it cannot be read.
bool StoreStatus(Json::Value* status, std::string* error);

// What a failed re-apply (its result and the error it recorded) means, in a
// few words.
std::string StoreError(int result);

class RuleKeeper {
 public:
  explicit RuleKeeper(std::chrono::seconds interval);
  ~RuleKeeper();  // stops the thread; a repair under way runs to its end
  RuleKeeper(const RuleKeeper&) = delete;
  RuleKeeper& operator=(const RuleKeeper&) = delete;

  void Start();
  std::chrono::seconds interval() const { return interval_; }

  // Adds to each device of a StoreStatus answer what the keeper knows:
  // "repair": null, or {"failures","error","next_try_s"} while repairs fail
  // or are spaced out because the device keeps drifting.
  void Annotate(Json::Value* status) const;

  // Re-applies one device's stored rules now, whatever its state, and starts
  // its repairs afresh; false with a reason.
  bool Reapply(const std::string& device, std::string* error);

 private:
  using Clock = std::chrono::steady_clock;
  struct Device {
    int failures = 0;        // failed repairs in a row
    int quick = 0;           // repairs in a row, each soon after the one before
    Clock::time_point held;  // no repair before
    Clock::time_point lastRepair;
    std::string error;
    int lastState = -1;
  };
  struct Link {
    int index = 0;
    bool up = false;
  };

  void Run();
  // One look at every device and the repairs it calls for; false in plan mode.
  bool Check();
  void Repair(const std::string& device, const std::string& why);
  // Reads what the kernel reported; true for a link that appeared or came
  // up (or lost reports), *tc for a change of anyone's tc tree.
  bool ReadEvents(bool* tc);
  Clock::time_point NextCheck(Clock::time_point now) const;
  Clock::duration Backoff(int n) const;

  const std::chrono::seconds interval_;
  int netlink_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::map<std::string, Link> links_;  // the keeper's thread alone
  std::string checkError_;             // the keeper's thread alone
  mutable std::mutex mu_;              // guards what follows
  std::map<std::string, Device> devices_;
  bool stop_ = false;
};

}  // namespace tcapi

#endif
