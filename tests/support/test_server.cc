/*
 * Runs an HTTP or HTTPS server on loopback inside the test process, with canned, redirecting or
 * deliberately slow answers, and records what clients send. Both constructors prepare `server_`
 * and end in Start(), whose single handler logs a request and then runs the route registered for
 * its path. `mu_` guards the routes, the records and the `released_` flag, on which the slow
 * answers wait until the destructor sets it. The HTTPS constructor loads files that MakeTestPki()
 * must have written before. Separate helpers change environment variables for the length of a
 * scope.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvane::testing {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

// Returns void because ASSERT_NE needs that; on failure it leaves only this function, and the
// caller carries on with a certificate that lacks the extension.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is read from the issuer, so the
  // context needs both certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << "extension " << value;
  // X509_add_ext stores a copy, so `ext` is still owned here and freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` yields a self-signed CA certificate, otherwise a server certificate. A null
// `issuer_key` means signing with `key` itself.
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 stands for X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // Has to precede the subject key identifier, which is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the CA must already carry one; "always" turns
    // its absence into an error.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect to an IP address match it against an IP entry here, not against the
    // common name.
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields set above. The return value is
  // the signature's size, 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
  return cert;
}

void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  if (cert != nullptr) {
    EXPECT_EQ(PEM_write_X509(f, cert), 1);
  }
  if (key != nullptr) {
    // The null cipher writes the key unencrypted, so it loads without a passphrase.
    EXPECT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  std::fclose(f);
}

}  // namespace

// `dir` must exist, since fopen creates no directories. The CA's private key is never written, so
// nothing more can be signed with it after the return.
TestPki MakeTestPki(const std::filesystem::path& dir) {
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  EXPECT_TRUE(ca_key && server_key);
  Cert ca = MakeCert(ca_key.get(), "orvane test CA", nullptr, nullptr, 1);
  Cert server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  WritePem(pki.ca_cert, ca.get(), nullptr);
  WritePem(pki.server_cert, server.get(), nullptr);
  WritePem(pki.server_key, nullptr, server_key.get());
  return pki;
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

TestServer::TestServer(const TestPki& pki) : tls_(true) {
  auto ssl = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  EXPECT_TRUE(ssl->is_valid());
  // Records what each client offers and settles on HTTP/1.1, the only protocol
  // this server speaks.
  SSL_CTX_set_alpn_select_cb(
      ssl->ssl_context(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) -> int {
        auto* self = static_cast<TestServer*>(arg);
        std::vector<std::string> offered;
        // The list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), `i` goes
        // 0, 3, 12 and two names are stored.
        for (unsigned i = 0; i < inlen;) {
          unsigned n = in[i];
          offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
          i += n + 1;
        }
        {
          std::lock_guard lock(self->mu_);
          self->alpn_.push_back(offered);
        }
        // Static because `out` may still point into it after the callback returns. The array has
        // 10 bytes with the terminating null, so 9 are passed on.
        static const unsigned char kHttp11[] = "\x08http/1.1";
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kHttp11,
                                  sizeof kHttp11 - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_OK;
        }
        // The handshake goes on without an agreed protocol instead of failing, for example when a
        // client offers only "h2".
        return SSL_TLSEXT_ERR_NOACK;
      },
      this);
  server_ = std::move(ssl);
  Start();
}

void TestServer::Start() {
  // Clients keep idle connections open and each one holds a worker here: room for
  // many, and idle ones let go soon.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(2);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock but called after it is released: the content providers
    // below take `mu_` themselves, and a long handler would otherwise block other requests.
    Handler h;
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so requests that end in a 404 are listed too.
      requests_.push_back({req.method, req.target, req.headers, req.remote_port, req.body});
      // Routed by the path as sent, so that tests tell "%2F" from "/".
      auto it = routes_.find(req.target.substr(0, req.target.find('?')));
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
      res.set_content("no such path", "text/plain");
    }
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the loop waiting forever.
  for (int i = 0; i < 10000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(server_->is_running());
}

// `released_` is set before stop() because a stalled response waits for it without a time limit
// and would keep join() from returning.
TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Replaces an earlier handler for the same path, even while the server runs. `path` is compared
// undecoded and without query: "/a%2Fb?x=1" looks for "/a%2Fb".
void TestServer::Route(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(h);
}

void TestServer::Answer(const std::string& path, Reply reply) {
  // `reply` is captured by value, as the handler outlives this call and may run many times.
  Route(path, [reply](const httplib::Request&, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  });
}

// With prefix "/r" and 2 hops, "/r2" leads to "/r1" and that to "/r0", which gives `last`. Zero
// hops register "/r0" alone.
void TestServer::RedirectChain(const std::string& prefix, int hops, Reply last) {
  Answer(prefix + "0", std::move(last));
  for (int n = 1; n <= hops; ++n) {
    Answer(prefix + std::to_string(n),
           Reply{.status = 302, .headers = {{"Location", prefix + std::to_string(n - 1)}}});
  }
}

void TestServer::Stall(const std::string& path, std::string first_part) {
  Route(path, [this, first_part](const httplib::Request&, httplib::Response& res) {
    // Promises 1024 bytes more than are sent: a 10-byte `first_part` is announced as 1034, so the
    // client keeps waiting for the rest.
    res.set_content_provider(first_part.size() + 1024, "application/json",
                             [this, first_part](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0)
                                 return sink.write(first_part.data(), first_part.size());
                               std::unique_lock lock(mu_);
                               released_cv_.wait(lock, [this] { return released_; });
                               // Gives up the response, so the body ends short of its announced
                               // length.
                               return false;
                             });
  });
}

void TestServer::Trickle(const std::string& path) {
  Route(path, [this](const httplib::Request&, httplib::Response& res) {
    // Sends a space about every 100 ms and never finishes the body, so a client's idle timeout
    // keeps being renewed while a limit on the total time still expires.
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mu_);
      if (released_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return released_; })) {
        return false;
      }
      // A write can block on a slow client, and holding `mu_` meanwhile would stall the other
      // requests.
      lock.unlock();
      return sink.write(" ", 1);
    });
  });
}

std::vector<SeenRequest> TestServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::vector<std::string>> TestServer::OfferedAlpn() {
  std::lock_guard lock(mu_);
  return alpn_;
}

// The environment belongs to the whole process, so no other thread should be reading or changing
// it during construction or destruction.
ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Copied at once because setenv may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset, which differs from an empty value.
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Keep the result in a named variable: the old values return as soon as it is destroyed.
ScopedEnv WithoutProxies() {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                           "NO_PROXY", "all_proxy", "ALL_PROXY", "REQUEST_METHOD"}) {
    vars[name] = std::nullopt;
  }
  return ScopedEnv(vars);
}

}  // namespace orvane::testing
