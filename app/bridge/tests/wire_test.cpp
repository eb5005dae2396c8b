// Byte-for-byte checks of the request encoding and reply decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/bridge/engine_api.h"
#include "app/bridge/wire.h"

namespace qvr::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Nested brace lists convert to Bytes here, so an expected message can mix literal bytes with
// str() results in wire order.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the count-prefixed form by hand rather than through RequestWriter, so the expectations
// stay independent of the code being tested. str("14:0") gives 04 00 00 00 31 34 3A 30.
Bytes str(const std::string& s) {
  Bytes out;
  out.reserve(4 + s.size());
  auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

TEST(RequestWriter, EncodesTheDocumentedRequests) {
  // connect_input("x")
  wire::RequestWriter connect(wire::heapBufferOps());
  // The count comes first as four little-endian bytes, then the single byte 0x78 for 'x', with no
  // terminator.
  connect.string("x");
  EXPECT_EQ(connect.copy(), (Bytes{0x01, 0x00, 0x00, 0x00, 0x78}));

  // last_events(since 7, limit 50)
  wire::RequestWriter last(wire::heapBufferOps());
  // Fields sit back to back without padding: eight bytes for 7, then four for 50 (0x32).
  last.u64(7).u32(50);
  EXPECT_EQ(last.copy(), (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0}));

  // add_route("a", "b", -2, [0, 9]) and send with the panic flag
  wire::RequestWriter route(wire::heapBufferOps());
  // The negative number travels as two's complement: -2 is 0xFFFFFFFE, stored lowest byte first as
  // FE FF FF FF.
  route.string("a").string("b").i32(-2).bytes(Bytes{0, 9}).boolean(true);
  EXPECT_EQ(route.copy(),
            concat({str("a"), str("b"), {0xFE, 0xFF, 0xFF, 0xFF}, {2, 0, 0, 0, 0, 9}, {1}}));
}

TEST(RequestWriter, GrowsThroughTheResizeFunctionKeepingEveryByte) {
  // Static, because ops.resize is a plain function pointer and its lambda can capture nothing. The
  // reset on the next line keeps the count right when the test is repeated in one process.
  static int resizes = 0;
  resizes = 0;
  wire::BufferOps ops = wire::heapBufferOps();
  // Holds the real resize function before ops.resize is replaced, so the counting lambda can
  // forward to it.
  static auto* heapResize = ops.resize;
  ops.resize = [](std::uint8_t* b, std::int32_t o, std::int32_t n) {
    ++resizes;
    return heapResize(b, o, n);
  };
  // Starting at 4 bytes forces growth: the string's count needs 5 bytes and gives capacity 8, then
  // its 1000 characters need 1005 and give 1024. The final eight bytes end at 1013 and fit.
  wire::RequestWriter w(ops, 4);
  std::string text(1000, 'z');
  w.u8(0xAB).string(text).u64(0x0102030405060708ULL);
  EXPECT_GT(resizes, 0);
  EXPECT_GE(w.capacity(), w.length());
  Bytes expected = concat({{0xAB}, str(text), {8, 7, 6, 5, 4, 3, 2, 1}});
  EXPECT_EQ(w.copy(), expected);
  auto released = w.release();
  EXPECT_EQ(released.length, static_cast<std::int32_t>(expected.size()));
  // After release() the writer's destructor no longer frees the buffer, so the test must.
  // std::free matches the calloc/realloc pair behind heapBufferOps().
  std::free(released.buffer);
}

// Memory is obtained at the first non-empty write, so a writer that was never written to hands
// over null and zero.
TEST(RequestWriter, AnEmptyRequestHasNoBuffer) {
  wire::RequestWriter w(wire::heapBufferOps());
  auto released = w.release();
  EXPECT_EQ(released.buffer, nullptr);
  EXPECT_EQ(released.length, 0);
}

