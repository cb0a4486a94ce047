// VNC authentication: a 16-byte challenge encrypted with single DES under the
// password's first 8 bytes, each bit-reversed. DES comes from OpenSSL's
// legacy provider, loaded into a private library context so nothing else in
// the process sees it; weak keys are accepted as any other.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>

#include "client/internal/vnc/msgwriter.h"
#include "client/internal/vnc/security.h"

namespace qmesh::vnc {

// Makes a random challenge, works out the answer a client must send back and checks it.
// SecurityVncAuth::Run ties the pieces together: random_ fills the challenge, vncEncryptChallenge
// turns pw_ and the challenge into the expected response, and constantTimeEqual16 compares that
// with what arrived. The cipher is set up on first use and shared by later exchanges.
Status SystemRandomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) return Fail("RAND_bytes failed");
  return Ok();
}

// Moves bit i to bit 7 - i: 'a' is 0x61, with bits 0, 5 and 6 set, which add 0x80, 0x04 and 0x02
// to give 0x86.
uint8_t bitReverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & (1u << i)) r |= uint8_t(0x80u >> i);
  }
  return r;
}

namespace {

struct DesCipher {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
  std::string err;
};

// The static is initialised once even when several connections arrive together. A failure is kept
// too, as a null cipher with err set, so a failed load is not tried again in this process.
const DesCipher& Des() {
  static DesCipher d = [] {
    DesCipher c;
    c.ctx = OSSL_LIB_CTX_new();
    if (c.ctx == nullptr) {
      c.err = "no library context";
      return c;
    }
    // An explicit load stops OpenSSL from loading the default provider by itself, so both are
    // named.
    if (OSSL_PROVIDER_load(c.ctx, "legacy") == nullptr || OSSL_PROVIDER_load(c.ctx, "default") == nullptr) {
      c.err = "legacy provider unavailable";
      return c;
    }
    c.cipher = EVP_CIPHER_fetch(c.ctx, "DES-ECB", nullptr);
    if (c.cipher == nullptr) c.err = "DES-ECB unavailable";
    return c;
  }();
  return d;
}

}  // namespace

Result<std::vector<uint8_t>> vncEncryptChallenge(const std::string& password, const std::vector<uint8_t>& challenge) {
  if (challenge.size() != 16) {
    Error inner = Errorf("vnc auth: challenge must be 16 bytes, got {}", challenge.size());
    return Fail(Wrapf(inner, "vnc auth encrypt: {}", inner.message()));
  }
  uint8_t key[8] = {0};
  // Bytes past the password's end stay zero: "abc" gives 86 46 C6 and then five zeros.
  for (size_t i = 0; i < 8 && i < password.size(); i++) key[i] = bitReverse(uint8_t(password[i]));
  const DesCipher& d = Des();
  if (d.cipher == nullptr) {
    Error cause(d.err);
    return Fail(Wrapf(cause, "vnc auth encrypt: {}", d.err));
  }
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(16);
  int n1 = 0;
  // Sixteen bytes are two whole DES blocks, so with padding off one update yields all the output
  // and no final call is needed.
  bool ok = c != nullptr && EVP_EncryptInit_ex2(c, d.cipher, key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, out.data(), &n1, challenge.data(), 16) == 1 &&
            n1 == 16;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    Error cause("DES key setup failed");
    return Fail(Wrapf(cause, "vnc auth encrypt: {}", cause.message()));
  }
  return out;
}

bool constantTimeEqual16(const uint8_t* a, const uint8_t* b, size_t alen, size_t blen) {
  if (alen != 16 || blen != 16) return false;
  uint8_t v = 0;
  // ORs the differences together without leaving early, so the time taken does not show where the
  // first mismatch is.
  for (size_t i = 0; i < 16; i++) v |= uint8_t(a[i] ^ b[i]);
  return v == 0;
}

namespace {
class SecurityVncAuth : public SecurityType {
 public:
  SecurityVncAuth(std::string pw, RandomBytes random) : pw_(std::move(pw)), random_(std::move(random)) {}
  ~SecurityVncAuth() override { OPENSSL_cleanse(pw_.data(), pw_.size()); }
  uint8_t Number() const override { return kSecVncAuth; }
  // A wrong answer is a false result; an error means the exchange itself could not be completed.
  Result<bool> Run(ConnIO& io, MsgWriter& out) override {
    std::vector<uint8_t> challenge(16);
    if (Status s = random_(challenge.data(), 16); !s) return Fail(Wrapf(s.error(), "generate challenge: {}", s.error()));
    if (Status s = out.WriteChallenge(challenge); !s) return Fail(s.error());
    uint8_t resp[16];
    if (Status s = io.ReadFull(resp, 16); !s) return Fail(Wrapf(s.error(), "read response: {}", s.error()));
    QM_TRY(std::vector<uint8_t> want, vncEncryptChallenge(pw_, challenge));
    return constantTimeEqual16(resp, want.data(), 16, want.size());
  }

 private:
  std::string pw_;
  const RandomBytes random_;
};
}  // namespace

std::unique_ptr<SecurityType> NewSecurityVncAuth(std::string password, RandomBytes random) {
  return std::make_unique<SecurityVncAuth>(std::move(password), std::move(random));
}

}  // namespace qmesh::vnc
