// Internal declarations of the VNC server shared by its files and tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/context.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

using SteadyClock = std::chrono::steady_clock;

// RFB encoding numbers.
inline constexpr int32_t kEncRaw = 0;
inline constexpr int32_t kEncHextile = 5;
inline constexpr int32_t kEncTight = 7;
inline constexpr int32_t kEncZRLE = 16;
inline constexpr int32_t kEncAppleAdaptive = 1011;
inline constexpr int32_t kEncCursor = -239;
inline constexpr int32_t kEncDesktopSize = -223;
inline constexpr int32_t kEncFence = -312;
inline constexpr int32_t kEncContinuousUpdates = -313;

inline constexpr uint32_t kFenceBlockBefore = 1u << 0;
inline constexpr uint32_t kFenceBlockAfter = 1u << 1;
inline constexpr uint32_t kFenceSyncNext = 1u << 2;
inline constexpr uint32_t kFenceRequest = 1u << 31;

// A set of pending notices, each with room for one: posting never blocks and
// repeated posts coalesce. The owner waits for any of them.
class EventSet {
 public:
  void Post(uint32_t bits);
  // Waits until a notice is pending or the deadline passes; returns and
  // clears the pending notices (0 at the deadline).
  uint32_t WaitUntil(std::optional<SteadyClock::time_point> deadline);
  // Clears and returns the pending notices among `mask` without waiting.
  uint32_t Take(uint32_t mask);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t pending_ = 0;
};

// Runs fn when ctx is cancelled, and never after this object is gone: a
// cancellation running on another task is waited for by the destructor.
class CancelHook {
 public:
  CancelHook(const base::Context& ctx, std::function<void()> fn);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<State> st_;
  base::Context ctx_;
  uint64_t id_ = 0;
};

// ---- the shared capture pipeline ----

// A capture whose change notices can be waited for, so the pipeline sleeps
// until the screen changes instead of capturing on a clock.
class ChangeWaitCapture {
 public:
  virtual ~ChangeWaitCapture() = default;
  // Returns once a change may be pending, `wakeFd` is readable or timeoutMs
  // has passed; never reads pixels or consumes changes.
  virtual void WaitForChange(int timeoutMs, int wakeFd) = 0;
  // Whether a change is waiting, after making sure that every change made
  // so far has been noticed; reads no pixels and consumes nothing.
  virtual bool ChangePending() { return true; }
};

// One captured frame, read-only once published and shared by every
// connection that sends it; its buffer is reused once the last user lets go.
struct SharedFrame {
  BGRAFrame bgra;
  uint64_t seq = 0;
};
using FrameRef = std::shared_ptr<const SharedFrame>;

// What one connection takes from the pipeline.
struct TakenFrame {
  FrameRef frame;            // none: nothing to send (see the other fields)
  std::vector<Rect> rects;   // exact changes since this connection's previous take
  bool listed = false;       // the capture listed them (else frames were compared)
  std::optional<Error> err;  // a capture failed since the previous take
  bool isWaitTimeout = false;  // nothing new since the previous take
};

// The wait between two captures of a capture that cannot be waited on.
SteadyClock::duration CaptureWaitPeriod(int64_t periodNs, bool kernelNotify);

// One pipeline per server: a single task captures ahead of every
// connection at the fastest pace any of them asks for (or, for a capture
// with change notices, whenever the screen changes), and each connection
// takes the newest frame together with everything that changed since the
// frame it took before. No frame is copied per connection.
class CapturePipeline {
 public:
  // runTask false: no capture task; tests drive StepForTest.
  CapturePipeline(Capture* cap, LogFunc logf, bool runTask = true);
  ~CapturePipeline();
  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;

  class Consumer {
   public:
    ~Consumer();
    void SetPeriod(int64_t ns);
    // Capture now.
    void Kick();
    // The newest frame not yet taken, or why there is none; with `current`
    // the newest frame also when this consumer took it already (no changes).
    TakenFrame Take(bool current = false);
    // Publications since this consumer joined, and its takes of them.
    std::pair<uint64_t, uint64_t> Stats() const;

   private:
    friend class CapturePipeline;
    CapturePipeline* p_ = nullptr;
    EventSet* wake_ = nullptr;
    uint32_t wakeBit_ = 0;
    std::atomic<int64_t> periodNs_{0};
    uint64_t lastSeq_ = 0, seenErr_ = 0, seenPointer_ = 0, joinedAt_ = 0;
    std::atomic<uint64_t> delivered_{0};
  };
  // `wake` gets `wakeBit` at every publication.
  std::unique_ptr<Consumer> Subscribe(EventSet* wake, uint32_t wakeBit);
  // Ends the capture task (also done by the destructor); runs once.
  void Stop();

