// OpenSSL's errors as text, for the parts of the Linux build that use OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::crypto {

// The oldest error in OpenSSL's queue as text ("unknown error" when there is
// none); the queue is emptied.
[[nodiscard]] std::string OpenSslErrorText();

// `what`: OpenSslErrorText().
[[nodiscard]] Error OpenSslError(std::string_view what);

}  // namespace orvane::crypto
