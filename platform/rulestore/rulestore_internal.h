// Rule store internals shared by its sources.
#ifndef ORVI_RULESTORE_INTERNAL_H
#define ORVI_RULESTORE_INTERNAL_H

#include <string>

namespace rulestore {

// The directory resolved under the appliance root, normalised so that equal
// directories give equal paths; ".." is refused. false with an error recorded.
bool ResolveDir(const char* dir, std::string* out);

// The kernel's rule for interface names (dev_valid_name): 1 to 15 bytes, not
// "." or "..", no "/", ":" or white space. It also keeps names inside the
// directory they are joined to.
bool ValidAdapter(const char* name);

// "<adapter>.rules" with a valid adapter name: the only names of a rule
// directory that are read, copied or committed. No temporary file of the
// store is ever named so.
bool IsRuleFileName(const std::string& name);

// For a catch (...) at the C interface, which no exception may cross:
// records out of memory or an I/O error; returns -1.
int Unexpected();

}  // namespace rulestore

#endif
