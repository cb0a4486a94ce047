/*
 * Checks the text configuration protocol at two levels. Most tests hand text straight to a
 * device's IpcSet, then read the result back through IpcGet or the node's Get. The last one sends
 * whole requests through ServeUapiConnection over a socket pair, which adds the line reader and
 * the errno trailer. Several tests run a sequence of sets on one device, so each step starts from
 * the state the earlier ones left and the order of the statements matters.
 */
#include "wireguard/uapi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "wireguard/testing.h"

namespace qmesh::wg {
namespace {

using testing::HexKey;
using testing::Node;

// A key is 64 hex digits, that is 32 bytes. The two keys differ in their first digit, which is
// what PeerBlockSemantics uses to tell the peers apart.
const std::string kPeer(64, 'a');
const std::string kPeer2(64, 'b');

// Gives positive errno values, unlike the socket answers, which carry them negated.
int SetErrno(Device& d, const std::string& text) {
  auto st = d.IpcSet(text);
  return st ? 0 : IpcErrno(st.error());
}

TEST(IpcSet, ErrnoAnswersForBadText) {
  Node n;
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"listen_port=abc\n", EINVAL},
      {"listen_port=70000\n", EINVAL},
      {"listen_port=\n", EINVAL},
      {"listen_port=-1\n", EINVAL},
      {"fwmark=0x10\n", EINVAL},
      {"fwmark=abc\n", EINVAL},
      {"private_key=\n", EINVAL},
      {"private_key=" + std::string(63, '1') + "\n", EINVAL},
      {"private_key=" + std::string(64, 'g') + "\n", EINVAL},
      {"replace_peers=false\n", EINVAL},
      {"foo=bar\n", EINVAL},
      {"allowed_ip=10.0.0.0/8\n", EINVAL},  // a peer key before any peer
      {"noequals\n", EPROTO},
      {"PUBLIC_KEY=" + kPeer + "\n", EINVAL},
      {" public_key=" + kPeer + "\n", EINVAL},
      {"public_key=zz\n", EINVAL},
      {"public_key=" + kPeer + "\nprotocol_version=2\n", EINVAL},
      {"public_key=" + kPeer + "\nendpoint=1.2.3.4\n", EINVAL},
      {"public_key=" + kPeer + "\nendpoint=example.invalid:80\n", EINVAL},
      {"public_key=" + kPeer + "\nendpoint=[fe80::1%eth0]:1\n", EINVAL},
      {"public_key=" + kPeer + "\nendpoint=1.2.3.4:65536\n", EINVAL},
      {"public_key=" + kPeer + "\nallowed_ip=1.2.3.4\n", EINVAL},
      {"public_key=" + kPeer + "\nallowed_ip=1.2.3.4/33\n", EINVAL},
      {"public_key=" + kPeer + "\nupdate_only=false\n", EINVAL},
      {"public_key=" + kPeer + "\nremove=false\n", EINVAL},
      {"public_key=" + kPeer + "\nreplace_allowed_ips=false\n", EINVAL},
      {"public_key=" + kPeer + "\npreshared_key=00\n", EINVAL},
      {"public_key=" + kPeer + "\npersistent_keepalive_interval=70000\n", EINVAL},
      {"public_key=" + kPeer + "\nlisten_port=1\n", EINVAL},  // device key after a peer
      {"public_key=" + kPeer + "\nbogus=1\n", EINVAL},
      {"public_key=" + kPeer + "\nupdate_only=true\nallowed_ip=x\n", EINVAL},  // checked even when ignored
  };
  // One device takes all the cases, so a peer named by an early case may still exist in later
  // ones. No case relies on it: the bad line is always the last. The text is printed on failure to
  // show which case broke.
  for (const auto& c : cases) EXPECT_EQ(SetErrno(*n.device, c.text), c.want) << c.text;
  // Garbage of every byte value never crashes and gets an answer.
  std::string junk;
  // The string holds a zero byte and, at value 10, a line end, so the first line is the ten bytes
  // 0 to 9, with no equals sign.
  for (int i = 0; i < 256; i++) junk += static_cast<char>(i);
  EXPECT_NE(SetErrno(*n.device, junk), 0);
  EXPECT_EQ(SetErrno(*n.device, ""), 0);
}

TEST(IpcGet, ListsDeviceThenPeersInTheUsualKeyOrder) {
  Node n;
  ASSERT_TRUE(n.device->IpcSet("private_key=" + HexKey(n.private_key) + "\nlisten_port=0\nfwmark=7\npublic_key=" + kPeer +
                               "\npreshared_key=" + kPeer2 + "\nendpoint=198.18.0.9:5\nallowed_ip=10.0.0.9/24\n"
                               "allowed_ip=fd00::/64\npersistent_keepalive_interval=25\nprotocol_version=1\n"
                               "public_key=" + kPeer2 + "\nendpoint=[fd00::1]:51820\n"));
  // No listen_port line is expected, because port 0 was asked for and the device is not up yet.
  // The second peer shows the defaults: an unset preshared key is written as 64 zeros and the
  // keepalive as 0.
  std::string want = "private_key=" + HexKey(n.private_key) + "\nfwmark=7\npublic_key=" + kPeer +
                     "\npreshared_key=" + kPeer2 +
                     "\nprotocol_version=1\nendpoint=198.18.0.9:5\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\npublic_key=" + kPeer2 +
                     "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=[fd00::1]:51820\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n";
  EXPECT_EQ(n.device->IpcGet().value(), want);
  ASSERT_TRUE(n.device->Up());
  EXPECT_NE(n.Get("listen_port"), "") << "the bound port once up";
}

