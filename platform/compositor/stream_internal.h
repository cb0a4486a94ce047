// The consumer end of a screen-cast's PipeWire node: shared-memory frames
// and the cursor metadata, delivered on PipeWire's own loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/compositor/compositor.h"

namespace qmesh::platform::compositor {

class PipeWireStream {
 public:
  struct Sink {
    // A picture: 4 bytes a pixel, blue first unless `rgb` (red first).
    std::function<void(const uint8_t* data, int w, int h, int stride, bool rgb)> frame;
    // The cursor moved (shape false) or changed its shape (shape true).
    std::function<void(const Cursor& c, bool shape)> cursor;
    // The stream ended or failed; no call follows.
    std::function<void(const std::string& why)> ended;
  };
  // Connects to `node` through the PipeWire socket of `runtimeDir` ("" for
  // the process's own).
  static Result<std::unique_ptr<PipeWireStream>> Connect(const std::string& runtimeDir, uint32_t node, Sink sink,
                                                         const StreamTimings& timings = {});
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  struct Impl;

 private:
  explicit PipeWireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::compositor
