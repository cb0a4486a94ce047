#include "client/internal/daemon/tlsident.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/log.h"
#include "client/internal/daemon/deps.h"

namespace qmesh::daemon {
namespace {

struct Cert {
  explicit Cert(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ~Cert() { X509_free(x); }
  std::string Serial() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
  }
  X509* x;
};

TEST(TLSIdentity, GeneratedCertificateIsALocalhostServerLeaf) {
  auto id = GenerateCert();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(id->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  Cert c(id->cert_pem);
  ASSERT_NE(c.x, nullptr);
  EXPECT_EQ(X509_check_ca(c.x), 0) << "must not be able to sign other certificates";
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c.x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints present";
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(c.x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(c.x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_host(c.x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(c.x, "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(c.x, "example.com", 0, 0, nullptr), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Quillmesh");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c.x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.x), X509_get_issuer_name(c.x)), 0);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.x), X509_get0_notAfter(c.x));
  EXPECT_EQ(days, 3650);
  auto again = GenerateCert();
  ASSERT_TRUE(again);
  EXPECT_NE(Cert(again->cert_pem).Serial(), c.Serial()) << "a fresh serial on every generation";
}

class CertDirFixture : public ::testing::Test {
 protected:
  CertDirFixture()
      : dir_(fmt::format("/tmp/qmd-cert-{}/Quillmesh", ::getpid())), data_(deps().dataDir, [this] { return dir_; }) {}
  // The hooks the fixture's identity is made with.
  Deps& deps() { return deps_; }
  ~CertDirFixture() override { std::filesystem::remove_all(base::DirName(dir_)); }
  std::string Read(const char* name) { return base::ReadFile(dir_ + "/" + name).value_or(""); }
  mode_t Mode(const char* name) {
    struct stat st{};
    ::stat((dir_ + "/" + name).c_str(), &st);
    return st.st_mode & 07777;
  }
  Deps deps_ = DefaultDeps();
  std::string dir_;
  base::ScopedOverride<decltype(Deps::dataDir)> data_;
};

TEST_F(CertDirFixture, GeneratesOnceThenReuses) {
  base::CapturedLog log;
  auto first = LoadOrGenerateCert(deps());
  ASSERT_TRUE(first);
  EXPECT_TRUE(log.Contains("Generating new TLS certificate (valid for 10 years)"));
  EXPECT_EQ(Mode("key.pem"), 0600u);
  EXPECT_EQ(Mode("cert.pem"), 0644u);
  // Users may still read and traverse the folder, so they can read cert.pem.
  EXPECT_EQ(Mode("") & 0755, 0755u);
  EXPECT_EQ(Read("cert.pem"), first->cert_pem);
  auto second = LoadOrGenerateCert(deps());
  ASSERT_TRUE(second);
  EXPECT_TRUE(log.Contains("Using existing TLS certificate"));
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
}

TEST_F(CertDirFixture, ReplacesExpiredMismatchedOrBrokenPairs) {
  ASSERT_TRUE(base::MkdirAll(dir_, 0750));
  auto expired = GenerateCert(std::chrono::hours(-1));
  auto other = GenerateCert();
  ASSERT_TRUE(expired && other);
  struct Case {
    std::string cert, key;
  };
  for (const auto& c : std::vector<Case>{{expired->cert_pem, expired->key_pem},
                                         {other->cert_pem, expired->key_pem},
                                         {"garbage", other->key_pem},
                                         {other->cert_pem, ""}}) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/cert.pem", c.cert, 0644));
    ASSERT_TRUE(base::WriteFile(dir_ + "/key.pem", c.key, 0600));
    auto got = LoadOrGenerateCert(deps());
    ASSERT_TRUE(got);
    EXPECT_NE(got->cert_pem, c.cert);
    EXPECT_EQ(Read("cert.pem"), got->cert_pem);
    EXPECT_EQ(Read("key.pem"), got->key_pem);
  }
}

TEST_F(CertDirFixture, KeyWriteFailureIsLoggedAndTheIdentityServed) {
  base::ScopedOverride w(deps().writeKeyFileSecure,
                         [](const std::string&, const std::string&) -> Status { return Fail("CreateFile key.pem: denied"); });
  base::CapturedLog log;
  EXPECT_TRUE(LoadOrGenerateCert(deps()));
  EXPECT_TRUE(log.Contains("write key.pem: CreateFile key.pem: denied"));
}

TEST_F(CertDirFixture, ForceInstallCertRecordsTrustThroughCertutil) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the machine's root store needs root";
  const std::string state = base::DirName(dir_) + "/state";
  base::ScopedEnv env("QMESH_PLATFORM_STATE_DIR", state);
  ASSERT_TRUE(LoadOrGenerateCert(deps()));
  ::testing::internal::CaptureStdout();
  ForceInstallCert(deps(), dir_ + "/cert.pem");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Certificate installed successfully.\n"), std::string::npos) << out;
  EXPECT_EQ(Read(".trusted"), "trusted");
  EXPECT_EQ(Mode(".trusted"), 0644u);
  size_t stored = 0;
  for (const auto& e : std::filesystem::directory_iterator(state + "/certstore/Root")) stored += e.path().extension() == ".pem";
  EXPECT_EQ(stored, 1u);

  ASSERT_TRUE(base::RemoveIfExists(dir_ + "/.trusted"));
  ::testing::internal::CaptureStdout();
  ForceInstallCert(dir_ + "/missing.pem");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Certificate install failed: exit status 1\n"), std::string::npos) << out;
  EXPECT_FALSE(base::FileExists(dir_ + "/.trusted"));
}

}  // namespace
}  // namespace qmesh::daemon
