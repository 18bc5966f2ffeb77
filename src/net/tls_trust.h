// Which certificate authorities a transfer trusts: the system's, plus the bundle
// the settings or ORVANE_CA_BUNDLE name. One backend per TLS library.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "errors/error.h"

namespace orvane::net::internal {

// Process-wide set-up of the TLS library, safe to repeat: with OpenSSL, no
// exit-time clean-up under threads that may still use it.
[[nodiscard]] Result<> PrepareTlsLibrary();

class TlsTrust {
 public:
  // Reads `extra_bundle` (PEM); fails when it cannot be read or holds no
  // certificate. `system_bundles`: the first that exists is the system's store.
  [[nodiscard]] static Result<TlsTrust> Load(
      const std::optional<std::filesystem::path>& extra_bundle,
      const std::vector<std::filesystem::path>& system_bundles);

  TlsTrust(TlsTrust&&) noexcept;
  TlsTrust& operator=(TlsTrust&&) noexcept;
  ~TlsTrust();

  // Sets the transfer's options; the first failure is returned.
  [[nodiscard]] CURLcode Apply(CURL* easy) const;

 private:
  struct State;
  explicit TlsTrust(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::net::internal
