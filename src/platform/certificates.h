// The certificate authorities the system trusts, for TLS libraries that cannot be
// told to add a bundle to the system's own store.
#pragma once

#include <string>

#include "errors/error.h"

namespace orvane::platform {

// Windows: the current user's trusted roots (which include the machine's) as PEM
// text. Elsewhere the store is a file the TLS library reads itself: not offered.
[[nodiscard]] Result<std::string> SystemRootCertificatesPem();

}  // namespace orvane::platform
