/*
 * Registers a handful of commands that exist only for testing, then feeds JSON request lines to a
 * PipeHost and compares the reply lines with exact texts. The command bodies and the tests share
 * two globals: a run counter, and a pointer to a promise that can hold one command in flight. Most
 * tests start the host first, send requests, then read replies; the last one skips the start and
 * calls the request handler directly. Replies are matched by id where many calls overlap, and by
 * order where one call is sent at a time.
 */
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include <fmt/format.h>

#include "lib/json/parse.h"
#include "support/pipe_host.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;

namespace {
// Never reset, so a test has to compare it with a value read beforehand.
std::atomic<int> g_body_runs{0};
// While null, test_blocking_gate returns at once. A test that wants the call held sets this before
// sending the request, and the promise must live until that call has finished.
std::promise<void>* g_gate = nullptr;
}  // namespace

// Commands that exist only in the test program, one per execution mode.
QUILLET_COMMANDS(dispatch_test) {
  list.add("test_sync_echo", Mode::sync, {"text", "count"},
           [](App&, std::string text, uint32_t count) {
             ++g_body_runs;
             std::string out;
             // A count of 0 gives an empty string; "ab" with 2 gives "abab".
             for (uint32_t i = 0; i < count; ++i) out += text;
             return out;
           });
  list.add("test_blocking_fail", Mode::blocking, {}, [](App&) -> Status {
    return quillet::fail("quillet:dbOpen|disk | full");
  });
  // The body returns nothing, which is answered as null, and the optional parameter lets the key
  // be left out of the arguments.
  list.add("test_awaited_nothing", Mode::awaited, {"maybe"}, [](App&, std::optional<std::string> maybe) {
    ++g_body_runs;
  });
  list.add("test_blocking_gate", Mode::blocking, {"n"}, [](App&, uint64_t n) -> Result<uint64_t> {
    // A promise hands out its future only once, so a single gated call per promise is possible; a
    // second would throw here.
    if (g_gate) g_gate->get_future().wait();
    return n;
  });
  list.add("test_blocking_throws", Mode::blocking, {}, [](App&) -> uint32_t {
    throw std::runtime_error("boom");
  });
  list.add("test_sync_path", Mode::sync, {"name"}, [](App&, std::string name) {
    // The byte 0xff cannot occur in valid UTF-8. The request carries only the plain name "bad", so
    // the invalid byte first appears in the result and not in the parsed input.
    return std::filesystem::path("/tmp") / (name == "bad" ? std::string("bad\xff") : name);
  });
}

