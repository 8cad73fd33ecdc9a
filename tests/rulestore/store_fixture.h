// Shared by the rule store tests: a temporary appliance root, and rules as
// plain values written and read through the store's C interface.
#ifndef TC_TEST_STORE_FIXTURE_H
#define TC_TEST_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "olibc.h"
#include "orvi_fw_tc.h"
#include "tmp_root.h"

namespace storetest {

// One rule as a value; a source longer than the record's field is cut.
struct Rule {
  int id = 1, enabled = 1;
  std::string source = "all";
  std::optional<std::string> ports = std::string("ALL");
  int protocol = ORVI_FW_PROTO_ALL, minrate = 10, maxrate = 0, ipDirection = 1;
  auto Tie() const {
    return std::tie(id, enabled, source, ports, protocol, minrate, maxrate, ipDirection);
  }
  bool operator==(const Rule& o) const { return Tie() == o.Tie(); }
};
inline std::ostream& operator<<(std::ostream& os, const Rule& r) {
  return os << ::testing::PrintToString(r.Tie());
}

// ORVI_ROOT points at a fresh root with an empty etc/tc, ORVI_TC_APPLY=plan;
// the store's log lines also go to standard error.
class StoreRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.reset(new TmpRoot);
    setenv("ORVI_TC_APPLY", "plan", 1);
    tmp_->MkDir("etc/tc");
    openlog("rulestore_test", LOG_PERROR, LOG_USER);
  }
  void TearDown() override {
    closelog();
    unsetenv("ORVI_TC_APPLY");
    tmp_.reset();
  }
  void Reset() {
    TearDown();
    SetUp();
  }
  std::string Path(const std::string& rel) const { return tmp_->Dir() + rel; }
  void Put(const std::string& rel, const std::string& bytes) const { tmp_->Write(rel, bytes); }
  std::string Get(const std::string& rel) const {
    std::ostringstream text;
    text << std::ifstream(Path(rel), std::ios::binary).rdbuf();
    return text.str();
  }
  // Names in a directory under the root, sorted.
  std::vector<std::string> List(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path(rel), ec))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Open, one write per rule through one reused record, close.
  int Save(const char* dir, const char* adapter, const std::vector<Rule>& rules) const {
    TcRuleFile* file = ORVIFwTcRuleOpen(dir, adapter);
    TcRule* rec = nullptr;
    if (file == nullptr || ORVIFwTcBufRuleInit(&rec) < 0) return -100;
    for (const Rule& r : rules) {
      rec->id = r.id;
      rec->enabled = r.enabled;
      std::memset(rec->source, 0, sizeof(rec->source));
      std::memcpy(rec->source, r.source.data(), std::min(r.source.size(), sizeof(rec->source)));
      std::free(rec->ports);
      rec->ports = r.ports ? strdup(r.ports->c_str()) : nullptr;
      std::memcpy(&rec->protocol, &r.protocol, sizeof(int32_t));
      rec->minrate = r.minrate;
      rec->maxrate = r.maxrate;
      rec->ipDirection = r.ipDirection;
      ORVIFwTcRuleWrite(file, rec);
    }
    ORVIFwTcBufRulesFree(rec);
    return ORVIFwTcRuleClose(dir, file, adapter);
  }
  // Read; the result of ORVIFwTcRuleGetByAdapter goes to *result.
  std::vector<Rule> Load(const char* dir, const char* adapter, int* result) const {
    TcRuleList* list = nullptr;
    *result = ORVIFwTcRuleGetByAdapter(dir, adapter, &list);
    std::vector<Rule> rules;
    for (const TcRule* r = list ? list->rules : nullptr; r != nullptr; r = r->next) {
      Rule& v = rules.emplace_back(
          Rule{r->id, r->enabled, std::string(r->source, strnlen(r->source, sizeof(r->source))),
               r->ports ? std::optional<std::string>(r->ports) : std::nullopt, 0, r->minrate,
               r->maxrate, r->ipDirection});
      std::memcpy(&v.protocol, &r->protocol, sizeof(int32_t));
    }
    EXPECT_EQ(list ? list->count : 0, static_cast<int>(rules.size()));
    ORVIFwTcRulesFreeByAdapter(list);
    return rules;
  }

  std::unique_ptr<TmpRoot> tmp_;
};

}  // namespace storetest

#endif
