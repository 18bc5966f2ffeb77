/*
 * Turns the current user's ROOT store into one string of PEM blocks, skipping a certificate that
 * cannot be encoded; an empty store gives an empty string.
 */
#include <windows.h>
// wincrypt.h needs the types windows.h defines.
#include <wincrypt.h>

#include "platform/certificates.h"
#include "platform/os_error.h"

namespace orvane::platform {

Result<std::string> SystemRootCertificatesPem() {
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return Fail(LastOsError("open", "the system certificate store"));
  std::string pem;
  PCCERT_CONTEXT cert = nullptr;
  // Passing the previous context back frees it, so `continue` leaks nothing.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
    DWORD size = 0;
    // This call yields the size with the terminating null; the second sets `size` without it, and
    // the resize drops the null.
    if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &size)) {
      continue;
    }
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, text.data(),
                                &size)) {
      continue;
    }
    text.resize(size);
    pem += text;
  }
  ::CertCloseStore(store, 0);
  return pem;
}

}  // namespace orvane::platform
