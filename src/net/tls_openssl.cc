/*
 * Builds, with OpenSSL, the set of certificates a transfer trusts and hands it to curl. Load
 * parses the extra bundle into memory once but records just the path of the system bundle, which
 * curl opens itself. Apply then sets both on an easy handle; the extra certificates go in through
 * a callback that runs while curl prepares a TLS connection. That callback reads the State behind
 * the TlsTrust, so the TlsTrust must outlive the transfers it was applied to.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "crypto/openssl_error.h"
#include "net/http_client.h"
#include "net/tls_trust.h"
#include "platform/fs.h"

namespace orvane::net {

std::vector<std::filesystem::path> TransportSettings::SystemCaBundles() {
  return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
          "/etc/ssl/cert.pem"};
}

namespace internal {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

Result<std::vector<Certificate>> LoadCertificates(const std::filesystem::path& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    return Fail(
        Errorf("failed to read CA bundle {}: {}", path.string(), crypto::OpenSslErrorText()));
  }
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) {
    return Fail(
        Errorf("failed to read CA bundle {}: {}", path.string(), crypto::OpenSslErrorText()));
  }
  std::vector<Certificate> certs;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // A PEM file may also hold keys or revocation lists; entries without a certificate are passed
    // over.
    if (info->x509 == nullptr) continue;
    // The stack drops its own reference when it is freed on return, so the vector needs one of its
    // own.
    X509_up_ref(info->x509);
    certs.emplace_back(info->x509);
  }
  if (certs.empty()) return Fail(Errorf("CA bundle {} holds no certificate", path.string()));
  return certs;
}

}  // namespace

Result<> PrepareTlsLibrary() {
  // OpenSSL heeds this option just on the call that first initialises it, so this must run before
  // other use of the library.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return Fail(Errorf("failed to initialise OpenSSL: {}", crypto::OpenSslErrorText()));
  }
  return {};
}

struct TlsTrust::State {
  std::string system_cas;  // empty: the TLS library's default
  std::vector<Certificate> extra_cas;

  static CURLcode AddCertificates(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const Certificate& c : static_cast<const State*>(user)->extra_cas) {
      X509_STORE_add_cert(store, c.get());  // a duplicate is not an error worth failing on
    }
    // Errors left in this thread's queue by a rejected certificate could make a later TLS call
    // look failed.
    ERR_clear_error();
    return CURLE_OK;
  }
};

TlsTrust::TlsTrust(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsTrust::TlsTrust(TlsTrust&&) noexcept = default;
TlsTrust& TlsTrust::operator=(TlsTrust&&) noexcept = default;
TlsTrust::~TlsTrust() = default;

Result<TlsTrust> TlsTrust::Load(const std::optional<std::filesystem::path>& extra_bundle,
                                const std::vector<std::filesystem::path>& system_bundles) {
  auto state = std::make_unique<State>();
  if (extra_bundle) {
    auto certs = LoadCertificates(*extra_bundle);
    if (!certs) return Fail(certs.error());
    state->extra_cas = std::move(*certs);
  }
  for (const auto& bundle : system_bundles) {
    // A path that is missing or not a regular file is passed over; if none fits, system_cas stays
    // empty and Apply leaves curl's default.
    if (auto info = platform::Stat(bundle); info && info->IsRegular()) {
      state->system_cas = bundle.string();
      break;
    }
  }
  return TlsTrust(std::move(state));
}

CURLcode TlsTrust::Apply(CURL* easy) const {
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, o, v);
  };
  if (!state_->system_cas.empty()) opt(CURLOPT_CAINFO, state_->system_cas.c_str());
  if (!state_->extra_cas.empty()) {
    opt(CURLOPT_SSL_CTX_FUNCTION, &State::AddCertificates);
    // curl keeps the raw pointer. State sits on the heap, so moving the TlsTrust leaves its
    // address valid.
    opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(state_.get()));
  }
  return set;
}

}  // namespace internal
}  // namespace orvane::net