namespace quillet {
namespace {

using testing::PipeHost;

struct Exchange {
  std::string request;
  std::string reply;
};

TEST(Dispatch, RepliesAndErrorTexts) {
  PipeHost h;
  h.start();
  // Extra argument keys are ignored, `args` may be absent, and command names match exactly: case
  // counts, and a trailing space is kept, hence the double space in one error. 4294967296 is 2^32,
  // one more than a uint32_t holds. A request that lacks an id is answered with a null one.
  const std::vector<Exchange> cases = {
      {R"({"id":1,"cmd":"test_sync_echo","args":{"text":"ab","count":2,"extra":true}})", R"({"id":1,"ok":"abab"})"},
      {R"({"id":"s","cmd":"test_sync_echo","args":{"count":1}})",
       R"({"id":"s","err":"invalid args `text` for command `test_sync_echo`: command test_sync_echo missing required key text"})"},
      // Only the first bad argument in parameter order is told.
      {R"({"id":2,"cmd":"test_sync_echo","args":{"text":5,"count":-1}})",
       R"({"id":2,"err":"invalid args `text` for command `test_sync_echo`: invalid type: integer `5`, expected a string"})"},
      {R"({"id":3,"cmd":"test_sync_echo","args":{"text":"x","count":4294967296}})",
       R"({"id":3,"err":"invalid args `count` for command `test_sync_echo`: invalid value: integer `4294967296`, expected u32"})"},
      {R"({"id":4,"cmd":"test_blocking_fail"})", R"({"id":4,"err":"quillet:dbOpen|disk | full"})"},
      {R"({"id":5,"cmd":"test_awaited_nothing","args":{}})", R"({"id":5,"ok":null})"},
      {R"({"id":6,"cmd":"test_sync_ech"})", R"({"id":6,"err":"Command test_sync_ech not found"})"},
      {R"({"id":7,"cmd":"TEST_SYNC_ECHO"})", R"({"id":7,"err":"Command TEST_SYNC_ECHO not found"})"},
      {R"({"id":8,"cmd":"test_sync_echo "})", R"({"id":8,"err":"Command test_sync_echo  not found"})"},
      {R"({"id":9,"cmd":""})", R"({"id":9,"err":"Command  not found"})"},
      {R"({"id":10,"cmd":"test_blocking_throws"})", R"({"id":10,"err":"command task failed: boom"})"},
      {R"({"id":12,"cmd":"test_sync_path","args":{"name":"ok"}})", R"({"id":12,"ok":"/tmp/ok"})"},
      // A result without a JSON form fails the call instead of answering altered text.
      {R"({"id":13,"cmd":"test_sync_path","args":{"name":"bad"}})",
       R"({"id":13,"err":"path contains invalid UTF-8 characters"})"},
      {R"({"cmd":"get_app_info"})", R"({"id":null,"err":"invalid request: missing field `id`"})"},
      {R"([1,2])", R"({"id":null,"err":"invalid request: a request must be a JSON object"})"},
      {R"({"id":11,"cmd":"x","args":[]})", R"({"id":11,"err":"invalid request: `args` must be an object"})"},
  };
  for (const auto& c : cases) {
    h.send(c.request);
    auto line = h.next_line();
    ASSERT_TRUE(line) << c.request;
    EXPECT_EQ(*line, c.reply) << c.request;
  }
  h.send("{not json");
  auto bad = h.next_line();
  ASSERT_TRUE(bad);
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_EQ(bad->rfind(R"({"id":null,"err":"invalid request: )", 0), 0u) << *bad;
}

// Odd ids go to the blocking command and even ids to the sync one. Both get the same arguments,
// since each ignores the keys it does not declare. Replies may come in any order, so the test
// collects ids in a set, where a failed insert means a duplicate.
TEST(Dispatch, ManyConcurrentCallsAnsweredOnceEach) {
  PipeHost h;
  h.start();
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i)
    h.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{{"n":{},"text":"a","count":1}}}})", i,
                       i % 2 ? "test_blocking_gate" : "test_sync_echo", i));
  std::set<int64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    auto line = h.next_line();
    ASSERT_TRUE(line);
    auto v = json::parse_json_value(*line);
    ASSERT_TRUE(v) << *line;
    const json::Value* id = v->find("id");
    ASSERT_TRUE(id && id->is_u64());
    EXPECT_TRUE(v->find("ok")) << *line;
    EXPECT_TRUE(seen.insert(static_cast<int64_t>(id->as_u64())).second) << "answered twice: " << *line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
  // All 300 replies have been read by now; a short wait shows that no further line follows.
  EXPECT_FALSE(h.next_line(std::chrono::milliseconds(100)));
}

TEST(Dispatch, EndOfInputWaitsForCallsInFlight) {
  std::promise<void> gate;
  // Set before the host starts, so the command body is sure to find the gate.
  g_gate = &gate;
  PipeHost h;
  h.start();
  h.send(R"({"id":"late","cmd":"test_blocking_gate","args":{"n":42}})");
  h.close_input();
  // The call is still held; the host must not have ended.
  EXPECT_FALSE(h.next_line(std::chrono::milliseconds(100)));
  gate.set_value();
  auto line = h.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":"late","ok":42})");
  h.join();
  EXPECT_EQ(h.exit_code(), 0);
  g_gate = nullptr;
}

TEST(Dispatch, SyncCommandAnsweredBeforeHandlerReturns) {
  PipeHost h;  // not started: handle_request_line is called directly
  int before = g_body_runs.load();
  shell::handle_request_line(h.app(), R"({"id":1,"cmd":"test_sync_echo","args":{"text":"q","count":1}})");
  // Checked straight after the call with no waiting, so the body must have run inside
  // handle_request_line. The difference is used because earlier tests may have raised the counter.
  EXPECT_EQ(g_body_runs.load(), before + 1);
  auto line = h.next_line(std::chrono::milliseconds(500));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":1,"ok":"q"})");
}

}  // namespace
}  // namespace quillet
