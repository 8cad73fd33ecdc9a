// Rule store internals shared by its sources.
#ifndef ORVI_RULESTORE_INTERNAL_H
#define ORVI_RULESTORE_INTERNAL_H

#include <string>

namespace rulestore {

// The directory resolved under the appliance root, normalised so that equal
// directories give equal paths; ".." is refused. false with an error recorded.
bool ResolveDir(const char* dir, std::string* out);

}  // namespace rulestore

#endif
