// The userspace WireGuard device: one adapter, one UDP socket (IPv4 and IPv6),
// configured through the standard text configuration protocol. Offloads are
// probed when the device starts and each can be switched off by setting
// QMESH_WG_NO_TSO, QMESH_WG_NO_TUN_COALESCE, QMESH_WG_NO_UDP_GSO or
// QMESH_WG_NO_UDP_GRO to 1; QMESH_WG_NO_STICKY_SOURCE=1 stops replies from
// leaving from the local address the peer's packet arrived on. Where the
// process may use four CPUs or more, each direction runs as read, crypto and
// write stages (QMESH_WG_PIPELINE=0 or 1 decides it instead; QMESH_WG_WORKERS
// counts the crypto stage's threads, two unless set, 0 leaving the crypto to
// the writer). Without the pipeline, crypto runs on the adapter and socket
// reader threads, and QMESH_WG_WORKERS=N (at most four) spreads each batch
// over N threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/wintun/wintun.h"

namespace qmesh::wg {

// Error lines of the device ("[wg/utun] ..." is added by the caller's logger).
using DeviceLogger = std::function<void(std::string_view line)>;

class Device {
 public:
  virtual ~Device() = default;
  // "set=1" body: key=value lines. A failure carries the errno the protocol
  // answers with (see IpcErrno).
  virtual Status IpcSet(std::string_view config) = 0;
  // "get=1" answer without the final "errno=0" line and blank line.
  virtual Result<std::string> IpcGet() = 0;
  virtual Status Up() = 0;
  virtual Status Down() = 0;
  // Stops every worker, closes the socket and the adapter. Idempotent.
  virtual void Close() = 0;
  // Blocks until Close has finished.
  virtual void Wait() = 0;
};

// Takes ownership of the adapter.
Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<platform::wintun::Adapter> adapter, DeviceLogger logger);

// The protocol's errno answer for an IpcSet/IpcGet failure (EINVAL, EPROTO,
// EIO, ENODEV ...); 0 when the error did not come from the protocol.
int IpcErrno(const Error& err);

}  // namespace qmesh::wg
