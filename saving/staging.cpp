// Rule files of one adapter, and whole configuration directories emptied,
// committed and copied through the rule store.
#include <string>

#include "ORVI.Core.Network.TrafficControl.h"
#include "olibc.h"
#include "orvi_fw_tc.h"
#include "tclog.h"

namespace {

// One adapter's open rule file and the record reused for each of its rules:
// on every way out the record is released, then the file completed.
class RuleFileWriter {
 public:
  RuleFileWriter(const std::string& dir, const std::string& adapter, TcRuleFile* file)
      : dir_(dir), adapter_(adapter), file_(file) {}
  ~RuleFileWriter() { Close(); }
  RuleFileWriter(const RuleFileWriter&) = delete;
  RuleFileWriter& operator=(const RuleFileWriter&) = delete;

  TcRuleFile* file() const { return file_; }
  TcRule** record() { return &record_; }
  // The store's result of completing the file (once).
  int Close() {
    if (file_ == nullptr) return -1;
    ORVIFwTcBufRulesFree(record_);
    record_ = nullptr;
    TcRuleFile* file = file_;
    file_ = nullptr;
    return ORVIFwTcRuleClose(dir_.c_str(), file, adapter_.c_str());
  }

 private:
  const std::string& dir_;
  const std::string& adapter_;
  TcRuleFile* file_;
  TcRule* record_ = nullptr;
};

}  // namespace

bool TCHandler::Dump2Conf(std::string dir, std::string adapter, Json::Value rules) {
  TcRuleFile* file = ORVIFwTcRuleOpen(dir.c_str(), adapter.c_str());
  if (file == nullptr) {
    TC_LOG("failed to open rule file of %s", adapter.c_str());
    ORVIFwTcBufRulesFree(nullptr);
    return false;
  }
  RuleFileWriter writer(dir, adapter, file);
  if (ORVIFwTcBufRuleInit(writer.record()) < 0) {
    TC_LOG_ERR("failed to init tc rule structure");
    return false;
  }
  // Ids are positions in the request: a rule that cannot be built leaves a
  // gap. A rule that cannot be written fails the dump: the file would lack it.
  const Json::ArrayIndex count = rules.isArray() ? rules.size() : 0;
  for (Json::ArrayIndex i = 0; i < count; ++i) {
    if (RuleCreate(static_cast<int>(i) + 1, rules[i], *writer.record()) &&
        ORVIFwTcRuleWrite(writer.file(), *writer.record()) < 0) {
      TC_LOG_ERR("failed to write rule file of %s", adapter.c_str());
      return false;
    }
  }
  if (writer.Close() < 0) {
    TC_LOG_ERR("failed to complete rule file of %s", adapter.c_str());
    return false;
  }
  return true;
}

// The directory is emptied, not removed: the live and staging directories
// may be mount points.
bool TCHandler::ConfRemove(char const* path) {
  if (path == nullptr) return false;
  int ret = ORVIFwTcDirEmpty(path);
  if (ret < 0) {
    TC_LOG("Failed to rm -rf %s. ret=%d", path, ret);
    return false;
  }
  return true;
}

// The destination is not removed first: the store moves the source's files
// into it under a journal, so the live directory is never missing or partial.
bool TCHandler::ConfMove(char const* src, char const* dst, int* stored) {
  if (stored != nullptr) *stored = -1;
  if (src == nullptr || dst == nullptr) return false;
  const int r = ORVIFwTcDirCommit(src, dst);
  if (stored != nullptr) *stored = r;
  if (r < 0) {
    TC_LOG("Failed to mv -f (%s) (%s)", src, dst);
    return false;
  }
  return true;
}

// The destination is not emptied here: the save's recovery just did, and the
// store refuses to copy into a directory that still holds rules, so the copy
// is never mixed with older files or nested in them.
bool TCHandler::ConfCopy(char const* src, char const* dst) {
  if (src == nullptr || dst == nullptr) return false;
  if (ORVIFwTcDirCopy(src, dst) < 0) {
    TC_LOG("Failed to cp -rf (%s) (%s)", src, dst);
    return false;
  }
  return true;
}
