// Fake platform for the module's unit tests, scripted per test; syslog captured.
#ifndef TC_FAKE_PLATFORM_H
#define TC_FAKE_PLATFORM_H

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "ORVI.Core.Network.TrafficControl.h"

namespace fake {

// One stored rule; {id, ports} alone is an enabled tcp rule from all.
struct Rule {
  int id;
  std::string ports;
  int protocol = 1, minrate = 100, maxrate = 200;
  std::string source = "all";
  int enabled = 1, ipDirection = 0;
};
using RuleFile = std::vector<Rule>;
using Dir = std::map<std::string, RuleFile>;  // adapter -> its rule file

struct State {
  std::vector<std::string> logs;            // syslog lines without their "<file>:<line> " frame
  std::map<std::string, std::string> keys;  // key file; a key not here is missing
  std::vector<std::string> bridges, interfaces;  // enumerated in this order
  std::map<std::string, std::set<int>> failAt;   // function -> its failing 1-based calls
  std::map<std::string, int> callCount;          // calls made, by function
  std::map<std::string, Dir> dirs;               // configuration directories by path
  std::map<std::string, int> counts;  // adapter -> count a read reports instead of its rules'
  bool commitLeftPending = false;     // a failing commit returns -2; recovery finishes it
  std::set<std::string> pendingCommits;
  std::deque<int> reloadResults;                            // next reloads' results; 0 after
  std::vector<std::map<std::string, Dir>> reloadSnapshots;  // the directories at each reload
  int held = 0;  // lists, records, files and locks handed out and not released
};

State& S();
// A fresh state: "/etc/tc" empty, the key file says router mode, nothing scripted.
void Reset();

}  // namespace fake

using Lines = std::vector<std::string>;
// JSON text of a test case; a typo fails the test instead of becoming null.
Json::Value J(const std::string& text);
// Compact JSON text: compares numbers by value whatever their signedness.
std::string Text(const Json::Value& value);
// A handler of a request without parameters, as the module's parts call it.
struct Handler {
  ORVI::APIRequest req;
  ORVI::APIResponse resp;
  TCHandler h{&req, &resp};
};
// A call through the entry table's row, and what holds on every path: the
// answers given, none conflicting, no data on failure, nothing left held.
ORVI::APIResponse Call(int row, const Json::Value& params, int answers = 1);

#endif