  // One capture and publication on the caller's thread.
  void StepForTest();
  int64_t CapturesForTest() const { return captures_.load(); }
  size_t PooledFramesForTest();
  // At most this many change lists are kept; a consumer further behind gets
  // the whole frame.
  static constexpr size_t kHistory = 64;

 private:
  struct Pool;
  struct Change {
    uint64_t seq;
    std::vector<Rect> rects;
    bool listed;
  };
  void Run();
  void Step();
  bool WaitNext(bool published, SteadyClock::time_point stepStart);
  int64_t PeriodNs();
  void Notify();
  std::unique_ptr<SharedFrame> NewBuffer();
  void Log(std::string_view line) { if (logf_) logf_(line); }

  Capture* cap_;
  BGRACapture* bgraCap_;
  ChangeWaitCapture* waitCap_;
  bool kernelNotify_;
  LogFunc logf_;
  std::shared_ptr<Pool> pool_;
  bool runTask_;

  std::mutex mu_;
  std::condition_variable cv_;  // consumers came, or stop
  std::list<Consumer*> consumers_;
  FrameRef latest_;
  std::deque<Change> history_;
  uint64_t seq_ = 0, errSeq_ = 0, pointerSeq_ = 0;
  std::optional<Error> lastErr_;
  bool stop_ = false;
  bool refreshing_ = false;  // the kept frame waits for one capture after a quiet spell

  EventSet taskEv_;
  int wakeFd_ = -1;  // kicks and the stop reach a change wait through it
  std::atomic<int64_t> captures_{0};
  std::thread task_;
  std::once_flag onceStop_;
};

// ---- pixel formats ----

// Turns BGRA pixels into a client's pixel format. The server's own format is
// a plain copy.
class PixelTranslator {
 public:
  explicit PixelTranslator(const PixelFormat& pf = DefaultPixelFormat);
  bool Identity() const { return identity_; }
  int BytesPerPixel() const { return bpp_; }
  // Appends n pixels.
  void Append(std::vector<uint8_t>& out, const uint8_t* bgra, int n) const;
  // One pixel given as blue, green, red (Hextile's background).
  void AppendSolid(std::vector<uint8_t>& out, uint8_t b, uint8_t g, uint8_t r) const;
  // Whether a client's format can be translated; colour maps use ours.
  static bool Usable(const PixelFormat& pf);

 private:
  bool identity_ = true;
  int bpp_ = 4;
  bool bigEndian_ = false;
  uint32_t rtab_[256], gtab_[256], btab_[256];
};
// The fixed 3-3-2 map offered to colour-map clients, as a true-colour format.
PixelFormat ColourMapFormat();
// SetColourMapEntries with the 256 entries of that map.
std::vector<uint8_t> BuildColourMapEntries();

// ---- encodings ----

void writeRectHeader(std::vector<uint8_t>& buf, const Rect& r, int32_t enc);
// The header and then a Hextile (5) or Raw body.
void EncodeRectBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, int32_t enc,
                    const PixelTranslator& pt);
void encodeRawBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt);
void encodeHextileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt);
void encodeHextileTileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& t, const PixelTranslator& pt);
int32_t ChooseEncodingForPeer(const std::vector<int32_t>& encs);

std::vector<Rect> DirtyRectsBGRA(const BGRAFrame* prev, const BGRAFrame* cur, int tile);
std::vector<Rect> CoalesceKernelRects(const std::vector<Rect>& rects, const Rect& clip);
void sortByYThenX(std::vector<Rect>& rects);
std::vector<Rect> coalesceVertical(const std::vector<Rect>& rects);

// ---- buffered socket I/O ----

extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrTimeout;        // "i/o timeout"

class ConnIO {
 public:
  explicit ConnIO(int fd) : fd_(fd) {}
  // Reads exactly n bytes (EOF when none came, unexpected EOF when some did).
  Status ReadFull(uint8_t* p, size_t n);
  Status Skip(uint64_t n);
  void SetDeadline(std::optional<SteadyClock::time_point> d) { deadline_ = d; }
  void Write(const uint8_t* p, size_t n);
  void Write(const std::vector<uint8_t>& b) { Write(b.data(), b.size()); }
  Status Flush();
  // Flushes what is buffered, then sends b straight from its own buffer.
  Status WriteNow(const std::vector<uint8_t>& b);
  int fd() const { return fd_; }

 private:
  Status Fill();
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
  uint8_t rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
  std::vector<uint8_t> wbuf_;
};

// ---- connection state ----

// A server message waiting in order behind the updates already built.
struct ControlEvent {
  enum Kind { kFenceReply, kPixelFormat, kEndOfContinuousUpdates } kind;
  uint32_t flags = 0;
  std::vector<uint8_t> payload;
  PixelFormat pf;
};

struct EncodingSettings {
  int32_t chosenEnc = kEncRaw;
  bool cursorPseudoEnabled = false;
  bool fenceSupported = false;
  bool continuousUpdatesSupported = false;
  bool desktopSizeSupported = false;
  bool hextileOffered = false;  // where a connection goes once ZRLE broke
  int8_t tightJpegQuality = -1;
  int8_t tightCompressLevel = -1;
};

