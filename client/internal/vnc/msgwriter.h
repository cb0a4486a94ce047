// Every message the server sends a viewer, built and written in one place.
// During the handshake each goes out at once, on the connection's reader
// task; in the normal state they are offered, in order, to the writer's
// queue and written by the writer's own task, which keeps the producer from
// ever waiting on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/vnc/connio.h"
#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/pipeline.h"
#include "client/internal/vnc/queue.h"

namespace qmesh::vnc {

class MsgWriter {
 public:
  explicit MsgWriter(ConnIO& io) : io_(io) {}
  ~MsgWriter() { Stop(); }
  MsgWriter(const MsgWriter&) = delete;
  MsgWriter& operator=(const MsgWriter&) = delete;

  // ---- the handshake, written and flushed at once ----
  Status WriteProtocolVersion();
  // 3.3: the one security type, as the server chose it.
  Status WriteSecurityType(uint32_t type);
  // 3.7 and later: the list the viewer picks from.
  Status WriteSecurityTypes(const std::vector<uint8_t>& types);
  // VNC authentication's challenge.
  Status WriteChallenge(const std::vector<uint8_t>& challenge);
  // SecurityResult 0.
  Status WriteSecurityOK();
  // SecurityResult 1 with its reason (3.8), or the u32 alone (3.3 and 3.7);
  // the connection is refused either way.
  void WriteSecurityFailed(const std::string& reason, bool withReason);
  // A source address in its back-off gets no security type, only the reason.
  void WriteBlocked(bool rfb33, const std::string& reason);
  Status WriteServerInit(int w, int h, const PixelFormat& pf, const std::string& name);

  // ---- messages of the normal state, built for the queue ----
  static std::vector<uint8_t> ServerInit(int w, int h, const PixelFormat& pf, const std::string& name);
  static std::vector<uint8_t> Fence(uint32_t flags, const std::vector<uint8_t>& payload);
  // The server's own fence request, numbered from 1.
  std::vector<uint8_t> ServerFence();
  static std::vector<uint8_t> EndOfContinuousUpdates() { return {servermsg::kEndOfContinuousUpdates}; }
  // The 8-bit colour map a viewer without true colour is given.
  static std::vector<uint8_t> ColourMapEntries();
  // One FramebufferUpdate (desktop size, cursor shape, then the rectangles);
  // empty when it carries nothing.
  static std::vector<uint8_t> FramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects,
                                                const std::optional<CursorShape>& cursor, const EncodingSettings& enc,
                                                const PixelTranslator& pt, EncodeManager& encs,
                                                std::optional<Rect> desktopSize);

  // ---- the hand-over to the writer's task ----
  // Starts the writer's tasks; `room` is posted to `events` each time the
  // queue has taken a message on.
  void Start(EventSet& events, uint32_t room);
  // Offers messages without waiting; false when the connection is ending.
  bool Offer(std::vector<uint8_t> m) { return offered_.TryPush(std::move(m)); }
  // Whether the last offer has been taken on.
  bool Idle() { return offered_.Empty(); }
  // No more offers: the writer sends what it has and ends.
  void EndOffers() { offered_.Close(); }
  // The connection ends: nothing more is taken on.
  void Cancel();
  // Joins the writer's tasks (after EndOffers or Cancel).
  void Stop();

 private:
  ConnIO& io_;
  uint32_t fenceCounter_ = 0;
  // The producer offers one message at a time; up to 8 more wait to be written.
  BoundedQueue<std::vector<uint8_t>> offered_{1};
  BoundedQueue<std::vector<uint8_t>> toWrite_{8};
  std::thread forwarder_, writer_;
};

}  // namespace qmesh::vnc
