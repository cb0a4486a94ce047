/*
 * Checks the parts of the SSH client that need no server: exit codes, address and algorithm
 * strings, a refused dial and key fingerprints. The dial goes to a loopback port of the test's
 * own, and the fingerprints are compared with what ssh-keygen prints for keys freshly made in a
 * temporary directory.
 */
#include "platform/ssh/ssh.h"
#include "tests/support/skip.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace qmesh::platform::ssh {
namespace {

TEST(SSHEnd, SignalsAndCodes) {
  // The last four give 0: BUS, the empty name, and TERM with the SIG prefix or in lower case, so a
  // name has to match exactly.
  const std::pair<const char*, int> names[] = {{"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"ABRT", 6},
                                               {"FPE", 8}, {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
                                               {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"BUS", 0}, {"", 0},
                                               {"SIGTERM", 0}, {"term", 0}};
  for (const auto& [name, n] : names) EXPECT_EQ(SignalNumber(name), n) << name;
  EXPECT_EQ((End{End::Kind::kStatus, 3, ""}).Code(), 3);
  // 128 + 15 = 143; XCPU below has no number here, adds 0 and leaves 128.
  EXPECT_EQ((End{End::Kind::kSignal, 0, "TERM"}).Code(), 143);
  EXPECT_EQ((End{End::Kind::kSignal, 0, "XCPU"}).Code(), 128);
  EXPECT_EQ((End{End::Kind::kNeither, 0, ""}).Code(), -1);
}

TEST(SSHAddress, JoinAndAlgorithms) {
  EXPECT_EQ(JoinHostPort("192.168.1.1", 22), "192.168.1.1:22");
  EXPECT_EQ(JoinHostPort("fe80::1", 2222), "[fe80::1]:2222");
  EXPECT_EQ(AlgorithmsForKeyType("ssh-rsa"), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(AlgorithmsForKeyType("ssh-ed25519"), std::vector<std::string>{"ssh-ed25519"});
}

TEST(SSHDial, RefusedAndBadPort) {
  // A port nobody listens on: bound, never listened.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname then reports.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  auto r = DialTCP("127.0.0.1", port, std::chrono::seconds(2));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // 70000 lies above 65535, the highest TCP port.
  EXPECT_FALSE(DialTCP("127.0.0.1", 70000, std::chrono::seconds(1)));
}

// The fingerprint is OpenSSH's own.
TEST(SSHHostKey, FingerprintMatchesSshKeygen) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) QMESH_SKIP_MISSING() << "ssh-keygen is not installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-ssh-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string key = tmpl + "/k";
  // Both rounds use one path, so the old pair goes first; ssh-keygen would otherwise ask before
  // overwriting it.
  for (const char* type : {"ed25519", "ecdsa"}) {
    (void)base::RemoveIfExists(key);
    (void)base::RemoveIfExists(key + ".pub");
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + key).c_str()), 0);
    ASSERT_EQ(std::system(("ssh-keygen -l -E sha256 -f " + key + ".pub > " + key + ".fp").c_str()), 0);
    // A .pub line reads type, Base64, comment, and the -l listing reads bits, fingerprint,
    // comment; hence pub[0] and pub[1], but fp[1].
    auto pub = base::Fields(base::ReadFile(key + ".pub").value_or(""));
    auto fp = base::Fields(base::ReadFile(key + ".fp").value_or(""));
    ASSERT_GE(pub.size(), 2u);
    ASSERT_GE(fp.size(), 2u);
    EXPECT_EQ((HostKey{pub[0], pub[1]}).Fingerprint(), fp[1]) << type;
  }
  EXPECT_EQ((HostKey{"ssh-ed25519", "not base64"}).Fingerprint(), "SHA256:?");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace qmesh::platform::ssh
