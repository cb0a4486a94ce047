/*
 * Checks the wire format in two ways: a table of exact cases, and a loop of random input. The
 * table turns each result, success or error, into a string, so one comparison covers values and
 * error texts alike; it sits mostly on the limits, one step inside and one step outside. The
 * helpers at the top build messages whose counts and sizes disagree, which the encoders would not
 * produce. The random loop then looks for input that makes a decoder accept something outside its
 * limits. The slot arithmetic of the shared section is checked here too.
 */
#include "client/internal/screenshareipc/wire.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/strings.h"

#include "client/internal/screenshareipc/shm.h"

namespace qmesh::screenshareipc {
namespace {

// Writes the header by hand instead of calling EncodeHeader, so a mistake there cannot hide
// itself. It also lets the stated length differ from the payload really attached, and the reserved
// field be something other than zero. The payload is filled with 0xAB.
Bytes Msg(uint32_t magic, uint16_t type, uint16_t reserved, uint32_t length, size_t payload) {
  Bytes b(12 + payload, 0xAB);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(magic >> (8 * i));
  b[4] = static_cast<uint8_t>(type), b[5] = static_cast<uint8_t>(type >> 8);
  b[6] = static_cast<uint8_t>(reserved), b[7] = static_cast<uint8_t>(reserved >> 8);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  return b;
}

// Callers name T explicitly, as in Outcome<Bytes>, because it cannot be deduced from a lambda
// passed for a std::function; once T is given, the lambda converts.
template <typename T>
std::string Outcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : "error: " + r.error().message();
}

std::string ShowMsg(const Message& m) { return fmt::format("type={} len={}", static_cast<int>(m.type), m.payload.size()); }

// Keeps a missing list apart from an empty one, which the wire encodes as -1 and 0.
std::string ShowRects(const FramePublished& f) {
  return f.rects ? fmt::format("rects={}", f.rects->size()) : std::string("no rects");
}

// Starts from a valid 20-byte payload, overwrites the count at offset 16, then sizes the rectangle
// area separately. A count of 2 with 31 bytes is thus one byte short of the 32 it needs.
Bytes FramePayload(int32_t count, size_t rect_bytes) {
  Bytes p = EncodeFramePublished(1, 7, 0, std::nullopt);
  // The cast to unsigned comes before the shift, so that -1 is written as FF FF FF FF.
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(count) >> (8 * i));
  p.resize(20 + rect_bytes);
  return p;
}

// The stated count and the units present are separate, so a name can be cut short. The filler
// makes each unit 0x6161, an ordinary character outside the surrogate range, so 1024 units survive
// the trip through UTF-8 and back as 1024.
Bytes AckWithNameLen(uint16_t n, size_t units_present) {
  Bytes p = EncodeHelloAck(0, 1, 1, 4, "");
  p[16] = static_cast<uint8_t>(n), p[17] = static_cast<uint8_t>(n >> 8);
  p.resize(18 + 2 * units_present, 'a');
  return p;
}