TEST(ReplyReader, DecodesAnIdleStatsReply) {
  Bytes reply(1 + 16 + 4 + 4, 0);  // status 0, total, dropped, active notes, no kinds
  auto r = reply::open(reply, "stats");
  StatsDto s = r.stats();
  r.expectEnd();
  EXPECT_EQ(s, StatsDto{});
}

TEST(ReplyReader, DecodesEventsWithPresentAndAbsentOptionals) {
  // In the fourth group each optional is a presence byte followed by its value: channel 0, note
  // 0x3C (60), velocity 0x64 (100). Channel 0 shows that a present zero differs from an absent
  // value.
  Bytes noteOn = concat({{42, 0, 0, 0, 0, 0, 0, 0},
                         str("14:0"),
                         str("note_on"),
                         {0x01, 0x00, 0x01, 0x3C, 0x01, 0x64},
                         {0, 0, 0, 0, 0, 0, 0xF8, 0x3F},  // 1.5
                         {3, 0, 0, 0, 0x90, 0x3C, 0x64},
                         str("")});
  // An absent optional takes just its zero presence byte, so three bytes cover channel, note and
  // velocity here.
  Bytes clock = concat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                        str("MIDI Velmora"),
                        str("system_realtime"),
                        {0x00, 0x00, 0x00},
                        {0, 0, 0, 0, 0, 0, 0, 0},
                        {1, 0, 0, 0, 0xF8},
                        str("20:0")});
  Bytes reply = concat({{0x00, 2, 0, 0, 0}, noteOn, clock});
  auto r = reply::open(reply, "last_events");
  // 35 is the smallest possible event: 8 for seq, 4 for each of the two empty strings, 3 absent
  // optionals, 8 for the delta, 4 for an empty raw list and 4 for an empty destination.
  auto events = r.list(35, [](wire::ReplyReader& x) { return x.event(); });
  r.expectEnd();
  // ASSERT rather than EXPECT, since the lines below index into the list and must not run if it is
  // short.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 42u);
  EXPECT_EQ(events[0].source, "14:0");
  EXPECT_EQ(events[0].channel, std::optional<std::uint8_t>(0));
  EXPECT_EQ(events[0].note, std::optional<std::uint8_t>(60));
  EXPECT_EQ(events[0].velocity, std::optional<std::uint8_t>(100));
  EXPECT_DOUBLE_EQ(events[0].delta_ms, 1.5);
  EXPECT_EQ(events[0].raw, (Bytes{0x90, 0x3C, 0x64}));
  EXPECT_EQ(events[1].seq, UINT64_MAX);
  EXPECT_FALSE(events[1].channel || events[1].note || events[1].velocity);
  EXPECT_EQ(events[1].destination, "20:0");
}

TEST(ReplyReader, DecodesTimedEventsAsTheEventFollowedByItsTime) {
  Bytes clock = concat({{7, 0, 0, 0, 0, 0, 0, 0},
                        str("14:0"),
                        str("system_realtime"),
                        {0x00, 0x00, 0x00},
                        {0, 0, 0, 0, 0, 0, 0, 0},
                        {1, 0, 0, 0, 0xF8},
                        str("")});
  // 1767225600123456789 ns since the epoch, then a second record cut short.
  Bytes time = {0x15, 0xCD, 0x55, 0xF5, 0x51, 0x72, 0x86, 0x18};
  Bytes reply = concat({{0x00, 1, 0, 0, 0}, clock, time});
  auto r = reply::open(reply, "last_timed_events");
  // The smallest timed event is the 35 bytes of an event plus 8 for its time.
  auto events = r.list(43, [](wire::ReplyReader& x) { return x.timedEvent(); });
  r.expectEnd();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].time_ns, 1767225600123456789ull);
  EXPECT_EQ(events[0].event.seq, 7u);
  EXPECT_EQ(events[0].event.raw, (Bytes{0xF8}));

  // The count check lets this through: 58 bytes follow the count, and 58 / 43 still allows one
  // record. The failure comes later, when the eight-byte time finds three bytes left.
  Bytes cut = concat({{0x00, 1, 0, 0, 0}, clock, {0x15, 0xCD, 0x55}});
  auto c = reply::open(cut, "last_timed_events");
  EXPECT_THROW(c.list(43, [](wire::ReplyReader& x) { return x.timedEvent(); }),
               wire::MalformedReply);
}

