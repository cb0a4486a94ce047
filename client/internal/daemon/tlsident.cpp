#include "client/internal/daemon/tlsident.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "base/file.h"
#include "base/log.h"
#include "client/internal/daemon/deps.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Whether the stored pair is usable: both parse, they match, and the first
// certificate has not expired.
bool Usable(const std::string& cert_pem, const std::string& key_pem) {
  auto cb = MemBio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  auto kb = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  if (X509_check_private_key(cert.get(), key.get()) != 1) return false;
  return X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::string CertDir(const Deps& d) { return d.dataDir(); }

std::string CertDir() { return CertDir(DefaultDeps()); }

Result<http::TLSIdentity> GenerateCert(std::chrono::hours validity) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("generate ECDSA P-256 key failed");
  X509Ptr cert(X509_new());
  if (!cert) return Fail("create certificate: out of memory");

  // A random 127-bit serial: a regenerated certificate never repeats the
  // issuer and serial of an earlier one that a store may still hold.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return Fail("create certificate: serial number");

  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  bool ok = X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds) && X509_set_pubkey(cert.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Quillmesh"), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  // The certificate is trusted machine-wide, so it must not be able to vouch
  // for any other: a leaf for server authentication only.
  ok = ok && AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  ok = ok && AddExt(cert.get(), NID_key_usage, "critical,digitalSignature");
  ok = ok && AddExt(cert.get(), NID_ext_key_usage, "serverAuth");
  ok = ok && AddExt(cert.get(), NID_subject_key_identifier, "hash");
  ok = ok && AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!ok) return Fail("create certificate: setting fields failed");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail("create certificate: signing failed");

  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("create certificate: PEM encoding failed");
  return http::TLSIdentity{BioText(cb.get()), BioText(kb.get())};
}

Result<http::TLSIdentity> LoadOrGenerateCert() { return LoadOrGenerateCert(DefaultDeps()); }

Result<http::TLSIdentity> LoadOrGenerateCert(const Deps& d) {
  const std::string dir = d.dataDir();
  const std::string cert_path = base::JoinPath(dir, "cert.pem");
  const std::string key_path = base::JoinPath(dir, "key.pem");
  auto cert = base::ReadFile(cert_path);
  auto key = base::ReadFile(key_path);
  if (cert && key && Usable(*cert, *key)) {
    base::Logf("Using existing TLS certificate");
    return http::TLSIdentity{std::move(*cert), std::move(*key)};
  }
  base::Logf("Generating new TLS certificate (valid for 10 years)");
  QM_TRY(auto fresh, GenerateCert());
  // The folder keeps the mode its access list gives it (users read and
  // traverse it, so the command line can read cert.pem); only key.pem is
  // owner-only.
  (void)base::MkdirAll(dir, 0755);  // the certificate is served even unstored
  (void)base::WriteFile(cert_path, fresh.cert_pem, 0644);  // the certificate is served even unstored
  if (auto st = d.writeKeyFileSecure(key_path, fresh.key_pem); !st) base::Logf("write key.pem: {}", st.error());
  return fresh;
}

void ForceInstallCert(const std::string& cert_path) { ForceInstallCert(DefaultDeps(), cert_path); }

void ForceInstallCert(const Deps& d, const std::string& cert_path) {
  auto out = platform::exec::CombinedOutput("certutil", {"-addstore", "Root", cert_path});
  std::fwrite(out.output.data(), 1, out.output.size(), stdout);
  if (!out.ok()) {
    std::fputs(fmt::format("Certificate install failed: {}\n", *out.error).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  // The store holds the certificate either way.
  (void)base::WriteFile(base::JoinPath(CertDir(d), ".trusted"), "trusted", 0644);
  std::fputs("Certificate installed successfully.\n", stdout);
  std::fflush(stdout);
}

}  // namespace qmesh::daemon