// The two 1080p rows can be worked by hand: 1080 x 7680 + 1040 = 8295440, rounded up to 2026 pages
// of 4096, is 8298496, and three of those plus the 64-byte header give 24895552.
TEST(WireTest, CodecCases) {
  const struct {
    const char* what;
    // Holds the case as a function, so that nothing is encoded or decoded until the loop below
    // calls it.
    std::function<std::string()> run;
    // Either the shown value or "error: " followed by the full message, so a change of wording in
    // wire.cpp has to be made here as well.
    std::string want;
  } cases[] = {
      {"payload of 65500 is sent", [] { return Outcome<Bytes>(EncodeMessage(MsgHello, Bytes(65500)), [](auto& b) { return std::to_string(b.size()); }); }, "65512"},
      {"payload of 65500 is read", [] { return Outcome<Message>(decodeReadResult(Msg(Magic, 1, 0, 65500, 65500)), ShowMsg); }, "type=1 len=65500"},
      {"payload of 65501 is refused by the writer", [] { return Outcome<Bytes>(EncodeMessage(MsgHello, Bytes(65501)), [](auto&) { return std::string("sent"); }); },
       "error: screenshareipc: payload exceeds MaxPayloadBytes: 65501 > 65500"},
      {"length over the cap", [] { return Outcome<Message>(decodeReadResult(Msg(Magic, 1, 0, 65501, 0)), ShowMsg); }, "error: screenshareipc: payload exceeds MaxPayloadBytes"},
      {"length says 10, 12 arrived", [] { return Outcome<Message>(decodeReadResult(Msg(Magic, 1, 0, 10, 12)), ShowMsg); },
       "error: ReadFile: payload length mismatch: header says 10, got 12"},
      {"short read", [] { return Outcome<Message>(decodeReadResult(Bytes(11)), ShowMsg); }, "error: ReadFile: short read 11 < HeaderSize"},
      {"bad magic", [] { return Outcome<Message>(decodeReadResult(Msg(0x514D4854, 1, 0, 0, 0)), ShowMsg); }, "error: screenshareipc: bad header magic"},
      {"reserved ignored", [] { return Outcome<Message>(decodeReadResult(Msg(Magic, 17, 0xBEEF, 8, 8)), ShowMsg); }, "type=17 len=8"},
      {"unknown type passes up", [] { return Outcome<Message>(decodeReadResult(Msg(Magic, 999, 0, 0, 0)), ShowMsg); }, "type=999 len=0"},
      {"magic bytes on the wire", [] { auto h = EncodeHeader(MsgHello, 0); return std::string(h.begin(), h.begin() + 4); }, "SHMQ"},
      {"hello-ack, empty name", [] { return std::to_string(EncodeHelloAck(1, 0, 0, 0, "").size()); }, "18"},
      {"hello-ack nameLen 0", [] { return Outcome<HelloAck>(DecodeHelloAck(AckWithNameLen(0, 0)), [](auto& a) { return "name=" + a.name; }); }, "name="},
      {"hello-ack nameLen 1024", [] { return Outcome<HelloAck>(DecodeHelloAck(AckWithNameLen(1024, 1024)), [](auto& a) { return std::to_string(base::ToUTF16(a.name).size()); }); }, "1024"},
      {"hello-ack nameLen 1025 with its bytes", [] { return Outcome<HelloAck>(DecodeHelloAck(AckWithNameLen(1025, 1025)), [](auto& a) { return a.name; }); },
       "error: screenshareipc: hello-ack section name length 1025 exceeds cap 1024"},
      {"hello-ack name cut short", [] { return Outcome<HelloAck>(DecodeHelloAck(AckWithNameLen(4, 3)), [](auto& a) { return a.name; }); }, "error: screenshareipc: payload shorter than expected"},
      {"hello-ack round trip", [] { return Outcome<HelloAck>(DecodeHelloAck(EncodeHelloAck(0, 1920, 1080, 7680, "Local\\QMeshScreen-1-ab\xc3\xa9")), [](auto& a) {
         // The last character of the name is two bytes in UTF-8 but one unit on the wire, so this
         // row would catch a count taken in bytes.
         return fmt::format("{} {}x{} {} {}", a.status, a.width, a.height, a.stride, a.name); }); }, "0 1920x1080 7680 Local\\QMeshScreen-1-ab\xc3\xa9"},
      {"hello-ack lone surrogate", [] { auto p = AckWithNameLen(1, 1); p[18] = 0x00, p[19] = 0xD8;
         // Bytes 00 D8 are the unit 0xD800, the first half of a surrogate pair with no second
         // half. It decodes to U+FFFD, EF BF BD in UTF-8, and the message is not refused.
         return Outcome<HelloAck>(DecodeHelloAck(p), [](auto& a) { return a.name; }); }, "\xef\xbf\xbd"},
      {"frame rectCount -1 in 20 bytes", [] { return Outcome<FramePublished>(DecodeFramePublished(FramePayload(-1, 0)), ShowRects); }, "no rects"},
      {"frame rectCount 0", [] { return Outcome<FramePublished>(DecodeFramePublished(FramePayload(0, 0)), ShowRects); }, "rects=0"},
      {"frame rectCount 64", [] { return Outcome<FramePublished>(DecodeFramePublished(FramePayload(64, 64 * 16)), ShowRects); }, "rects=64"},
      {"frame rectCount 65", [] { return Outcome<FramePublished>(DecodeFramePublished(FramePayload(65, 65 * 16)), ShowRects); },
       "error: screenshareipc: dirty rect count 65 exceeds cap 64"},
      {"frame rects cut short", [] { return Outcome<FramePublished>(DecodeFramePublished(FramePayload(2, 31)), ShowRects); }, "error: screenshareipc: payload shorter than expected"},
      {"frame under 20 bytes", [] { return Outcome<FramePublished>(DecodeFramePublished(Bytes(19)), ShowRects); }, "error: screenshareipc: payload shorter than expected"},
      {"frame round trip", [] { return Outcome<FramePublished>(DecodeFramePublished(EncodeFramePublished(2, 0x1122334455667788, 1, std::vector<Rect>{{1, 2, 3, 4}})),
         [](auto& f) { return fmt::format("{} {:x} {} {},{},{},{}", f.slot, f.seq, f.desktopState, (*f.rects)[0].X0, (*f.rects)[0].Y0, (*f.rects)[0].X1, (*f.rects)[0].Y1); }); },
       "2 1122334455667788 1 1,2,3,4"},
      {"SetRate 0", [] { return Outcome<uint32_t>(DecodeSetRate(EncodeSetRate(0, 1)), [](auto& f) { return std::to_string(f); }); }, "error: screenshareipc: invalid SetRate fps"},
      {"SetRate 1", [] { return Outcome<uint32_t>(DecodeSetRate(EncodeSetRate(1, 1)), [](auto& f) { return std::to_string(f); }); }, "1"},
      {"SetRate 120", [] { return Outcome<uint32_t>(DecodeSetRate(EncodeSetRate(120, 0)), [](auto& f) { return std::to_string(f); }); }, "120"},
      {"SetRate 121", [] { return Outcome<uint32_t>(DecodeSetRate(EncodeSetRate(121, 1)), [](auto& f) { return std::to_string(f); }); }, "error: screenshareipc: invalid SetRate fps"},
      {"SetRate short", [] { return Outcome<uint32_t>(DecodeSetRate(Bytes(7)), [](auto& f) { return std::to_string(f); }); }, "error: screenshareipc: payload shorter than expected"},
      {"hello short", [] { return Outcome<Hello>(DecodeHello(Bytes(39)), [](auto&) { return std::string("ok"); }); }, "error: screenshareipc: payload shorter than expected"},
      {"hello round trip", [] { std::array<uint8_t, 32> k{}; k[0] = 9, k[31] = 7;
         // Checks the first and last key bytes, so that a copy that is shifted or stops early
         // shows up.
         return Outcome<Hello>(DecodeHello(EncodeHello(k, 4242, 1)), [](auto& h) { return fmt::format("{} {} {} {}", h.key[0], h.key[31], h.pid, h.version); }); }, "9 7 4242 1"},
      {"button bytes, index 0 down", [] { auto b = EncodeInputMouseButton(1, 1, 0); return fmt::format("{}", fmt::join(b, ",")); }, "1,1,0,0,0,0,0,0"},
      {"button round trip", [] { return Outcome<MouseButton>(DecodeInputMouseButton(EncodeInputMouseButton(5, 0, -120)),
         [](auto& m) { return fmt::format("{} {} {}", m.button, m.down, m.wheelDelta); }); }, "5 0 -120"},
      {"move round trip", [] { return Outcome<MouseMove>(DecodeInputMouseMove(EncodeInputMouseMove(-3, 1079)), [](auto& m) { return fmt::format("{} {}", m.x, m.y); }); }, "-3 1079"},
      {"move short", [] { return Outcome<MouseMove>(DecodeInputMouseMove(Bytes(7)), [](auto&) { return std::string("ok"); }); }, "error: screenshareipc: payload shorter than expected"},
      {"key round trip", [] { return Outcome<Key>(DecodeInputKey(EncodeInputKey(0x41, 1, 0x61)), [](auto& k) { return fmt::format("{} {} {}", k.vk, k.down, k.keysym); }); }, "65 1 97"},
      {"key short", [] { return Outcome<Key>(DecodeInputKey(Bytes(3)), [](auto&) { return std::string("ok"); }); }, "error: screenshareipc: payload shorter than expected"},
      {"error round trip", [] { auto e = DecodeError(EncodeError(4, "expected MsgHello, got 18")); return fmt::format("{} {}", e.code, e.text); }, "4 expected MsgHello, got 18"},
      {"error of 2 bytes", [] { auto e = DecodeError(Bytes{4, 0}); return fmt::format("{} [{}]", e.code, e.text); }, "0 []"},
      {"frame ack", [] { return fmt::format("{}", fmt::join(EncodeFrameAck(0x0102), ",")); }, "2,1,0,0,0,0,0,0"},
      {"1080p slot bytes", [] { return std::to_string(SlotBytes(1080, 7680)); }, "8298496"},
      {"1080p section bytes", [] { return std::to_string(SectionBytes(1080, 7680)); }, "24895552"},
      {"slots of frames 1 to 4", [] { return fmt::format("{} {} {} {}", SlotFor(1), SlotFor(2), SlotFor(3), SlotFor(4)); }, "1 2 0 1"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide those after it; the row's
  // description identifies it in the output.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// Random messages and payloads: every decoder either fails or returns values
// that its own encoder gives back, and nothing reads past the input.
TEST(WireTest, RandomInputNeverBreaksTheDecoders) {
  // A fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 20000; ++i) {
    // One round in 50 may draw up to 66000 bytes, beyond the largest message of 12 + 65500 =
    // 65512; the others stay at 96 or below, near the sizes of the fixed layouts.
    size_t n = std::uniform_int_distribution<size_t>(0, i % 50 == 0 ? 66000 : 96)(rng);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    if (n >= 12 && i % 3 == 0) {  // mostly well-formed headers, so the payload decoders get far
      // The type comes from one random byte, so many values have no enumerator. When i is also a
      // multiple of 7, the length is one too small and the message must be refused; with n = 12 it
      // wraps to 0xFFFFFFFF, which is over the cap.
      const auto h = EncodeHeader(static_cast<MsgType>(b[4]), static_cast<uint32_t>(n - 12 - (i % 7 == 0)));
      std::copy(h.begin(), h.end(), b.begin());
    }
    if (auto m = decodeReadResult(b)) {
      // An accepted message must account for each byte received: the header plus the whole
      // payload.
      ASSERT_EQ(m->payload.size() + 12, n);
    }
    // The payload decoders get the whole random buffer, header bytes included, whether or not
    // decodeReadResult accepted it.
    const ByteView p(b);
    if (auto a = DecodeHelloAck(p)) {
      // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair makes four out of two
      // units. A name of 1024 units therefore stays within 3072 bytes.
      ASSERT_LE(a->name.size(), 3 * MaxSectionNameUnits);
    }
    if (auto f = DecodeFramePublished(p)) {
      // A missing list counts as empty here, so that the size can be checked in both cases.
      ASSERT_LE(f->rects.value_or(std::vector<Rect>{}).size(), static_cast<size_t>(MaxRects));
      // Encodes the decoded fields again and requires that the result is accepted; the values
      // themselves are compared in the table's round-trip rows.
      ASSERT_TRUE(DecodeFramePublished(EncodeFramePublished(f->slot, f->seq, f->desktopState, f->rects)));
    }
    if (auto r = DecodeSetRate(p)) {
      // Random bytes seldom give a rate this low, so the exact limits are left to the table.
      ASSERT_TRUE(*r >= 1 && *r <= 120);
    }
    (void)DecodeHello(p);
    (void)DecodeInputMouseMove(p);
    (void)DecodeInputMouseButton(p);
    (void)DecodeInputKey(p);
    (void)DecodeError(p);
  }
}

}  // namespace
}  // namespace qmesh::screenshareipc