TEST(IpcSet, PeerBlockSemantics) {
  Node n;
  auto peers = [&] {
    std::string out;
    auto text = n.device->IpcGet().value();
    // Collects the first digit of each listed public key, in listing order; 11 is the length of
    // "public_key=". Peers a and b thus give "ab", and no peers give an empty string.
    for (size_t at = text.find("public_key="); at != std::string::npos; at = text.find("public_key=", at + 1))
      out += text.substr(at + 11, 1);
    return out;
  };
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\nupdate_only=true\n"));
  EXPECT_EQ(peers(), "") << "update_only does not create";
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\npublic_key=" + kPeer2 + "\n"));
  EXPECT_EQ(peers(), "ab");
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n"));
  EXPECT_EQ(n.Get("allowed_ip"), "10.1.0.0/16") << "update_only updates";
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n"));
  EXPECT_EQ(n.Get("allowed_ip"), "10.2.0.0/16");
  // The trailing allowed_ip must neither bring the peer back nor land on the remaining one, so
  // both the peer list and the allowed addresses are checked.
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\nremove=true\nallowed_ip=10.3.0.0/16\n"));
  EXPECT_EQ(peers(), "b") << "lines after remove are ignored";
  EXPECT_EQ(n.Get("allowed_ip"), "");
  ASSERT_TRUE(n.device->IpcSet("replace_peers=true\npublic_key=" + kPeer + "\n"));
  EXPECT_EQ(peers(), "a");
  // A peer with our own public key is ignored.
  ASSERT_TRUE(n.device->IpcSet("private_key=" + HexKey(n.private_key) + "\npublic_key=" + HexKey(n.public_key) + "\n"));
  EXPECT_EQ(peers(), "a");
  // An all-zero private key removes it.
  ASSERT_TRUE(n.device->IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(n.Get("private_key"), "");
  // Lines before a bad one stay applied, as in other implementations.
  EXPECT_EQ(SetErrno(*n.device, "public_key=" + kPeer + "\nendpoint=198.18.0.1:9\nallowed_ip=bad\n"), EINVAL);
  EXPECT_EQ(n.Get("endpoint"), "198.18.0.1:9");
  // A blank line ends the operation.
  ASSERT_TRUE(n.device->IpcSet("public_key=" + kPeer + "\n\nendpoint=garbage\n"));
}

TEST(IpcSet, ListenPortInUse) {
  Node a, b;
  ASSERT_TRUE(a.device->Up());
  ASSERT_TRUE(b.device->Up());
  EXPECT_EQ(SetErrno(*b.device, "listen_port=" + a.Get("listen_port") + "\n"), EADDRINUSE);
}

// An unset port is chosen by the kernel; asking for that same port later
// (as a configuration that names it does) keeps the socket it has.
TEST(IpcSet, ListenPortTheDeviceAlreadyHolds) {
  Node n;
  ASSERT_TRUE(n.device->Up());
  const std::string bound = n.Get("listen_port");
  // An empty port would turn the next set into "listen_port=", which fails with EINVAL for an
  // unrelated reason.
  ASSERT_NE(bound, "");
  EXPECT_EQ(SetErrno(*n.device, "listen_port=" + bound + "\n"), 0);
  EXPECT_EQ(n.Get("listen_port"), bound);
  // Still the device's: another device cannot take it.
  Node other;
  ASSERT_TRUE(other.device->Up());
  EXPECT_EQ(SetErrno(*other.device, "listen_port=" + bound + "\n"), EADDRINUSE);
}

// Runs one connection to its end and returns everything the server wrote. Shutting down the write
// side gives the server its end of input, so its loop returns. The thread then closes its own end,
// which ends the read loop here; without that close the loop would wait forever and never reach
// the join. The join also keeps the captured locals alive while the thread uses them.
std::string Exchange(Device& d, const std::string& request) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread server([&] {
    ServeUapiConnection(d, sv[0]);
    ::close(sv[0]);
  });
  (void)!::write(sv[1], request.data(), request.size());
  ::shutdown(sv[1], SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(sv[1]);
  server.join();
  return out;
}

TEST(UapiSocket, AnswersLikeOtherImplementations) {
  Node n;
  EXPECT_EQ(Exchange(*n.device, "get=1\n\n"), "errno=0\n\n");
  EXPECT_EQ(Exchange(*n.device, "set=1\nfwmark=3\n\n"), "errno=0\n\n");
  EXPECT_EQ(Exchange(*n.device, "get=1\n\n"), "fwmark=3\nerrno=0\n\n");
  // The literals are the Linux values of EINVAL (22) and EPROTO (71), negated by ErrnoLine.
  EXPECT_EQ(Exchange(*n.device, "set=1\nlisten_port=abc\n\n"), "errno=-22\n\n");
  EXPECT_EQ(Exchange(*n.device, "set=1\nnoequals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(Exchange(*n.device, "set=1\n"), "errno=0\n\n") << "end of input ends the request";
  EXPECT_EQ(Exchange(*n.device, "bogus=1\n\n"), "") << "unknown operation closes";
  // Two requests share one connection: the blank line ends the first, and its set is applied
  // before the second is read, so the get already shows 4.
  EXPECT_EQ(Exchange(*n.device, "set=1\nfwmark=4\n\nget=1\n\n"), "errno=0\n\nfwmark=4\nerrno=0\n\n");
}

}  // namespace
}  // namespace qmesh::wg