TEST(ReplyOpen, ErrorAndFaultRepliesBecomeTheirExceptionsWithTheExactText) {
  const std::string loop = "loop detected: 20:0 \u2192 14:0";
  Bytes error = concat({{0x01}, str(loop)});
  // Written as try/catch because EXPECT_THROW checks the exception's type but not its text.
  try {
    reply::open(error, "add_route");
    FAIL() << "no exception";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), loop);
  }

  Bytes fault = concat({{0x03}, str("engine fault in send: boom")});
  try {
    reply::open(fault, "send");
    FAIL() << "no exception";
  } catch (const EngineFault& e) {
    EXPECT_EQ(std::string(e.what()), "engine fault in send: boom");
  }

  // A lone status byte of 2 and a reply with no status at all must both surface as EngineFault.
  EXPECT_THROW(reply::open(Bytes{0x02}, "send"), EngineFault);
  EXPECT_THROW(reply::open(Bytes{}, "send"), EngineFault);
  // An error reply whose text is cut short is a fault, not an error.
  EXPECT_THROW(reply::open(Bytes{0x01, 5, 0, 0, 0, 'a'}, "send"), EngineFault);
}

// A payload that must fail when read as a string; `what` names the case in the failure output.
struct MalformedCase {
  const char* what;
  Bytes payload;
};

TEST(ReplyReader, RejectsMalformedPayloads) {
  const MalformedCase cases[] = {
      {"truncated count", {1, 0}},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"count beyond the bytes left", {0x10, 0, 0, 0, 'a', 'b'}},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    wire::ReplyReader r(c.payload);
    EXPECT_THROW(r.string(), wire::MalformedReply) << c.what;
  }
  // Named vectors, because a reader keeps only a view of its bytes and they must outlive it. The
  // count in longList is 65536, with two bytes behind it.
  const Bytes two{2}, trailingBytes{1, 9}, longList{0x00, 0x00, 0x01, 0x00, 0, 0};
  wire::ReplyReader boolean(two);
  EXPECT_THROW(boolean.boolean(), wire::MalformedReply);
  wire::ReplyReader trailing(trailingBytes);
  // The first byte is a good boolean, so the failure below is due solely to the unread 9.
  EXPECT_TRUE(trailing.boolean());
  EXPECT_THROW(trailing.expectEnd(), wire::MalformedReply);
  // A list whose count promises more records than the bytes can hold.
  wire::ReplyReader list(longList);
  // Two bytes at two per record leave room for one record, so the count is refused before storage
  // is reserved or a record is read.
  EXPECT_THROW(list.list(2, [](wire::ReplyReader& x) { return x.note(); }), wire::MalformedReply);
}

TEST(Utf8, StrictValidation) {
  // The text is a std::string so that the NUL case can give its length explicitly; a plain literal
  // would end at the NUL.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u2192\U0001F3B9", true},
      {"\xEF\xBB\xBF", true},          // BOM is a valid character
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", false},     // overlong, 4 bytes
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x86", false},             // truncated sequence
      {"\x80", false},                 // lone continuation byte
      {"a\xFF", false},                // never valid
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(wire::isValidUtf8(c.text), c.valid) << c.text;

  // The count of 2 is correct, so it is the text check that fails: C3 opens a two-byte sequence,
  // but 28 is not a continuation byte.
  Bytes bad = concat({{2, 0, 0, 0}, {0xC3, 0x28}});
  wire::ReplyReader r(bad);
  EXPECT_THROW(r.string(), wire::MalformedReply);
}

}  // namespace
}  // namespace qvr::ui
