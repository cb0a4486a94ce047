// The VNC server: an RFB 3.8 server (3.3 and 3.7 accepted) over one shared
// screen capture and one shared input target. Screen sources and input
// targets implement the interfaces below; Server serves every viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/internal/vnc/capture.h"
#include "client/internal/vnc/services.h"

namespace qmesh::vnc {

// An injection target. Button: 0 left, 1 middle, 2 right, 3 wheel up,
// 4 wheel down. Key takes an X keysym as RFB delivers it.
class Input {
 public:
  virtual ~Input() = default;
  virtual Status Button(uint8_t button, bool down) = 0;
  virtual Status Close() = 0;
  virtual Status Key(uint32_t keysym, bool down) = 0;
  virtual Status MoveMouse(int x, int y) = 0;
};

// The view-only target.
class NoopInput : public Input {
 public:
  Status Button(uint8_t, bool) override { return Ok(); }
  Status Close() override { return Ok(); }
  Status Key(uint32_t, bool) override { return Ok(); }
  Status MoveMouse(int, int) override { return Ok(); }
};

// Whether QUILLMESH_VNC_TRACE was set when the process started.
bool TraceEnabled();

// The RFB pixel-format record.
struct PixelFormat {
  uint8_t BitsPerPixel = 32, Depth = 24, BigEndianFlag = 0, TrueColorFlag = 1;
  uint16_t RedMax = 255, GreenMax = 255, BlueMax = 255;
  uint8_t RedShift = 16, GreenShift = 8, BlueShift = 0;
  bool operator==(const PixelFormat&) const = default;
  // The 16-byte wire form.
  void Encode(uint8_t out[16]) const;
  static PixelFormat Decode(const uint8_t in[16]);
};
inline constexpr PixelFormat DefaultPixelFormat{};

using LogFunc = std::function<void(std::string_view line)>;

// One RFB server per share. Built stopped; Listen (or Serve) until Close;
// never reopened.
class Server {
 public:
  // `input` may be null: no events are injected. The server never closes the
  // input; it closes the capture (when it is a ClosableCapture) in Close.
  // `services` are the platform's calls it makes (SystemServices(); a
  // member left empty is the platform's own).
  Server(std::shared_ptr<Capture> capture, std::shared_ptr<Input> input, Services services);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Listen/Serve.
  std::string Name;                 // "" means "Quillmesh VNC"
  int FrameRate = 0;                // below 1 means 30
  LogFunc Logger;                   // the server's own lines; none drops them
  int64_t HandshakeReadTimeoutNs = 0;  // 0 means 30 s, negative no deadline

  // Binds "host:port" (retrying while the address is not yet assignable)
  // and serves until Close; IsAddressInUse tells a port another socket holds.
  Status Listen(const std::string& address);
  // Serves on a listening socket (owned from here on).
  Status Serve(int listenFd);
  Status Close();
  void SetPassword(const std::string& password);
  int64_t ActiveConnections() const;
  // Address Listen bound (host:port), empty before.
  std::string BoundAddress() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a Listen failed because another socket holds the port.
bool IsAddressInUse(const Error& e);

}  // namespace qmesh::vnc
