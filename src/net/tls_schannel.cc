// With Schannel, a transfer trusts the system's certificate store unless it is
// given certificates of its own, which then replace that store. To add a bundle
// to the store, the store's roots are exported and handed over with the bundle.
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/tls_trust.h"
#include "platform/certificates.h"
#include "platform/fs.h"

namespace orvane::net {

std::vector<std::filesystem::path> TransportSettings::SystemCaBundles() { return {}; }

namespace internal {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";

}  // namespace

Result<> PrepareTlsLibrary() { return {}; }

struct TlsTrust::State {
  std::string pem;  // empty: the system's store as it is
};

TlsTrust::TlsTrust(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsTrust::TlsTrust(TlsTrust&&) noexcept = default;
TlsTrust& TlsTrust::operator=(TlsTrust&&) noexcept = default;
TlsTrust::~TlsTrust() = default;

Result<TlsTrust> TlsTrust::Load(const std::optional<std::filesystem::path>& extra_bundle,
                                const std::vector<std::filesystem::path>&) {
  auto state = std::make_unique<State>();
  if (extra_bundle) {
    auto text = platform::ReadFile(*extra_bundle);
    if (!text) {
      return Fail(Errorf("failed to read CA bundle {}: {}", extra_bundle->string(),
                         text.error().Message()));
    }
    if (text->find(kBegin) == std::string::npos) {
      return Fail(Errorf("CA bundle {} holds no certificate", extra_bundle->string()));
    }
    auto roots = platform::SystemRootCertificatesPem();
    if (!roots) return Fail(roots.error());
    state->pem = std::move(*roots);
    state->pem += '\n';
    state->pem += *text;
  }
  return TlsTrust(std::move(state));
}

CURLcode TlsTrust::Apply(CURL* easy) const {
  if (state_->pem.empty()) return CURLE_OK;
  curl_blob blob{.data = state_->pem.data(), .len = state_->pem.size(), .flags = CURL_BLOB_NOCOPY};
  return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace internal
}  // namespace orvane::net
