// The device behind wg::Device. Its parts are spread over the files named
// after the protocol's concepts: send.cpp, receive.cpp, timers.cpp, uapi.cpp.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/device.h"
#include "wireguard/handshake_queue.h"
#include "wireguard/index_table.h"
#include "wireguard/peer.h"
#include "wireguard/pipeline.h"
#include "wireguard/ratelimiter.h"

namespace qmesh::wg {

using AllowedIps = BasicAllowedIps<PeerPtr>;

// Datagrams for one peer and endpoint, sent together. Their counters are
// taken in send order when a packet joins; sealing waits for the flush.
struct TxBatch {
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBytes = 65000;  // one UDP send with segmentation
  struct Job {
    const uint8_t* plain;
    uint32_t len, padded, offset;
    uint64_t counter;
  };
  PeerPtr peer;
  KeypairPtr keypair;
  Endpoint endpoint;
  // Grown on first use: a run never passes kMaxBytes, or one packet. Not
  // zeroed, so a run that only ever carries a few small packets keeps only
  // the pages they touched.
  base::ByteBuffer buf;
  std::array<Job, kMaxSegments> jobs;
  size_t segment = 0, count = 0, used = 0;
  uint64_t last_counter = 0;
  bool closed = false;  // a shorter datagram ended the run
  bool empty() const { return count == 0; }
};

// The runs of one adapter read, sealed together on the crypto pool. The
// packets they point into stay put until the flush.
struct TxRuns {
  static constexpr size_t kMaxRuns = 8;
  std::array<TxBatch, kMaxRuns> runs;
  std::vector<std::pair<uint8_t, uint8_t>> order = std::vector<std::pair<uint8_t, uint8_t>>(kMaxRuns * TxBatch::kMaxSegments);
  size_t used = 0;  // runs[used - 1] takes new packets
  // The last destination looked up and its peer: a flow's packets come in
  // runs. Forgotten at each flush, so a removed peer is not held.
  std::array<uint8_t, 16> last_dst{};
  size_t last_dst_len = 0;
  PeerPtr last_peer;
};

// Transport datagrams of one UDP receive, opened together on the crypto
// pool, then checked and delivered in arrival order.
struct RxBatch {
  static constexpr size_t kMaxJobs = 256;
  struct Job {
    IndexTable::Entry entry;
    std::span<uint8_t> data;
    Endpoint from;
    uint64_t counter;
    size_t out;  // where it opens to in the adapter batch
    bool opened;
  };
  explicit RxBatch(size_t capacity = kMaxJobs) : jobs(capacity) {}
  std::vector<Job> jobs;
  size_t count = 0;
  bool full() const { return count == jobs.size(); }
};

// One batch slot of the outbound pipeline: the adapter packets of a few
// reads and the runs they were sorted into.
struct TxSlot {
  platform::wintun::PacketBatch packets;
  TxRuns runs;
};

// One batch slot of the inbound pipeline: the receive buffers, the transport
// datagrams found in them, and what opening them gave for the adapter.
struct RxSlot {
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferSize = 65536;
  // UDP GRO coalesces at most 64 datagrams into one buffer.
  RxBatch opening{kBuffers * 64};
  // Its storage holds the receive buffers back to back: datagrams open
  // where they lie and the adapter write takes them from there.
  platform::wintun::PacketBatch rx;
  RxSlot() { rx.storage.resize(kBuffers * kBufferSize); }
};

// Adapter queues read at most (each with its own reader thread).
inline constexpr size_t kMaxAdapterQueues = 8;

// What the timer thread decided for one peer, carried out without locks held.
struct TimerActions {
  bool send_initiation = false, initiation_is_retry = false, send_keepalive = false;
};

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::unique_ptr<platform::wintun::Adapter> adapter, DeviceLogger logger);
  ~DeviceImpl() override;

  Status IpcSet(std::string_view config) override;
  Result<std::string> IpcGet() override;
  Status Up() override;
  Status Down() override;
  void Close() override;
  void Wait() override;

  Status Start();

  // --- send.cpp
  // An IP packet from the adapter; joins `runs` when given, else is sealed
  // and sent at once.
  void RoutePacket(std::span<uint8_t> packet, TxRuns* runs = nullptr);
  // Seals every run and sends them in order.
  void FlushRuns(TxRuns& runs);
  void SealRuns(TxRuns& runs);
  void SendRuns(TxRuns& runs);
  // FlushRuns from the adapter reader: whatever the pipeline holds goes first.
  void FlushRunsNow(TxRuns& runs);
  // Encrypts and sends every staged packet, or starts a handshake when no
  // session is usable.
  void SendStaged(const PeerPtr& peer);
  void SendKeepalive(const PeerPtr& peer);
  void SendInitiation(const PeerPtr& peer, bool is_retry);
  void SendToPeer(Peer& p, const Endpoint& ep, std::span<const uint8_t> datagram);

  // --- receive.cpp
  // Handles one datagram at once, a handshake message included.
  void HandleDatagram(std::span<uint8_t> data, const Endpoint& from);
  // The same for a datagram of a batch: transport data waits in `batch` for
  // FlushRx, a handshake message goes to the handshake thread's queue.
  // `now` is the receive's time, taken once for all its datagrams.
  void QueueDatagram(std::span<uint8_t> data, const Endpoint& from, Clock::time_point now, RxBatch& batch,
                     platform::wintun::PacketBatch& rx);
  // Initiation, response or cookie reply: checks MAC1 and, under load, MAC2
  // and the sender's rate, then the handshake itself.
  void HandleHandshake(std::span<uint8_t> data, const Endpoint& from);
  void FlushRx(RxBatch& batch, platform::wintun::PacketBatch& rx);
  // FlushRx in two steps: opening (any thread) and the checks and delivery
  // in arrival order.
  // `rx` gets the opened packets: OpenRx writes them (a datagram that lies
  // in rx's storage opens in place, any other after it), DeliverRx lists
  // those that pass.
  void OpenRx(RxBatch& batch, platform::wintun::PacketBatch& rx);
  void DeliverRx(RxBatch& batch, platform::wintun::PacketBatch& rx);

  // --- timers.cpp, each with peer->mu held
  void TimersDataSent(Peer& p);
  void TimersDataReceived(Peer& p);
  void TimersAnyAuthenticatedPacketSent(Peer& p);
  void TimersAnyAuthenticatedPacketReceived(Peer& p);
  void TimersAnyAuthenticatedPacketTraversal(Peer& p);
  void TimersHandshakeInitiated(Peer& p);
  void TimersHandshakeComplete(Peer& p);
  void TimersSessionDerived(Peer& p);
  TimerActions ExpireTimers(Peer& p, Clock::time_point now);
  void WakeTimers(Clock::time_point deadline);

  const Timings& timings() const { return timings_; }
  // A new socket may not have the old one's addresses: replies go where
  // routing sends them until the peer's next packet says otherwise (mu_ held).
  void ForgetSources();
  // The send from `ep`'s source address failed because the host no longer
  // has it; the peer's endpoint forgets it.
  void SourceGone(Peer& p, const Endpoint& ep);
  void Logf(std::string_view line);

 private:
  // A sent run's bookkeeping: counters, timers, a rekey when due; empties it.
  void FinishRun(TxBatch& batch, bool sent, bool source_gone);
  // Looks up the session of a transport datagram; false when it is unknown
  // or expired.
  bool TransportJob(std::span<uint8_t> data, const Endpoint& from, Clock::time_point now, RxBatch::Job& job);
  // The reader of one adapter queue.
  void TunLoop(size_t queue);
  void UdpLoop();
  // The pipeline's reader, of every queue.
  void TunLoopPipelined(size_t queues);
  // Waits until one of `queues` adapter queues from `first` has packets
  // (bit i of `ready` for queue first + i); false when the reader should end.
  bool WaitAdapter(size_t queues, size_t first, uint32_t* ready);
  void UdpLoopPipelined();
  // The writer's part of an inbound slot: checks, delivery, the adapter write.
  void DeliverRxSlot(RxSlot& s);
  // Receives one batch of datagrams into the buffers of `size` bytes that
  // fill rx's storage; *stop is set when the loop should end. Returns the
  // number received (0: nothing, try again).
  int ReceiveBatch(platform::wintun::PacketBatch& rx, size_t size, std::vector<mmsghdr>& msgs,
                   std::vector<iovec>& iov, std::vector<sockaddr_storage>& from,
                   std::vector<std::array<char, 64>>& control, bool* stop);
  void QueueReceived(size_t size, std::vector<mmsghdr>& msgs, std::vector<sockaddr_storage>& from, int got,
                     RxBatch& batch, platform::wintun::PacketBatch& rx);
  void HandshakeLoop();
  void TimerLoop();
  Clock::duration Jitter();
  bool UnderLoad();

  // uapi.cpp
  Status SetPrivateKey(const Key& key);
  Status SetListenPort(uint16_t port);
  void RemovePeer(const PeerPtr& peer);
  void RemoveAllPeers();
  PeerPtr NewPeer(const PublicKey& pk);
  Status ApplyPeerConfig(const PeerPtr& peer, std::string_view key, std::string_view value);

  std::unique_ptr<platform::wintun::Adapter> adapter_;
  DeviceLogger logger_;
  Timings timings_;
  // Whether the data path runs as a pipeline, decided once when the device is made.
  const bool pipelined_ = PipelineEnabled();

  // Configuration and the peer set; data paths take it shared.
  mutable std::shared_mutex mu_;
  StaticIdentity identity_;
  std::vector<PeerPtr> peers_;  // in the order they were added
  std::map<PublicKey, PeerPtr> by_key_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  std::atomic<bool> up_{false};

  AllowedIps allowed_ips_;
  IndexTable index_;
  CookieChecker cookie_checker_;

  // The socket; sends take it shared, rebinding exclusive.
  mutable std::shared_mutex bind_mu_;
  Bind bind_;
  int rebind_event_ = -1;  // wakes the UDP loop to pick up a new socket
  int close_event_ = -1;   // stays readable once Close began

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool timer_kick_ = false;
  // The timer thread's planned wake-up (INT64_MAX while it is awake).
  std::atomic<Clock::rep> next_wake_{INT64_MAX};

  HandshakeQueue handshakes_;
  RateLimiter rate_limiter_;
  // Under load until then: set whenever the handshake queue is an eighth full.
  std::atomic<Clock::rep> under_load_until_{0};

  std::atomic<bool> closing_{false};
  std::mutex close_mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  std::vector<std::thread> tun_threads_;  // one per adapter queue
  std::thread udp_thread_, handshake_thread_, timer_thread_;
  // One per direction, so sealing and opening do not wait on each other.
  std::unique_ptr<CryptoPool> seal_pool_, open_pool_;
  // The pipelined data path (absent when switched off): slots and stages
  // per direction.
  std::vector<TxSlot> tx_slots_;
  std::vector<RxSlot> rx_slots_;
  std::unique_ptr<Pipeline> tx_pipe_, rx_pipe_;
};

}  // namespace qmesh::wg
