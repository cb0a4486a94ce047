// A PipeWire video consumer: asks for BGRx/BGRA (or RGBx/RGBA) in memory
// buffers with the cursor as metadata, and hands each buffer's picture and
// cursor to the session. The stream counts as ended when the compositor's
// node goes from the registry or the stream stays paused after streaming:
// mutter 48 keeps its sessions across a monitor size change but drops the
// node, and the stream then sits paused with no word of it. A stream that
// streams without a picture is connected to its node again, a few times at
// most: mutter sends one as it starts streaming and then only on damage.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "platform/compositor/stream_internal.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::compositor {

namespace {

// The largest cursor bitmap taken; the metadata may be allocated larger
// (mutter sizes it for 384 x 384).
constexpr int kMaxCursor = 256;
constexpr int kMaxCursorMeta = 1024;
// How long a stream may sit paused after streaming before it counts as
// ended; a renegotiation passes through paused for far less.
constexpr timespec kPausedGrace{1, 0};
// How often a stream is connected again for a picture it owes; each time
// waits twice as long, for a compositor slow under load.
constexpr int kPictureRequests = 3;
constexpr size_t CursorMetaSize(int w, int h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}

// What we take: BGRx/BGRA or RGBx/RGBA of any size and rate.
const spa_pod* EnumFormat(spa_pod_builder* b) {
  spa_rectangle defSize = SPA_RECTANGLE(1280, 800), minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384);
  spa_fraction defRate = SPA_FRACTION(60, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
}

void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireStream::Impl {
  Sink sink;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_source* pausedTimer = nullptr;
  spa_source* pictureTimer = nullptr;
  StreamTimings timings;
  bool pictureOwed = false;  // no picture since streaming began
  int pictureRequests = 0;
  int connections = 0;
  uint32_t node = 0;
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_hook registryListener{};
  spa_video_info_raw format{};
  bool ended = false;
  bool wasStreaming = false;

  ~Impl() {
    ended = true;  // our own end: no news for the session
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (stream != nullptr) {
      spa_hook_remove(&streamListener);  // its last state changes are ours
      pw_stream_destroy(stream);
    }
    if (pausedTimer != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), pausedTimer);
    if (pictureTimer != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), pictureTimer);
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_thread_loop_destroy(loop);
  }

  void End(const std::string& why) {
    if (ended) return;
    ended = true;
    sink.ended(why);
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_STREAMING) s->wasStreaming = true;
    if (state == PW_STREAM_STATE_ERROR) s->End(error != nullptr ? error : "stream error");
    if (state == PW_STREAM_STATE_UNCONNECTED && s->wasStreaming) s->End("stream disconnected");
    if (s->pausedTimer != nullptr) {
      timespec grace = kPausedGrace;
      const bool paused = state == PW_STREAM_STATE_PAUSED && s->wasStreaming;
      pw_loop_update_timer(pw_thread_loop_get_loop(s->loop), s->pausedTimer, paused ? &grace : nullptr, nullptr,
                           false);
    }
    if (state == PW_STREAM_STATE_STREAMING) {
      s->pictureOwed = true;
      s->ArmPictureTimer(true);
    }
  }

  void ArmPictureTimer(bool on) {
    if (pictureTimer == nullptr) return;
    const long ms = long(timings.firstPictureMs) << std::min(pictureRequests, kPictureRequests);
    timespec after{ms / 1000, ms % 1000 * 1000000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), pictureTimer, on ? &after : nullptr, nullptr, false);
  }

  // Streaming without a picture: a new connection makes mutter start its
  // stream again and send a picture. Renegotiating the format through
  // pw_stream_update_params does not on mutter 43, nor does a move by nothing
  // through the remote-desktop session: it moves no cursor, and a cursor
  // that moves only brings a buffer without a picture (it is metadata).
  static void OnPictureOwed(void* data, uint64_t) {
    auto* s = static_cast<Impl*>(data);
    if (!s->pictureOwed || s->ended) return;
    if (s->pictureRequests == kPictureRequests) {
      if (pw_stream_get_state(s->stream, nullptr) != PW_STREAM_STATE_STREAMING) {
        s->End("not streaming again after connecting again for a picture");
        return;
      }
      base::Logf("[compositor] still no picture after connecting {} times again; the next change on screen brings one",
                 kPictureRequests);
      s->pictureRequests++;
      return;
    }
    if (s->pictureRequests > kPictureRequests) return;
    if (s->pictureRequests++ == 0)
      base::Logf("[compositor] no picture {} ms after the stream began streaming; connecting to it again for one",
                 s->timings.firstPictureMs);
    // Not an end of the stream: its states until streaming again are ours.
    s->wasStreaming = false;
    pw_stream_disconnect(s->stream);
    if (const int rc = s->ConnectNode(); rc < 0) {
      s->End(std::string("PipeWire: connecting the stream again: ") + std::strerror(-rc));
      return;
    }
    s->ArmPictureTimer(true);
  }

  int ConnectNode() {
    connections++;
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[1] = {EnumFormat(&b)};
    return pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1);
  }

  static void OnPausedTooLong(void* data, uint64_t) {
    static_cast<Impl*>(data)->End("stream paused after streaming");
  }

  static void OnGlobalRemove(void* data, uint32_t id) {
    auto* s = static_cast<Impl*>(data);
    if (id == s->node) s->End("the compositor's node was removed");
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info;
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(CursorMetaSize(64, 64)), int(CursorMetaSize(1, 1)),
                                 int(CursorMetaSize(kMaxCursorMeta, kMaxCursorMeta)))));
    pw_stream_update_params(s->stream, params, 3);
  }

  void ReadCursor(spa_buffer* buf) {
    auto* mc = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (mc == nullptr) return;
    Cursor c;
    c.visible = spa_meta_cursor_is_valid(mc);
    c.x = mc->position.x;
    c.y = mc->position.y;
    bool shape = false;
    if (c.visible && mc->bitmap_offset >= sizeof(spa_meta_cursor)) {
      auto* bm = SPA_MEMBER(mc, mc->bitmap_offset, spa_meta_bitmap);
      const int w = int(bm->size.width), h = int(bm->size.height);
      const bool rgba = bm->format == SPA_VIDEO_FORMAT_RGBA, bgra = bm->format == SPA_VIDEO_FORMAT_BGRA;
      if (w > 0 && h > 0 && w <= kMaxCursor && h <= kMaxCursor && (rgba || bgra) && bm->stride >= w * 4) {
        const uint8_t* px = SPA_MEMBER(bm, bm->offset, uint8_t);
        c.width = w;
        c.height = h;
        c.xhot = mc->hotspot.x;
        c.yhot = mc->hotspot.y;
        c.argb.resize(size_t(w) * h);
        for (int y = 0; y < h; y++) {
          for (int x = 0; x < w; x++) {
            const uint8_t* p = px + size_t(y) * bm->stride + size_t(x) * 4;
            const uint32_t r = rgba ? p[0] : p[2], g = p[1], bl = rgba ? p[2] : p[0], a = p[3];
            // Premultiplied, as the platform's cursor images are.
            c.argb[size_t(y) * w + x] = a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (bl * a / 255);
          }
        }
        shape = true;
      }
    }
    sink.cursor(c, shape);
  }

  static void OnProcess(void* data) {
    auto* s = static_cast<Impl*>(data);
    const int w = int(s->format.size.width), h = int(s->format.size.height);
    pw_buffer* newest = nullptr;
    // Only the newest picture matters; every queued buffer may carry a
    // cursor move. A cursor-only buffer (no picture) queued after a picture
    // must not hide it: on a static screen no other picture follows.
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
      s->ReadCursor(b->buffer);
      if (!HasPicture(b->buffer, w, h)) {
        pw_stream_queue_buffer(s->stream, b);
        continue;
      }
      if (newest != nullptr) pw_stream_queue_buffer(s->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    if (s->connections <= s->timings.lostConnections) {
      pw_stream_queue_buffer(s->stream, newest);
      return;
    }
    s->pictureOwed = false;
    s->pictureRequests = 0;
    s->ArmPictureTimer(false);
    const spa_data& d = newest->buffer->datas[0];
    const bool rgb = s->format.format == SPA_VIDEO_FORMAT_RGBx || s->format.format == SPA_VIDEO_FORMAT_RGBA;
    s->sink.frame(static_cast<const uint8_t*>(d.data) + d.chunk->offset, w, h, Stride(d, w), rgb);
    pw_stream_queue_buffer(s->stream, newest);
  }

  static int Stride(const spa_data& d, int w) { return d.chunk->stride != 0 ? d.chunk->stride : w * 4; }

  // Whether the buffer holds a whole w x h picture (mutter sends cursor
  // updates in buffers without one).
  static bool HasPicture(const spa_buffer* buf, int w, int h) {
    if (buf->n_datas == 0 || buf->datas[0].data == nullptr || buf->datas[0].chunk == nullptr || w <= 0 || h <= 0)
      return false;
    const spa_data& d = buf->datas[0];
    const int stride = Stride(d, w);
    const size_t need = size_t(stride) * (h - 1) + size_t(w) * 4;
    return (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && d.chunk->size > 0 && stride >= w * 4 &&
           d.chunk->offset + need <= d.maxsize;
  }

  static void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* s = static_cast<Impl*>(data);
    if (id == PW_ID_CORE) s->End(std::string("PipeWire: ") + (message != nullptr ? message : std::strerror(-res)));
  }
};

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireStream::~PipeWireStream() = default;

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::Connect(const std::string& runtimeDir, uint32_t node,
                                                                Sink sink, const StreamTimings& timings) {
  InitPipeWire();
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->timings = timings;
  impl->loop = pw_thread_loop_new("qmesh-screencast", nullptr);
  if (impl->loop == nullptr) return Fail("PipeWire: no thread loop");
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (impl->context == nullptr) return Fail("PipeWire: no context");
  if (pw_thread_loop_start(impl->loop) < 0) return Fail("PipeWire: loop did not start");
  pw_thread_loop_lock(impl->loop);
  auto unlock = [&] { pw_thread_loop_unlock(impl->loop); };
  pw_properties* props = nullptr;
  if (!runtimeDir.empty()) props = pw_properties_new(PW_KEY_REMOTE_NAME, (runtimeDir + "/pipewire-0").c_str(), nullptr);
  // The service's children may not enter the user's runtime folder: the
  // session broker connects for them.
  struct stat st{};
  const std::string socket = runtimeDir + "/pipewire-0";
  if (!runtimeDir.empty() && ::stat(socket.c_str(), &st) != 0 && errno == EACCES) {
    std::string handed;
    auto fd = wts::SessionPipeWireSocket(handed);
    if (fd && handed != socket) {
      ::close(*fd);
      fd = Failf("the session broker hands {}, not {}", handed, socket);
    }
    if (!fd) {
      if (props != nullptr) pw_properties_free(props);
      unlock();
      return Failf("PipeWire: {} cannot be reached; the session broker's socket: {}", socket, fd.error().message());
    }
    impl->core = pw_context_connect_fd(impl->context, *fd, props, 0);
  } else {
    impl->core = pw_context_connect(impl->context, props, 0);
  }
  if (impl->core == nullptr) {
    const int e = errno;
    unlock();
    return Fail(SysError("PipeWire: connecting", e));
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events ev{};
    ev.version = PW_VERSION_CORE_EVENTS;
    ev.error = &Impl::OnCoreError;
    return ev;
  }();
  pw_core_add_listener(impl->core, &impl->coreListener, &coreEvents, impl.get());
  impl->node = node;
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry == nullptr) {
    unlock();
    return Fail("PipeWire: no registry");
  }
  static const pw_registry_events registryEvents = [] {
    pw_registry_events ev{};
    ev.version = PW_VERSION_REGISTRY_EVENTS;
    ev.global_remove = &Impl::OnGlobalRemove;
    return ev;
  }();
  pw_registry_add_listener(impl->registry, &impl->registryListener, &registryEvents, impl.get());
  impl->pausedTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::OnPausedTooLong, impl.get());
  if (timings.firstPictureMs > 0)
    impl->pictureTimer = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::OnPictureOwed, impl.get());
  impl->stream = pw_stream_new(impl->core, "qmesh-screencast",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (impl->stream == nullptr) {
    unlock();
    return Fail("PipeWire: no stream");
  }
  static const pw_stream_events streamEvents = [] {
    pw_stream_events ev{};
    ev.version = PW_VERSION_STREAM_EVENTS;
    ev.state_changed = &Impl::OnStateChanged;
    ev.param_changed = &Impl::OnParamChanged;
    ev.process = &Impl::OnProcess;
    return ev;
  }();
  pw_stream_add_listener(impl->stream, &impl->streamListener, &streamEvents, impl.get());
  const int rc = impl->ConnectNode();
  unlock();
  if (rc < 0) return Fail(SysError("PipeWire: connecting the stream", -rc));
  return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

}  // namespace qmesh::platform::compositor
