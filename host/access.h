// Who may use `tcapi serve`: the bearer token every API request carries.
#ifndef TCAPI_ACCESS_H
#define TCAPI_ACCESS_H

#include <string>

namespace tcapi {

// A new token: 64 hex digits from the kernel's random source; false with a
// reason when it gives none.
bool RandomToken(std::string* token, std::string* error);

// The token in `path`: one line of 16 to 256 visible characters in a regular
// file that no one but its owner can read or write. When `path` does not
// exist it is created (mode 0600) with a new random token. false with a
// one-line reason otherwise.
bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error);

// Whether `path` is a regular file that no one but its owner may read or
// change, as a file holding a secret must be; false with a one-line reason
// that names it as `what` ("TLS key") otherwise.
bool CheckSecretFile(const std::string& what, const std::string& path, std::string* error);

// a == b, in a time that does not depend on where they first differ.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace tcapi

#endif
