/*
 * Stands in for the platform's utility library, rule store, syslog and SDK interface enumeration,
 * so the module's tests run against one in-memory State. Utility list and string calls forward to
 * the real library found through dlsym(RTLD_NEXT), while store calls work on gState.dirs, which
 * maps a directory path to its adapters' rule vectors. Each faked call first goes through Fails,
 * which counts it and, for a scripted call number, records the store's error and makes it return
 * failure. Allocations raise gState.held and their releases lower it, so Call can check that
 * nothing leaked. Reset must run before each case.
 */
#include "fake_platform.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "olibc.h"
#include "orvi_fw_tc.h"
#include "sdk_network.h"

namespace fake {
namespace {

State gState;

// A failure of the store's kind: error 0x0201 with the function as "file".
int Failure(const char* fn) {
  OLIBCErrSetEx(0x0201, fn, 1);
  return -1;
}

// The real utility library's fn, which the scripted one of the same name hides.
#define REAL(fn) reinterpret_cast<decltype(&fn)>(dlsym(RTLD_NEXT, #fn))

// Counts the call; true (with the error recorded) when it is scripted to fail.
bool Fails(const char* fn) {
  const int n = ++gState.callCount[fn];
  auto it = gState.failAt.find(fn);
  // Failure is reached only for a scripted call number and always returns -1, so the comparison
  // just puts the error recording inside the condition; with failAt["ORVIFwTcRuleOpen"] = {2}, the
  // first and third opens succeed and the second fails.
  return it != gState.failAt.end() && it->second.count(n) == 1 && Failure(fn) < 0;
}

void FreeChain(TcRule* rule) {
  while (rule != nullptr) {
    // The successor is saved before the rule is freed; a null chain frees nothing.
    TcRule* next = rule->next;
    free(rule->ports);
    free(rule);
    rule = next;
  }
}

// A null path counts as absent, so store calls fail on it instead of using it.
bool Has(const char* dir) { return dir != nullptr && gState.dirs.count(dir) == 1; }

const std::regex kFrame(R"(^[A-Za-z0-9_.]+\.cpp:[0-9]+ )");

}  // namespace

State& S() { return gState; }

// Replaces every field, scripted failures and counts included, and clears the recorded platform
// error so a later error can only come from this run.
void Reset() {
  gState = State();
  gState.dirs["/etc/tc"] = Dir();
  gState.keys = {{"support_net_topology", "yes"}, {"net_topology", "router"}};
  OLIBCErrSetEx(0, "", 0);
}

}  // namespace fake

Json::Value J(const std::string& text) {
  Json::Value out;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors))
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << errors;
  return out;
}