struct connState {
  int width = 0, height = 0;  // may change by DesktopSize
  PixelFormat pixelFormat = DefaultPixelFormat;

  std::mutex updateMu;
  bool updateRequested = false;
  Rect updateRect;
  bool updateIncr = false;
  bool continuousUpdatesActive = false;
  Rect continuousUpdatesRect;
  EncodingSettings enc;           // written by the reader under updateMu
  bool endOfCUSent = false;       // the first -313 listing was answered
  std::deque<ControlEvent> control;
  std::condition_variable controlRoom;

  // Pointer state (reader, and the producer's held-move follow-up).
  std::mutex pointerMu;
  std::atomic<uint8_t> lastButtons{0};
  uint16_t lastPointerX = 0, lastPointerY = 0;
  bool havePointerPos = false;
  int64_t lastButtonEventTimeNs = 0;  // Unix ns; 0 until the first
  std::optional<std::pair<uint16_t, uint16_t>> heldMove;  // dropped by the 8 px rule
  int64_t heldMoveAtNs = 0;
  std::set<uint32_t> keysDown;

  uint64_t lastCursorHash = 0;
  uint32_t fenceCounter = 0;
  std::set<uint8_t> unknownMsgLogged;

  EventSet* events = nullptr;  // the producer's notices
  void kick();
};

// Producer notices.
inline constexpr uint32_t kEvKick = 1, kEvWake = 2, kEvRoom = 4, kEvStop = 8, kEvControl = 16, kEvPointer = 32;

// The pace of one producer: active period, idle back-off and adaptation.
class ProducerPacer {
 public:
  explicit ProducerPacer(int frameRate);
  int64_t BasePeriodNs() const { return base_; }
  int64_t ActivePeriodNs() const { return active_; }
  int IdleStep() const { return idle_; }
  // The delay the timer restarts with.
  int64_t IdleDelayNs() const;
  void Activate() { idle_ = -1; }
  void AdvanceIdle() { idle_ = idle_ < 3 ? idle_ + 1 : 3; }
  // After an update that took totalUs; returns true when the period changed.
  bool Adapt(int64_t totalUs);

 private:
  int64_t base_, active_;
  int idle_ = -1;
};
int64_t computeAdaptivePeriod(int64_t totalUs, int64_t basePeriodNs);

// Clock of the pointer handling and the local-pointer watcher (Unix ns).
extern std::function<int64_t()> unixNanoNow;

// ---- server internals ----

struct ServerShared;  // fields the connections, producer and watcher share

// The decision of the local-pointer watcher for one reading.
struct LocalPointerJudge {
  bool haveLast = false;
  int lastX = 0, lastY = 0;
  // Returns the new localUserActiveUntil or 0 when unchanged. A reading at
  // one of the positions remote moves produced lately is the viewer's own.
  int64_t Observe(int x, int y, int64_t nowNs, int64_t lastInjectionAtNs, uint64_t injected1 = ~0ull,
                  uint64_t injected2 = ~0ull);
};

// Backs failed VNC authentication off per source address.
class AuthBackoff {
 public:
  explicit AuthBackoff(std::function<SteadyClock::time_point()> now = SteadyClock::now) : now_(std::move(now)) {}
  bool Blocked(const std::string& addr);
  void Failure(const std::string& addr);
  void Success(const std::string& addr);

 private:
  struct Entry {
    int fails = 0;
    SteadyClock::time_point until{};
    std::chrono::seconds next{10};
  };
  std::function<SteadyClock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> m_;
};

// Bytes of the messages the server builds.
std::vector<uint8_t> buildServerInit(int w, int h, const PixelFormat& pf, const std::string& name);
std::vector<uint8_t> buildServerFence(uint32_t counter);
std::vector<uint8_t> buildFenceMessage(uint32_t flags, const std::vector<uint8_t>& payload);
Result<std::vector<uint8_t>> vncEncryptChallenge(const std::string& password, const std::vector<uint8_t>& challenge);
bool constantTimeEqual16(const uint8_t* a, const uint8_t* b, size_t alen, size_t blen);
uint8_t bitReverse(uint8_t b);
std::pair<int, int> parseRFBVersion(const uint8_t v[12]);
std::string hashPwPrefix(const std::string& pw);

// One FramebufferUpdate; empty when it carries nothing.
std::vector<uint8_t> buildFramebufferUpdate(const BGRAFrame& f, const std::vector<Rect>& rects, int32_t enc,
                                            const PixelTranslator& pt, std::optional<Rect> desktopSize);

// Go's %v of an int list: "[1 2 3]".
std::string FormatIntList(const std::vector<int32_t>& v);

}  // namespace qmesh::vnc
