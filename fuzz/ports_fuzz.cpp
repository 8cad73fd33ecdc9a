// Fuzz entry point for the module's port texts, on the real platform
// libraries: the stored ports field reader, and the normaliser and check of
// a user's port list. Beyond "no crash, no leak":
// - a field that reads back gives a known type and direction, and a port list
//   in every form but the bare "ALL";
// - a failed read leaves nothing but the type behind;
// - normalising is idempotent and its buffer is terminated inside its size;
// - a list that passes the check survives the ports field the save side
//   writes ("SELF:<list>:<direction>") unchanged.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "ORVI.Core.Network.TrafficControl.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

// A normalised list owned here; empty when normalising failed.
struct Normal {
  int rc = -1;
  std::string text;
};

Normal Normalize(TCHandler& h, const char* list) {
  char* buf = nullptr;
  int size = 0;
  Normal n;
  n.rc = h.PortsFormatNormalize(list, &buf, &size);
  if (n.rc == 0) {
    Require(buf != nullptr && size > 0 && memchr(buf, '\0', static_cast<size_t>(size)) != nullptr);
    n.text = buf;
  }
  free(buf);
  return n;
}

void CheckRead(TCHandler& h, const std::string& field) {
  Json::Value out;
  if (h.PortsParseGet(field.c_str(), out) != 0) {
    Require(out.isNull() || (out.isObject() && out.size() == 1 && out.isMember("port_type")));
    return;
  }
  const std::string type = out["port_type"].asString();
  const std::string dir = out["port_direction"].asString();
  Require(type == "ALL" || type == "SELF" || type == "SYS");
  Require(dir == "src" || dir == "dest");
  Require(out.isMember("port_num") == (field.size() != 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The module only ever sees C strings: the text ends at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  ORVI::APIRequest request;
  ORVI::APIResponse response;
  TCHandler h(&request, &response);

  CheckRead(h, text);

  const Normal once = Normalize(h, text.c_str());
  if (once.rc != 0) return 0;
  const Normal twice = Normalize(h, once.text.c_str());
  Require(twice.rc == 0 && twice.text == once.text);

  h.PortsSELFCheck(text.c_str());
  if (h.PortsSELFCheck(once.text.c_str()) == 0) {
    Json::Value out;
    Require(h.PortsParseGet(("SELF:" + once.text + ":dest").c_str(), out) == 0);
    Require(out["port_type"] == "SELF" && out["port_num"] == once.text &&
            out["port_direction"] == "dest");
  }
  return 0;
}
