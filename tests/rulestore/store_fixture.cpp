/*
 * Gives the rule store tests a temporary root and a way to pass plain Rule values through the
 * store's C interface. SetUp creates the root, sets ORVI_TC_APPLY to "plan", makes etc/tc and
 * opens the log, and TearDown undoes these in reverse order. Save opens an adapter's rule file,
 * fills one reused record per rule, writes it and closes the file. Load reads an adapter's list
 * back into Rule values and checks the list's count. Put, Get and List work on raw files under the
 * root by relative path.
 */
#include "store_fixture.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace storetest {

// Every field takes part, including whether ports is set, so an unset ports never equals an empty
// string.
bool Rule::operator==(const Rule& o) const {
  return id == o.id && enabled == o.enabled && source == o.source && ports == o.ports &&
         protocol == o.protocol && minrate == o.minrate && maxrate == o.maxrate &&
         ipDirection == o.ipDirection;
}

// Unset ports print as NULL and set ones in quotes, so a failure message tells a missing ports
// from an empty one.
std::ostream& operator<<(std::ostream& os, const Rule& r) {
  return os << "{id " << r.id << " en " << r.enabled << " src '" << r.source << "' ports "
            << (r.ports ? "'" + *r.ports + "'" : "NULL") << " proto " << r.protocol << " min "
            << r.minrate << " max " << r.maxrate << " dir " << r.ipDirection << "}";
}

// Fields other than the two rates keep the defaults from Rule's declaration.
Rule Enabled(int minrate, int maxrate) {
  Rule r;
  r.minrate = minrate;
  r.maxrate = maxrate;
  return r;
}

// Built on Enabled, so the two differ only in enabled being 0.
Rule Disabled(int minrate, int maxrate) {
  Rule r = Enabled(minrate, maxrate);
  r.enabled = 0;
  return r;
}

void StoreRoot::SetUp() {
  tmp_.reset(new TmpRoot);
  root_ = tmp_->Dir();
  // The third argument overwrites any value already set.
  setenv("ORVI_TC_APPLY", "plan", 1);
  tmp_->MkDir("etc/tc");
  // Log lines also go to standard error, where a test can capture them.
  openlog("rulestore_test", LOG_PERROR, LOG_USER);
}

void StoreRoot::TearDown() {
  closelog();
  unsetenv("ORVI_TC_APPLY");
  tmp_.reset();
}

void StoreRoot::Put(const std::string& rel, const std::string& bytes) const {
  tmp_->Write(rel, bytes);
}

std::string StoreRoot::Get(const std::string& rel) const {
  // A missing file gives an empty string, not an error.
  std::ifstream in(Path(rel), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> StoreRoot::List(const std::string& rel) const {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing directory give an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(Path(rel), ec)) {
    names.push_back(e.path().filename());
  }
  // Sorting keeps comparisons independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

int StoreRoot::Save(const char* dir, const char* adapter, const std::vector<Rule>& rules) const {
  TcRuleFile* file = ORVIFwTcRuleOpen(dir, adapter);
  // -100 and -101 tell a failed open from a failed record allocation.
  if (file == nullptr) return -100;
  TcRule* rec = nullptr;
  if (ORVIFwTcBufRuleInit(&rec) < 0) return -101;
  for (const Rule& r : rules) {
    rec->id = r.id;
    rec->enabled = r.enabled;
    // Zeroing first clears a longer source left by the previous rule; a source as long as the
    // field or longer is cut to the field's size with no terminator.
    std::memset(rec->source, 0, sizeof(rec->source));
    std::memcpy(rec->source, r.source.data(), std::min(r.source.size(), sizeof(rec->source)));
    if (r.ports) {
      // The previous rule's ports block is resized, with one extra byte for the terminator.
      rec->ports = static_cast<char*>(std::realloc(rec->ports, r.ports->size() + 1));
      std::memcpy(rec->ports, r.ports->c_str(), r.ports->size() + 1);
    } else {
      // Without this, a rule with no ports would keep the previous rule's text.
      std::free(rec->ports);
      rec->ports = nullptr;
    }
    // The raw 32 bits are copied, so the record's protocol field takes the value unconverted.
    std::memcpy(&rec->protocol, &r.protocol, sizeof(int32_t));
    rec->minrate = r.minrate;
    rec->maxrate = r.maxrate;
    rec->ipDirection = r.ipDirection;
    ORVIFwTcRuleWrite(file, rec);
  }
  ORVIFwTcBufRulesFree(rec);
  return ORVIFwTcRuleClose(dir, file, adapter);
}

std::vector<Rule> StoreRoot::Load(const char* dir, const char* adapter, int* result) const {
  TcRuleList* list = nullptr;
  *result = ORVIFwTcRuleGetByAdapter(dir, adapter, &list);
  std::vector<Rule> rules;
  // A null list reads as no rules.
  for (const TcRule* r = list ? list->rules : nullptr; r != nullptr; r = r->next) {
    Rule v;
    v.id = r->id;
    v.enabled = r->enabled;
    // strnlen stops at the field's size, so a source filling the whole field without a terminator
    // is still read safely.
    v.source.assign(r->source, strnlen(r->source, sizeof(r->source)));
    if (r->ports)
      v.ports = std::string(r->ports);
    else
      v.ports.reset();
    std::memcpy(&v.protocol, &r->protocol, sizeof(int32_t));
    v.minrate = r->minrate;
    v.maxrate = r->maxrate;
    v.ipDirection = r->ipDirection;
    rules.push_back(v);
  }
  if (list != nullptr) {
    // The count is checked against the nodes walked only when a list came back.
    EXPECT_EQ(list->count, static_cast<int>(rules.size()));
  }
  // The list is freed only after every field is copied into Rule values that own their strings.
  ORVIFwTcRulesFreeByAdapter(list);
  return rules;
}

}  // namespace storetest
