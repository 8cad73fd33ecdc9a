// The save operations: under the exclusive hold on the rule directories,
// finish or undo any save that was interrupted, stage a copy of the live
// rules, rewrite the affected adapters' rule files in it, have the rule store
// apply it, and only then commit it.
#include <string>

#include "ORVI.Core.Network.TrafficControl.h"
#include "conflock.h"
#include "olibc.h"
#include "orvi_fw_tc.h"
#include "preconditions.h"
#include "tclog.h"

namespace {

const int kAdapterListSize = 32;

// One save's progress from the staging copy to its answer. The hold is
// released last, after the answer.
struct SaveRun {
  conflock::DirHold hold;
  bool staged = false;     // the staging directory is this save's own
  bool applied = false;    // the rule store applied the staging directory
  bool succeeded = false;  // the staging rules are the live ones now
  bool mixed = false;      // the live directory holds part of the staging rules
};

// Takes the exclusive hold, recovers (a fresh appliance gets its empty live
// directory; a leftover staging directory is emptied) and stages the copy of
// the live rules.
bool Stage(TCHandler& h, SaveRun& run) {
  if (!run.hold.Acquire(true)) return false;
  if (ORVIFwTcDirRecover(kLiveDir, kStagingDir, ORVI_TC_RECOVER_SAVE) < 0) {
    TC_LOG_ERR("Failed to recover %s", kLiveDir);
    return false;
  }
  run.staged = true;
  return h.ConfCopy(kLiveDir, kStagingDir);
}

// A commit that failed after the live files began to change is completed
// at once, under the hold: the kernel already runs the staged rules, so the
// save has succeeded when it completes. When it cannot, the live directory
// is neither old nor new; it is not re-applied, and the next recovery
// completes the commit.
void CompleteCommit(SaveRun& run) {
  if (ORVIFwTcDirRecover(kLiveDir, kStagingDir, ORVI_TC_RECOVER_ALL) >= 0) {
    run.succeeded = true;
    return;
  }
  run.mixed = true;
  TC_LOG_ERR("%s is part old, part new: not re-applied; its commit is left to the next recovery",
             kLiveDir);
}

void ApplyAndMove(TCHandler& h, SaveRun& run) {
  int r = ORVIFwTcRuleReload(kStagingDir);
  if (r >= 0) {
    run.applied = true;
    int stored = 0;
    if (h.ConfMove(kStagingDir, kLiveDir, &stored)) {
      run.succeeded = true;
    } else if (stored == -2) {
      CompleteCommit(run);
    }
    if (!run.succeeded) h._errCode = TC_ERR_FAILED;
  } else if (r == -2) {
    TC_LOG_ERR("ceil exceed system upper bound!");
    h._errCode = TC_ERR_CEIL_BOUND;
  } else if (r == -3) {
    TC_LOG_ERR("max ceil too large");
    h._errCode = TC_ERR_CEIL_MAX;
  } else {
    TC_LOG_ERR("operation fail");
    h._errCode = TC_ERR_FAILED;
  }
}

// Empties this save's staging directory and answers. A staging directory
// whose commit was left to recovery refuses to be emptied, and is kept.
void Finish(TCHandler& h, SaveRun& run) {
  if (run.staged) h.ConfRemove(kStagingDir);
  if (run.succeeded) {
    h._pResponse->SetSuccess(Json::Value());
    return;
  }
  // The staging rules are running but are not the live ones: bring the
  // running rules back in line with the live directory.
  if (run.applied && !run.mixed && ORVIFwTcRuleReload(kLiveDir) != 0) h._errCode = TC_ERR_REAPPLY;
  h._pResponse->SetError(h._errCode, Json::Value());
}

}  // namespace

void TCHandler::RulesSave() {
  if (InterfaceCheck() < 0) return;
  if (RulesCheck() < 0) return;
  Json::Value rules = _pRequest->GetParam("rules", Json::Value());
  if (RuleValidator(rules) < 0) return;

  SaveRun run;
  if (!Stage(*this, run)) {
    _errCode = TC_ERR_FAILED;
  } else if (!Dump2Conf(kStagingDir, _adapter, rules)) {
    _errCode = TC_ERR_FAILED;
  } else {
    ApplyAndMove(*this, run);
  }
  Finish(*this, run);
}

void TCHandler::RouterRulesSave() {
  SaveRun run;
  SzListHolder adapters;
  // Every failure below ends in Finish, which answers again after a check
  // that answered itself; the code is the same, so the answer stands.
  if (IsRouterMode() && RouterAdaptersSelect(*this, kAdapterListSize, adapters) &&
      RulesCheck() >= 0) {
    Json::Value rules = _pRequest->GetParam("rules", Json::Value());
    if (RuleValidator(rules) >= 0) {
      if (!Stage(*this, run)) {
        _errCode = TC_ERR_FAILED;
      } else {
        bool dumped = true;
        SzList* list = adapters.Get();
        for (int i = 0; dumped && i < list->count; ++i) {
          const char* name = OLIBCSzListGet(list, i);
          dumped = Dump2Conf(kStagingDir, name != nullptr ? name : "", rules);
        }
        if (dumped) {
          ApplyAndMove(*this, run);
        } else {
          _errCode = TC_ERR_FAILED;
        }
      }
    }
  }
  adapters.Release();
  Finish(*this, run);
}
