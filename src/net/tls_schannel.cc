// With Schannel, a transfer trusts the system's certificate store unless it is
// given certificates of its own, which then replace that store. To add a bundle
// to the store, the store's roots are exported and handed over with the bundle.
#include <windows.h>
// wincrypt.h needs the types windows.h defines.
#include <wincrypt.h>

#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/tls_trust.h"
#include "platform/fs.h"

namespace orvane::net {

std::vector<std::filesystem::path> TransportSettings::SystemCaBundles() { return {}; }

namespace internal {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";

// The current user's trusted roots (which include the machine's) as PEM.
Result<std::string> SystemRootsPem() {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) {
    return Fail(Errorf("failed to open the system certificate store: error {}", GetLastError()));
  }
  std::string pem;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &size)) {
      continue;
    }
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, text.data(),
                              &size)) {
      continue;
    }
    text.resize(size);
    pem += text;
  }
  CertCloseStore(store, 0);
  return pem;
}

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
    auto roots = SystemRootsPem();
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