std::string Text(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// held is checked after the handler returns, so any list, record, file or lock the handler kept
// fails the case; Reset must have zeroed it first.
ORVI::APIResponse Call(int row, const Json::Value& params, int answers) {
  ORVI::APIRequest req(params);
  ORVI::APIResponse resp;
  GetAPITable()[row].handler(&req, &resp);
  EXPECT_EQ(resp.AnswerCount(), answers);
  EXPECT_FALSE(resp.Conflicting());
  EXPECT_TRUE(resp.Success() || resp.Data().isNull());
  EXPECT_EQ(fake::S().held, 0);
  return resp;
}

using fake::Fails;
using fake::gState;

extern "C" {

void syslog(int, const char* fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Lines longer than the 8191 bytes the buffer holds are cut; a line without its frame fails the
  // test but is still recorded, unchanged.
  if (!std::regex_search(buf, fake::kFrame)) ADD_FAILURE() << "log line without its frame: " << buf;
  gState.logs.push_back(std::regex_replace(buf, fake::kFrame, ""));
}

// ---- utility library: the real one, with failures and lists counted -----
SzList* OLIBCSzListAlloc(int size) {
  // A scripted failure returns null without raising held.
  if (Fails("OLIBCSzListAlloc")) return nullptr;
  ++gState.held;
  return REAL(OLIBCSzListAlloc)(size);
}

void OLIBCSzListFree(SzList* list) {
  // Only a non-null list lowers held, matching the count raised for each list handed out.
  if (list != nullptr) --gState.held;
  REAL(OLIBCSzListFree)(list);
}

int OLIBCSzListPush(SzList** list, const char* item) {
  return Fails("OLIBCSzListPush") ? -1 : REAL(OLIBCSzListPush)(list, item);
}

int OLIBCSzListRemove(SzList* list, int index) {
  // A scripted failure here returns 0, not -1.
  return Fails("OLIBCSzListRemove") ? 0 : REAL(OLIBCSzListRemove)(list, index);
}

int OLIBCSzListJoin(SzList* list, const char* sep, char** buf, int* size) {
  return Fails("OLIBCSzListJoin") ? -1 : REAL(OLIBCSzListJoin)(list, sep, buf, size);
}

int OLIBCStrTok(const char* text, const char* seps, SzList** list) {
  return Fails("OLIBCStrTok") ? -1 : REAL(OLIBCStrTok)(text, seps, list);
}

int OLIBCStrTrimSpace(char* text, int flags) {
  return Fails("OLIBCStrTrimSpace") ? -1 : REAL(OLIBCStrTrimSpace)(text, flags);
}

// The file path and last argument are ignored; the value is cut to size-1 bytes and its length
// returned, so an empty value returns 0.
int OLIBCFileGetKeyValue(const char*, const char* key, char* buf, int size, int) {
  auto it = gState.keys.find(key);
  if (it == gState.keys.end()) return -1;
  snprintf(buf, size, "%s", it->second.c_str());
  return static_cast<int>(strlen(buf));
}

int OLIBNetEnumBridge(SzList** list, int) {
  if (Fails("OLIBNetEnumBridge")) return -1;
  // Pushes go through the faked OLIBCSzListPush, so its calls are counted and can be scripted to
  // fail, and their results are ignored.
  for (const auto& b : gState.bridges) OLIBCSzListPush(list, b.c_str());
  return 0;
}

// ---- rule store -----------------------------------------------------------
struct TcRuleFile {
  std::string dir, adapter;
  fake::RuleFile rules;
  bool failed;  // a write failed: the close stores nothing, as the store does
};

int ORVIFwTcRuleGetByAdapter(const char* dir, const char* adapter, TcRuleList** list) {
  *list = nullptr;
  if (Fails("ORVIFwTcRuleGetByAdapter") || !fake::Has(dir))
    return fake::Failure("ORVIFwTcRuleGetByAdapter");
  // operator[] adds an empty rule file for an adapter the directory lacks, so such an adapter
  // reads as zero rules and then appears in later snapshots.
  const fake::RuleFile& rules = gState.dirs[dir][adapter];
  TcRuleList* out = static_cast<TcRuleList*>(calloc(1, sizeof(TcRuleList)));
  snprintf(out->adapter, sizeof out->adapter, "%s", adapter);
  TcRule** tail = &out->rules;
  for (const fake::Rule& r : rules) {
    TcRule* rule = *tail = static_cast<TcRule*>(calloc(1, sizeof(TcRule)));
    rule->id = r.id;
    rule->enabled = r.enabled;
    snprintf(rule->source, sizeof rule->source, "%s", r.source.c_str());
    rule->ports = strdup(r.ports.c_str());
    rule->protocol = static_cast<_tag_orvi_firewall_protocol_>(r.protocol);
    rule->minrate = r.minrate;
    rule->maxrate = r.maxrate;
    rule->ipDirection = r.ipDirection;
    tail = &rule->next;
  }
  auto count = gState.counts.find(adapter);
  // With counts["eth0"] = 5 and two stored rules, the chain has two rules but 5 is returned.
  out->count = count != gState.counts.end() ? count->second : static_cast<int>(rules.size());
  ++gState.held;
  *list = out;
  return out->count;
}

void ORVIFwTcBufRulesFree(TcRule* rule) {
  if (rule != nullptr) --gState.held;
  fake::FreeChain(rule);
}

void ORVIFwTcRulesFreeByAdapter(TcRuleList* list) {
  if (list == nullptr) return;
  fake::FreeChain(list->rules);
  free(list);
  --gState.held;
}

TcRuleFile* ORVIFwTcRuleOpen(const char* dir, const char* adapter) {
  if (Fails("ORVIFwTcRuleOpen") || !fake::Has(dir)) return nullptr;
  ++gState.held;
  // Rules stay in memory until the close; nothing reaches the directory before it.
  return new TcRuleFile{dir, adapter, {}, false};
}

int ORVIFwTcBufRuleInit(TcRule** rule) {
  if (Fails("ORVIFwTcBufRuleInit")) return -1;
  *rule = static_cast<TcRule*>(calloc(1, sizeof(TcRule)));
  ++gState.held;
  return 0;
}

int ORVIFwTcRuleWrite(TcRuleFile* file, const TcRule* rule) {
  if (Fails("ORVIFwTcRuleWrite")) {
    // Marking the file makes its close store nothing, even when later writes succeed.
    file->failed = true;
    return -1;
  }
  file->rules.push_back(fake::Rule{rule->id, rule->ports, rule->protocol, rule->minrate,
                                   rule->maxrate, rule->source, rule->enabled, rule->ipDirection});
  return 0;
}

int ORVIFwTcRuleClose(const char*, TcRuleFile* file, const char*) {
  // The close replaces the adapter's whole rule file only when it succeeds; it deletes the file
  // and lowers held in every case, so a file can be closed only once.
  const bool ok = !Fails("ORVIFwTcRuleClose") && !file->failed && fake::Has(file->dir.c_str());
  if (ok) gState.dirs[file->dir][file->adapter] = file->rules;
  delete file;
  --gState.held;
  return ok ? 0 : -1;
}

TcDirLock* ORVIFwTcDirLock(int) {
  if (Fails("ORVIFwTcDirLock")) return nullptr;
  ++gState.held;
  // Every lock is the same token; only held tracks how many are out.
  static int token;
  return reinterpret_cast<TcDirLock*>(&token);
}

void ORVIFwTcDirUnlock(TcDirLock* lock) {
  if (lock != nullptr) --gState.held;
}

int ORVIFwTcDirRecover(const char* live, const char* staging, int mode) {
  if (Fails("ORVIFwTcDirRecover")) return fake::Failure("ORVIFwTcDirRecover");
  const bool pending = gState.pendingCommits.count(staging) == 1;
  // LOOK mode changes nothing: pending when a commit was left pending or only staging exists,
  // ready when live exists, fresh otherwise.
  if (mode == ORVI_TC_RECOVER_LOOK) {
    if (pending || (!fake::Has(live) && fake::Has(staging))) return ORVI_TC_DIR_PENDING;
    return fake::Has(live) ? ORVI_TC_DIR_READY : ORVI_TC_DIR_FRESH;
  }
  // Other modes finish a pending commit by copying staging over live.
  if (pending || (!fake::Has(live) && fake::Has(staging))) {
    gState.dirs[live] = gState.dirs[staging];
  } else if (!fake::Has(live)) {
    // With neither directory present, only a save creates an empty live directory.
    if (mode != ORVI_TC_RECOVER_SAVE) return ORVI_TC_DIR_FRESH;
    gState.dirs[live] = fake::Dir();
  }
  gState.pendingCommits.erase(staging);
  gState.dirs.erase(staging);
  return ORVI_TC_DIR_READY;
}

int ORVIFwTcDirCopy(const char* src, const char* dst) {
  if (Fails("ORVIFwTcDirCopy") || !fake::Has(src)) return fake::Failure("ORVIFwTcDirCopy");
  gState.dirs[dst] = gState.dirs[src];
  return 0;
}

// With commitLeftPending, a failed commit returns -2 and marks staging pending, which blocks
// emptying it until a recovery finishes the move; otherwise it returns -1.
int ORVIFwTcDirCommit(const char* staging, const char* live) {
  if (Fails("ORVIFwTcDirCommit") || !fake::Has(staging)) {
    fake::Failure("ORVIFwTcDirCommit");
    if (gState.commitLeftPending) gState.pendingCommits.insert(staging);
    return gState.commitLeftPending ? -2 : -1;
  }
  gState.dirs[live] = gState.dirs[staging];
  gState.dirs.erase(staging);
  return 0;
}

int ORVIFwTcDirEmpty(const char* dir) {
  if (Fails("ORVIFwTcDirEmpty") || gState.pendingCommits.count(dir) == 1)
    return fake::Failure("ORVIFwTcDirEmpty");
  // An emptied directory is erased, so Has reports it missing afterwards; emptying a missing
  // directory succeeds.
  gState.dirs.erase(dir);
  return 0;
}

int ORVIFwTcRuleReload(const char*) {
  // The call is counted but a scripted failure does not change the result, which comes from
  // reloadResults.
  Fails("ORVIFwTcRuleReload");
  // Each reload records every directory as it was then, so tests can see what was in place when
  // rules were reloaded.
  gState.reloadSnapshots.push_back(gState.dirs);
  if (gState.reloadResults.empty()) return 0;
  const int r = gState.reloadResults.front();
  gState.reloadResults.pop_front();
  if (r < 0) OLIBCErrSetEx(0x0301, "ORVIFwTcRuleReload", 1);
  return r;
}

}  // extern "C"

namespace SDK {
namespace Network {
bool EnumInterfacesStatus(Json::Value& interfaces) {
  if (Fails("EnumInterfacesStatus")) return false;
  // Each interface becomes an object holding only its id; a scripted failure leaves the array
  // untouched.
  for (const auto& name : gState.interfaces)
    interfaces.append(Json::Value(Json::objectValue))["id"] = name;
  return true;
}
}  // namespace Network
}  // namespace SDK
