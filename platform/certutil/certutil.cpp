// certutil stand-in: the machine's certificate stores live in a root-only
// state folder, one PEM file per certificate named by its SHA-1 thumbprint.
//   certutil -addstore <Store> <file>   add a PEM or DER certificate
//   certutil -delstore <Store> <sha1>   remove one
//   certutil -store <Store>             list the thumbprints and subjects
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <string>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"

using namespace qmesh;

namespace {

std::string storeDir(const std::string& store) {
  std::string root = base::Getenv("QMESH_PLATFORM_STATE_DIR");
  if (root.empty()) root = "/var/lib/quillmesh-platform";
  return base::JoinPath(base::JoinPath(root, "certstore"), store);
}

int failed(const char* verb, const std::string& why) {
  std::printf("CertUtil: %s command FAILED: %s\n", verb, why.c_str());
  return 1;
}

X509* parse(const std::string& data) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  }
  BIO_free(bio);
  return cert;
}

std::string subjectOf(X509* cert) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

int addStore(const std::string& store, const std::string& file) {
  auto data = base::ReadFile(file);
  if (!data) return failed("-addstore", data.error().message());
  X509* cert = parse(*data);
  if (!cert) return failed("-addstore", "cannot find object or property (not a certificate)");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  const std::string thumb = base::HexEncode(md, n);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* pem = nullptr;
  const long len = BIO_get_mem_data(out, &pem);
  const std::string pem_text(pem, static_cast<size_t>(len));
  const std::string subject = subjectOf(cert);
  BIO_free(out);
  X509_free(cert);

  const std::string dir = storeDir(store);
  if (auto st = base::MkdirAll(dir, 0700); !st) return failed("-addstore", st.error().message());
  if (auto st = base::WriteFileAtomic(base::JoinPath(dir, thumb + ".pem"), pem_text, {.mode = 0644}); !st)
    return failed("-addstore", st.error().message());
  std::printf("%s\nCertificate \"%s\" added to store.\nCertUtil: -addstore command completed successfully.\n",
              store.c_str(), subject.c_str());
  return 0;
}

int delStore(const std::string& store, const std::string& thumb) {
  const std::string path = base::JoinPath(storeDir(store), base::ToLower(thumb) + ".pem");
  if (!base::FileExists(path)) return failed("-delstore", "cannot find object or property");
  if (auto st = base::RemoveIfExists(path); !st) return failed("-delstore", st.error().message());
  std::printf("CertUtil: -delstore command completed successfully.\n");
  return 0;
}

int listStore(const std::string& store) {
  const std::string dir = storeDir(store);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.substr(name.size() - 4) != ".pem") continue;
      auto data = base::ReadFile(base::JoinPath(dir, name));
      X509* cert = data ? parse(*data) : nullptr;
      std::printf("Cert Hash(sha1): %s\nSubject: %s\n", name.substr(0, name.size() - 4).c_str(),
                  cert ? subjectOf(cert).c_str() : "?");
      if (cert) X509_free(cert);
    }
    ::closedir(d);
  }
  std::printf("CertUtil: -store command completed successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  // The machine's stores: only an administrator (root) changes them.
  if ((verb == "-addstore" || verb == "-delstore") && ::geteuid() != 0)
    return failed(verb.c_str(), "Access is denied.");
  if (verb == "-addstore" && argc == 4) return addStore(argv[2], argv[3]);
  if (verb == "-delstore" && argc == 4) return delStore(argv[2], argv[3]);
  if (verb == "-store" && argc == 3) return listStore(argv[2]);
  std::printf("Usage:\n  certutil -addstore <Store> <file>\n  certutil -delstore <Store> <sha1>\n"
              "  certutil -store <Store>\n");
  return 2;
}
