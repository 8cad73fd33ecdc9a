// The load methods of both APIs: stored rule records of "/etc/tc" turned into
// rule objects.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>

#include "ORVI.Core.Network.TrafficControl.h"
#include "conflock.h"
#include "json_util.h"
#include "olibc.h"
#include "orvi_fw_tc.h"
#include "preconditions.h"
#include "tclog.h"

namespace {

const size_t kAdapterBufSize = 16;
const int kAdapterListSize = 512;

// One adapter's rule list from the store. The store's free accepts NULL and
// every read is paired with a free, so the destructor always calls it.
class RuleListHolder {
 public:
  RuleListHolder() = default;
  ~RuleListHolder() { ORVIFwTcRulesFreeByAdapter(list_); }
  RuleListHolder(const RuleListHolder&) = delete;
  RuleListHolder& operator=(const RuleListHolder&) = delete;

  TcRuleList** Out() { return &list_; }
  const TcRule* Head() const { return list_ != nullptr ? list_->rules : nullptr; }

 private:
  TcRuleList* list_ = nullptr;
};

// Member names as JsonCpp keys that point at the literal text: keys made
// from plain strings copy it into every member of every rule.
const Json::StaticString kEnabled("enabled");
const Json::StaticString kPortType("port_type");
const Json::StaticString kPortNum("port_num");
const Json::StaticString kPortDirection("port_direction");
const Json::StaticString kProtocol("protocol");
const Json::StaticString kMinRate("minrate");
const Json::StaticString kMaxRate("maxrate");
const Json::StaticString kSource("source");
const Json::StaticString kIpDirection("ip_direction");

// A rule object with every member a listed rule can have, all null. Each
// rule starts as a copy of it: copying a member is much cheaper for JsonCpp
// than inserting one, which searches the object, builds a temporary and
// copies it in. The members are then set in place, each once.
const Json::Value& RuleShape() {
  static const Json::Value shape = [] {
    Json::Value rule(Json::objectValue);
    for (const Json::StaticString& key : {kEnabled, kPortType, kPortNum, kPortDirection, kProtocol,
                                          kMinRate, kMaxRate, kSource, kIpDirection}) {
      rule[key] = Json::Value();
    }
    return rule;
  }();
  return shape;
}

// The protocol name as a JSON string; the names of the protocol table
// without a copy of their text.
Json::Value ProtocolValue(const std::string& name) {
  for (const TCHandler::ProtoWord* w = TCHandler::_wordProto; w->name != nullptr; ++w) {
    if (name == w->name) return Json::StaticString(w->name);
  }
  return name;
}

// One stored record into a rule object of RuleShape(). -1 when the stored
// ports text cannot be read (logged where it is found).
int RecordConvert(TCHandler& h, const TcRule& record, Json::Value& rule) {
  // Rendered straight into the rule rather than into a scratch object whose
  // members would be copied over: the rule ends up the same.
  if (h.PortsParseGet(record.ports, rule) < 0) return -1;
  // The list and the direction are listed together; the bare "ALL" form
  // renders a direction but no list, and is listed with neither.
  if (rule[kPortNum].isNull()) {
    rule.removeMember(kPortNum);
    rule.removeMember(kPortDirection);
  }
  // Read as a plain integer: a damaged or foreign store may hold a number
  // outside the enumeration, and loading that as the enum type is undefined.
  int32_t protocol = 0;
  static_assert(sizeof protocol == sizeof record.protocol, "protocol is a 32-bit field");
  memcpy(&protocol, &record.protocol, sizeof protocol);
  const std::string protocolName =
      h.ProtocolParse(static_cast<_tag_orvi_firewall_protocol_>(protocol));
  // The other members are set through one walk over the object rather than
  // a search each.
  const Json::Value::iterator last = rule.end();
  for (Json::Value::iterator it = rule.begin(); it != last; ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    if (tcjson::KeyIs(key, end, kEnabled)) {
      *it = record.enabled != 0;
    } else if (tcjson::KeyIs(key, end, kProtocol)) {
      *it = ProtocolValue(protocolName);
    } else if (tcjson::KeyIs(key, end, kMinRate)) {
      *it = Json::Value(static_cast<Json::UInt>(static_cast<uint32_t>(record.minrate)));
    } else if (tcjson::KeyIs(key, end, kMaxRate)) {
      *it = Json::Value(static_cast<Json::UInt>(static_cast<uint32_t>(record.maxrate)));
    } else if (tcjson::KeyIs(key, end, kSource)) {
      // Bounded: a record from a damaged store may lack its terminator.
      *it =
          Json::Value(record.source, record.source + strnlen(record.source, sizeof record.source));
    } else if (tcjson::KeyIs(key, end, kIpDirection)) {
      *it = Json::StaticString(record.ipDirection == 1 ? "src" : "dest");
    }
  }
  return 0;
}

// Reads one adapter's rules from the live directory and appends one rule
// object per record to rules, in chain order. Returns the store's count,
// which need not match the records (clients rely on it as "total"), or -1
// with the handler's error code set. The store's list is released before
// this returns, on every path.
int AdapterRulesRead(TCHandler& h, const char* adapter, Json::Value& rules) {
  RuleListHolder list;
  const int count = ORVIFwTcRuleGetByAdapter(kLiveDir, adapter, list.Out());
  if (count < 0) {
    TC_LOG_ERR("Failed to load Tc rules for adapter [%s]", adapter);
    h._errCode = TC_ERR_FAILED;
    return -1;
  }
  if (count == 0) return 0;
  for (const TcRule* record = list.Head(); record != nullptr; record = record->next) {
    // Built in place: a failure drops the whole array anyway.
    if (RecordConvert(h, *record, rules.append(RuleShape())) < 0) {
      h._errCode = TC_ERR_FAILED;
      return -1;
    }
  }
  return count;
}

// Success carries the gathered rules; a failure carries nothing of them.
void LoadAnswer(TCHandler& h, bool ok, Json::Value&& rules, int total) {
  if (!ok) {
    h._pResponse->SetError(h._errCode, Json::Value());
    return;
  }
  h._respData["rules"] = std::move(rules);
  h._respData["total"] = total;
  // Handed over, not copied: the handler ends with this answer.
  h._pResponse->SetSuccess(std::move(h._respData));
}

// Resolves "direction" into the adapters to read and gathers their rules.
// The name list is released before this returns.
bool RouterRulesGather(TCHandler& h, Json::Value& rules, int& total) {
  SzListHolder names;
  if (!RouterAdaptersSelect(h, kAdapterListSize, names)) return false;

  total = 0;
  {
    // Reads of the live directory.
    conflock::LiveReader reading;
    if (reading.state() == conflock::LiveReader::kFailed) {
      h._errCode = TC_ERR_FAILED;
      return false;
    }
    // A fresh appliance: no rules yet.
    if (reading.state() == conflock::LiveReader::kFresh) return true;
    for (int i = 0; i < names.Get()->count; ++i) {
      const char* item = OLIBCSzListGet(names.Get(), i);
      const std::string name = item != nullptr ? item : "";
      const int count = AdapterRulesRead(h, name.c_str(), rules);
      if (count < 0) return false;
      // The last adapter's count, not a sum; an adapter without rules ends
      // the walk with what was gathered so far. Clients rely on both.
      total = count;
      if (count == 0) break;
    }
  }
  return true;
}

}  // namespace

void TCHandler::RulesLoad() {
  if (InterfaceCheck() < 0) return;  // already answered

  char adapter[kAdapterBufSize] = {0};
  snprintf(adapter, sizeof adapter, "%s", _adapter.c_str());
  Json::Value rules(Json::arrayValue);
  int total = 0;
  {
    // Reads of the live directory; a fresh appliance has no rules yet.
    conflock::LiveReader reading;
    if (reading.state() == conflock::LiveReader::kFailed) {
      _errCode = TC_ERR_FAILED;
      total = -1;
    } else if (reading.state() == conflock::LiveReader::kReady) {
      total = AdapterRulesRead(*this, adapter, rules);
    }
  }
  LoadAnswer(*this, total >= 0, std::move(rules), total);
}

void TCHandler::RouterRulesLoad() {
  Json::Value rules(Json::arrayValue);
  int total = 0;
  // Not in router mode: "direction" is not even read, and the code stays the
  // initial one.
  const bool ok = IsRouterMode() && RouterRulesGather(*this, rules, total);
  LoadAnswer(*this, ok, std::move(rules), total);
}
