/*
 * Runs whole chat turns against a fake local HTTP server and checks the bytes sent, the answer,
 * the progress states, the history and the release of the request slot. The fixture answers on
 * three routes; conversation() builds normalized settings with one image, and send() adds the
 * shared schema and the fixture's slot. Expected bodies are put together from the same constants,
 * so request and expectation stay in step. Tests about failure, cancelling and waiting put their
 * own handler on the server before they send. The last three tests call the schema, message and
 * prompt helpers directly, without a server.
 */
#include "ai/local_ai/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "ai/local_ai/reporters.h"
#include "ai/local_ai/settings.h"
#include "services/event_recorder.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::ai::local_ai {

using local_ai_stream::LocalAiAnswer;
using local_ai_stream::LocalAiProgressUpdate;

namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

// A parse error is recorded as a non-fatal failure and gives a default value, so the test goes on
// to its own checks. ASSERT_TRUE cannot be used here, as it needs a function returning void.
json::Value doc(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(*v) : json::Value();
}

const char* const kSchema = R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})";
// kSchema as it must be sent: the closing "additionalProperties" is appended after the keys
// already there. Its place matters, since bodies are compared as text.
const std::string kStrict =
    R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],"additionalProperties":false})";
// The inline instruction and schema as they stand inside a JSON string.
const std::string kInline =
    R"(\n\nReturn exactly one JSON object matching this JSON Schema. Do not use Markdown or add explanatory text:\n)"
    R"({\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"integer\"}},\"required\":[\"a\"],\"additionalProperties\":false})";
// The three routes carry this image differently: the whole part in the OpenAI form, the data URL
// alone for LM Studio, and only the base64 text "iVBO" for Ollama.
const char* const kMedia = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}})";

// The answer comes fenced as a Markdown JSON block; the fence is taken off.
const std::string kOpenAiReply =
    "data: {\"choices\":[{\"delta\":{\"content\":\"```json\\n{\\\"a\\\":1}\\n```\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";
// LM Studio's own route gives the answer inside the closing chat.end event, without any delta
// before it, so the text has to be read from "result".
const std::string kLmStudioReply =
    "event: chat.end\ndata: {\"type\":\"chat.end\",\"result\":{\"output\":[{\"type\":\"message\",\"content\":"
    "\"{\\\"a\\\":1}\"}],\"stats\":{\"input_tokens\":3,\"total_output_tokens\":4}}}\n\n";
// Ollama's own route streams one JSON document per line, without "data:" prefixes; "done" marks
// the end.
const std::string kOllamaReply =
    "{\"message\":{\"role\":\"assistant\",\"content\":\"{\\\"a\\\":1}\"},\"done\":true,\"done_reason\":\"stop\"}\n";

// A fake local server answering {"a":1} on each of the three routes.
class LocalAiChat : public ::testing::Test {
 protected:
  // The path alone decides the reply, so a request to a wrong route gets a 404 and fails its turn.
  // The OpenAI reply is cut after 30 bytes, inside the JSON of its first event, so the client must
  // join both pieces before it can parse it.
  LocalAiChat() {
    server_.on([](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1/chat/completions")
        test::reply_in_pieces(res, "text/event-stream", {kOpenAiReply.substr(0, 30), kOpenAiReply.substr(30)});
      else if (req.path == "/api/v1/chat")
        test::reply_in_pieces(res, "text/event-stream", {kLmStudioReply});
      else if (req.path == "/api/chat")
        test::reply_in_pieces(res, "application/x-ndjson", {kOllamaReply});
      else
        res.status = 404;
    });
  }

  // The base URL is given with "/v1" for each provider. The native routes are still expected at
  // "/api/v1/chat" and "/api/chat", so that suffix must not end up in front of them. The history
  // starts empty, and the image waits in media_parts until the first turn is sent.
  LocalAiConversation conversation(const std::string& provider, const std::string& effort, const std::string& model) {
    LocalAiSettings s;
    s.provider = provider;
    s.base_url = server_.base() + "/v1";
    s.model = model;
    s.reasoning_effort = effort;
    auto normal = normalize_local_ai_settings(s, true);
    EXPECT_TRUE(normal.ok()) << normal.error();
    LocalAiConversation c;
    c.settings = *normal;
    c.media_parts.push_back(doc(kMedia));
    return c;
  }

  // The conversation is passed by reference because a turn that succeeds adds to its history. The
  // default token has no stop state, so such a send cannot be cancelled.
  Result<LocalAiAnswer> send(LocalAiConversation& c, std::string_view prompt, std::stop_token token = {}) {
    return send_local_ai_chat(slot_, c, prompt, doc(kSchema), token);
  }

  FakeHttpServer server_;
  // Each test gets a fixture of its own, so the slot starts free and the server's request count at
  // zero.
  LocalAiRequestSlot slot_;
};

// The schema travels in one place only: as response_format, or, with inline_schema, as an
// instruction at the end of the prompt text. The image part stands before the text.
std::string openai_body(const std::string& model, bool inline_schema) {
  std::string body = R"({"model":")" + model + R"(","messages":[{"role":"user","content":[)" + kMedia +
                     R"(,{"type":"text","text":"Describe.)" + (inline_schema ? kInline : "") +
                     R"("}]}],"stream":true,"stream_options":{"include_usage":true},"max_tokens":8192)";
  if (!inline_schema)
    body += R"(,"response_format":{"type":"json_schema","json_schema":{"name":"quillet_result","strict":true,"schema":)" +
            kStrict + "}}";
  return body + "}";
}

// This body has no field for a schema, so the instruction is always part of the text. The messages
// become one flat list of items in which "user turn:" marks where a message begins.
std::string lmstudio_body(const std::string& effort) {
  return R"({"model":"m","input":[{"type":"text","content":"\nuser turn:\n"},)"
         R"({"type":"image","data_url":"data:image/png;base64,iVBO"},{"type":"text","content":"Describe.)" +
         kInline + R"("}],"reasoning":")" + effort + R"(","stream":true,"store":false,"max_output_tokens":8192})";
}

// The think argument is raw JSON: a level comes with its quotes ("medium"), while on and off
// become bare true and false. The schema goes into "format" unless it is inline, and the inline
// text still stands before the message's closing line break.
std::string ollama_body(const std::string& model, const std::string& think, bool inline_schema) {
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" +
         R"(Attached images are ordered to match the numbered image markers below.\n[Attached image 1]\nDescribe.)" +
         (inline_schema ? kInline : "") + R"(\n","images":["iVBO"]}],"think":)" + think +
         R"(,"stream":true,"options":{"num_predict":8192})" + (inline_schema ? "" : ",\"format\":" + kStrict) + "}";
}

TEST_F(LocalAiChat, EachRouteSendsItsBodyByteForByte) {
  struct Row {
    std::string provider, effort, model, path, body;
  };
  // With effort "auto" both providers use the OpenAI route; the other efforts listed go to the
  // provider's own route. A model ending in "-cloud" gets the schema inline on either Ollama
  // route, so neither response_format nor "format" may show up in its body.
  const Row rows[] = {
      {"lmstudio", "auto", "m", "/v1/chat/completions", openai_body("m", false)},
      {"lmstudio", "high", "m", "/api/v1/chat", lmstudio_body("high")},
      {"ollama", "auto", "m", "/v1/chat/completions", openai_body("m", false)},
      {"ollama", "auto", "m-cloud", "/v1/chat/completions", openai_body("m-cloud", true)},
      {"ollama", "medium", "m", "/api/chat", ollama_body("m", "\"medium\"", false)},
      {"ollama", "on", "m-cloud", "/api/chat", ollama_body("m-cloud", "true", true)},
      {"ollama", "off", "m", "/api/chat", ollama_body("m", "false", false)},
  };
  for (const auto& row : rows) {
    const std::string label = row.provider + " " + row.effort + " " + row.model;
    LocalAiConversation c = conversation(row.provider, row.effort, row.model);
    // The rows share one server, so requests are counted from here. Exactly one more means that no
    // probe or second try went out.
    const size_t before = server_.request_count();
    auto answer = send(c, "Describe.");
    ASSERT_TRUE(answer.ok()) << label << ": " << answer.error();
    // Three reply formats must give the same text. On the OpenAI route this also shows that the
    // Markdown fence was removed.
    EXPECT_EQ(answer->text, "{\"a\":1}") << label;
    ASSERT_EQ(server_.request_count(), before + 1) << label;
    const auto request = server_.requests().back();
    EXPECT_EQ(request.path, row.path) << label;
    EXPECT_EQ(request.body, row.body) << label;
    EXPECT_EQ(request.header("Content-Type"), "application/json") << label;
    EXPECT_FALSE(request.has_header("Accept")) << label;

    // The turn joins the history: the user message as sent, then the answer.
    ASSERT_EQ(c.history.size(), 2u) << label;
    EXPECT_EQ(json::write_compact(c.history[1]), R"({"role":"assistant","content":"{\"a\":1}"})") << label;
    // The history keeps content parts in the OpenAI form whichever route was used, with the image
    // first. The native bodies therefore have to be converted from it for each request.
    const json::Value* content = c.history[0].find("content");
    ASSERT_TRUE(content && content->is_array() && content->as_array().size() == 2) << label;
    EXPECT_EQ(content->as_array()[0], doc(kMedia)) << label;
  }
}

TEST_F(LocalAiChat, LaterTurnsCarryTheMediaInTheHistoryOnly) {
  LocalAiConversation c = conversation("ollama", "medium", "m");
  ASSERT_TRUE(send(c, "Describe.").ok());
  auto second = send(c, "Again.");
  ASSERT_TRUE(second.ok()) << second.error();
  // Two turns give user, assistant, user, assistant. The third entry holds text only, because the
  // image was added to the first user message alone.
  ASSERT_EQ(c.history.size(), 4u);
  EXPECT_EQ(json::write_compact(c.history[2]), R"({"role":"user","content":[{"type":"text","text":"Again."}]})");
  auto body = doc(server_.requests().back().body);
  // The whole history is sent again, so the image reaches the server through the first message.
  // The second message keeps the opening sentence but has no marker and an empty image list.
  EXPECT_EQ(json::write_compact(*body.find("messages")),
            R"([{"role":"user","content":"Attached images are ordered to match the numbered image markers below.\n)"
            R"([Attached image 1]\nDescribe.\n","images":["iVBO"]},{"role":"assistant","content":"{\"a\":1}"},)"
            R"({"role":"user","content":"Attached images are ordered to match the numbered image markers below.\n)"
            R"(Again.\n","images":[]}])");
}

TEST_F(LocalAiChat, FailedTurnsLeaveTheHistoryAlone) {
  // The three ways to fail are an HTTP error, whose message is taken from the body; a stream that
  // stops without "[DONE]" although its finish_reason is "stop"; and a complete stream whose fence
  // is marked yaml, not json.
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string error;
  } cases[] = {
      {404, "application/json", "{\"error\":{\"message\":\"model not found\"}}",
       "quillet:localAiRequestFailed|HTTP 404 Not Found: model not found"},
      {200, "text/event-stream", "data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\n",
       "quillet:localAiResponseIncomplete"},
      {200, "text/event-stream",
       "data: {\"choices\":[{\"delta\":{\"content\":\"```yaml\\n{}\\n```\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       "quillet:localAiResponseInvalid"},
  };
  for (const auto& c : cases) {
    // Capturing the row by reference works because send() blocks until the reply is handled,
    // within the same pass of the loop.
    server_.on([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    LocalAiConversation conv = conversation("lmstudio", "auto", "m");
    // The callback shares ownership of the list, so the list lasts as long as the conversation
    // holds the callback.
    auto states = std::make_shared<std::vector<std::string>>();
    conv.progress = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
        [states](LocalAiProgressUpdate u) { states->push_back(u.state); });
    auto answer = send(conv, "Describe.");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(conv.history.empty());
    EXPECT_EQ(states->back(), "failed");
  }
  // The slot was given back every time.
  EXPECT_TRUE(slot_.semaphore().try_acquire());
}

TEST_F(LocalAiChat, ACancelledTokenSendsNothing) {
  LocalAiConversation c = conversation("ollama", "auto", "m");
  auto states = std::make_shared<std::vector<std::string>>();
  c.progress = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [states](LocalAiProgressUpdate u) { states->push_back(u.state); });
  std::stop_source stop;
  // The stop is requested before the send, so the turn must end before it reaches the network. It
  // still reports "waiting" first, then "cancelled".
  stop.request_stop();
  auto answer = send(c, "Describe.", stop.get_token());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "quillet:automationPreparationCancelled");
  EXPECT_EQ(*states, (std::vector<std::string>{"waiting", "cancelled"}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(c.history.empty());
}

TEST_F(LocalAiChat, CancellingAfterTheAnswerStillKeepsTheTurn) {
  server_.on([](const httplib::Request&, httplib::Response& res) {
    // This reply is one plain JSON document although the request asks for a stream, and its answer
    // is an array, not an object. Both are accepted.
    res.set_content("{\"choices\":[{\"message\":{\"content\":\"[1]\"},\"finish_reason\":\"stop\"}]}",
                    "application/json");
  });
  LocalAiConversation c = conversation("ollama", "auto", "m");
  std::stop_source stop;
  auto states = std::make_shared<std::vector<std::string>>();
  c.progress = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [states, &stop](LocalAiProgressUpdate u) {
        if (u.state == "answering") stop.request_stop();  // the whole reply is in by now
        states->push_back(u.state);
      });
  auto answer = send(c, "Describe.", stop.get_token());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text, "[1]");
  // The last state is "cancelled" although the call returns the answer and keeps both messages.
  // Code that must know whether a turn counted has to go by the result, not by the last state.
  EXPECT_EQ(*states, (std::vector<std::string>{"waiting", "answering", "cancelled"}));
  EXPECT_EQ(c.history.size(), 2u);
}

TEST_F(LocalAiChat, OneRequestAtATimeInTheProcess) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server_.on([&](const httplib::Request& req, httplib::Response& res) {
    // Only the first prompt is held back, which keeps the slot taken for as long as the test
    // needs. The 10 s bound lets the handler finish even if release is never set.
    if (req.body.find("first") != std::string::npos) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    test::reply_in_pieces(res, "text/event-stream", {kOpenAiReply});
  });
  LocalAiConversation a = conversation("ollama", "auto", "m");
  LocalAiConversation b = conversation("ollama", "auto", "m");
  auto b_states = std::make_shared<std::vector<std::string>>();
  b.progress = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [b_states](LocalAiProgressUpdate u) { b_states->push_back(u.state); });
  // Both results begin as errors, so only a send that really succeeded can pass the checks below.
  Result<LocalAiAnswer> first = Error{}, second = Error{};
  std::thread ta([&] { first = send(a, "first"); });
  // The second thread may start only once the first request has reached the server; otherwise it
  // could take the slot first and the roles would be swapped.
  EXPECT_TRUE(test::wait_until([&] { return server_.request_count() == 1; }));
  std::thread tb([&] { second = send(b, "second"); });
  // Seeing one waiter in the queue gives the next check its meaning: the server's count is still 1
  // because the second send is held at the slot, not because its thread has yet to start.
  EXPECT_TRUE(test::wait_until([&] { return slot_.semaphore().queued() == 1; }))
      << "the second request waits for the slot";
  EXPECT_EQ(server_.request_count(), 1u);
  {
    // The flag is set under the mutex, so the handler cannot miss the wake-up between testing
    // release and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The results and b_states are written by these threads, so they may be read only after both
  // joins.
  ta.join();
  tb.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(b_states->front(), "waiting");
  EXPECT_EQ(b_states->back(), "completed");
}

TEST_F(LocalAiChat, CancellingEndlessReasoningEndsAtOnceAndReportsCancelled) {
  // The server reasons until the client goes away (or the test ends).
  auto stop_server = std::make_shared<std::atomic<bool>>(false);
  server_.on([stop_server](const httplib::Request&, httplib::Response& res) {
    // The provider is called again for as long as it returns true. It ends when the client is gone
    // and the write fails, or when the test raises the flag; without the flag a client that stayed
    // would keep the server busy forever.
    res.set_chunked_content_provider("text/event-stream", [stop_server](size_t, httplib::DataSink& sink) {
      static const std::string event = "data: {\"choices\":[{\"delta\":{\"reasoning\":\"hmm \"}}]}\n\n";
      std::this_thread::sleep_for(5ms);
      return !*stop_server && sink.write(event.data(), event.size());
    });
  });
  test::TempDir profile;
  Services services{ProfileLayout(profile.path())};
  const test::EventRecorder reasoning(services.events(), {std::string(kLocalAiReasoningEvent)});
  LocalAiConversation c = conversation("ollama", "auto", "m");
  // The real reporter takes the place of a plain callback, so the checks below cover the payload
  // the front end gets.
  c.progress = local_ai_reasoning_reporter(services, "metadata", "run-1", {"a.jpg", "b.mp4"}, "auto");

  std::stop_source stop;
  std::chrono::steady_clock::time_point cancelled_at;
  bool reasoning_seen = false;
  // send() blocks the test's own thread, so the stop has to come from another one.
  std::thread canceller([&] {
    // Cancels once the reasoning is seen streaming (or, past the bound, anyway).
    reasoning_seen = reasoning.wait_for(3);
    // Taken before the stop is requested, so the measured time covers all of the cancelling. The
    // join below makes both this value and reasoning_seen readable in the test's thread.
    cancelled_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto answer = send(c, "Describe.", stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  *stop_server = true;
  ASSERT_TRUE(reasoning_seen);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "quillet:automationPreparationCancelled");
  // The stream has no end of its own, so returning within this bound shows that the client broke
  // off reading and did not wait for the reply to finish.
  EXPECT_LT(ended - cancelled_at, 2s);
  EXPECT_TRUE(c.history.empty());
  EXPECT_TRUE(slot_.semaphore().try_acquire());

  const std::vector<std::string> payloads = reasoning.payloads();
  // Three events seen before the stop and the closing "cancelled" one make four; more may arrive
  // in between, as the server sends one about every 5 ms.
  ASSERT_GE(payloads.size(), 4u);
  std::string request_id;
  for (const auto& text : payloads) {
    auto payload = doc(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.as_object()) keys.push_back(key);
    // The keys are compared as a list, so their order is checked along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"task", "runId", "files", "reasoningEffort", "requestId", "state", "delta",
                                              "elapsedMs"}));
    EXPECT_EQ(payload.find("task")->as_string(), "metadata");
    EXPECT_EQ(payload.find("runId")->as_string(), "run-1");
    EXPECT_EQ(json::write_compact(*payload.find("files")), R"(["a.jpg","b.mp4"])");
    EXPECT_EQ(payload.find("reasoningEffort")->as_string(), "auto");
    EXPECT_TRUE(payload.find("elapsedMs")->is_u64());
    // The first payload sets the id and the later ones must repeat it, which ties the events of
    // one request together.
    if (request_id.empty()) request_id = payload.find("requestId")->as_string();
    EXPECT_EQ(payload.find("requestId")->as_string(), request_id);
  }
  EXPECT_EQ(doc(payloads.front()).find("state")->as_string(), "waiting");
  EXPECT_EQ(doc(payloads[1]).find("state")->as_string(), "thinking");
  // The blank at the end of the delta must survive, or words joined from several deltas would run
  // together.
  EXPECT_EQ(doc(payloads[1]).find("delta")->as_string(), "hmm ");
  EXPECT_EQ(doc(payloads.back()).find("state")->as_string(), "cancelled");
}

TEST(StrictJsonSchema, ClosesEveryObjectWithProperties) {
  const json::Value schema = doc(
      R"({"type":"object","properties":{"rows":{"type":"array","items":{"type":"object","additionalProperties":true,)"
      R"("properties":{"title":{"type":"string"}},"required":["title"]}}}})");
  // The inner object already has the key, so its value changes from true to false in place; the
  // outer one gets the key appended at the end.
  EXPECT_EQ(json::write_compact(strict_json_schema(schema)),
            R"({"type":"object","properties":{"rows":{"type":"array","items":{"type":"object","additionalProperties":false,)"
            R"("properties":{"title":{"type":"string"}},"required":["title"]}}},"additionalProperties":false})");
  // Malformed parts pass through unchanged: "items" that is a number, "properties" that is an
  // array, and below them a schema that is only a string.
  EXPECT_EQ(json::write_compact(strict_json_schema(doc(R"({"type":"string","items":4})"))),
            R"({"type":"string","items":4})");
  EXPECT_EQ(json::write_compact(strict_json_schema(doc(R"({"properties":[]})"))), R"({"properties":[]})");
  EXPECT_EQ(strict_json_schema(json::Value("x")), json::Value("x"));
  EXPECT_EQ(schema.find("properties")->find("rows")->find("items")->find("additionalProperties")->as_bool(), true)
      << "the schema passed in stays as it was";
}

TEST(LocalAiMessageForms, LmStudioItemsAndOllamaMessages) {
  // The odd entries are deliberate: an "audio" part, an image behind a web address, a message
  // without a role, and one with a number as its role and null as its content.
  const json::Array messages = doc(
      R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},)"
      R"({"type":"text","text":"Look."},{"type":"audio"},{"type":"image_url","image_url":{"url":"https://x/y.png"}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,BBB"}}]},)"
      R"({"role":"assistant","content":"{}"},{"content":[{"type":"text","text":"Only text."}]},{"role":7,"content":null}])")
                                  .as_array();
  // The audio part is dropped, while the web address is kept as an image's data_url. A missing or
  // non-text role is written as "user turn:", and null content leaves that marker standing alone.
  EXPECT_EQ(json::write_compact(json::Value(lmstudio_input_items(messages))),
            R"([{"type":"text","content":"\nuser turn:\n"},{"type":"image","data_url":"data:image/jpeg;base64,AAA"},)"
            R"({"type":"text","content":"Look."},{"type":"image","data_url":"https://x/y.png"},)"
            R"({"type":"image","data_url":"data:image/png;base64,BBB"},)"
            R"({"type":"text","content":"\nassistant turn:\n"},{"type":"text","content":"{}"},)"
            R"({"type":"text","content":"\nuser turn:\n"},{"type":"text","content":"Only text."},)"
            R"({"type":"text","content":"\nuser turn:\n"}])");
  // Only images with inline base64 data are taken, and the numbering counts just those: AAA is 1
  // and BBB is 2, with the web image between them skipped. Roles are copied as they are, so the
  // missing one becomes null and 7 stays 7. Content that is not a list gets no opening sentence.
  EXPECT_EQ(json::write_compact(json::Value(ollama_chat_messages(messages))),
            R"([{"role":"user","content":"Attached images are ordered to match the numbered image markers below.\n)"
            R"([Attached image 1]\nLook.\n[Attached image 2]\n","images":["AAA","BBB"]},)"
            R"({"role":"assistant","content":"{}"},)"
            R"({"role":null,"content":"Attached images are ordered to match the numbered image markers below.\n)"
            R"(Only text.\n","images":[]},{"role":7,"content":null}])");
}

TEST(PromptWithInlineSchema, OnlyWhereNoFieldCarriesTheSchema) {
  // The same settings are changed step by step, so each check depends on the ones before it: when
  // the provider becomes "ollama", the effort is still "low".
  LocalAiSettings s;
  s.provider = "lmstudio";
  s.model = "m";
  s.reasoning_effort = "auto";
  const json::Value schema = doc(R"({"type":"object","properties":{}})");
  EXPECT_EQ(prompt_with_inline_schema(s, "P", schema), "P");
  s.reasoning_effort = "low";
  // The native LM Studio route has no schema field, so the prompt must carry it, and in its closed
  // form: the schema passed in lacks "additionalProperties".
  EXPECT_EQ(prompt_with_inline_schema(s, "P", schema),
            "P\n\nReturn exactly one JSON object matching this JSON Schema. Do not use Markdown or add explanatory "
            "text:\n{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}");
  s.provider = "ollama";
  EXPECT_EQ(prompt_with_inline_schema(s, "P", schema), "P");
  // The model's ending is enough to bring the schema back into the prompt, even with "auto", where
  // a local model would get it in response_format.
  s.model = "gpt-oss:120b-cloud";
  s.reasoning_effort = "auto";
  EXPECT_NE(prompt_with_inline_schema(s, "P", schema), "P");
}

}  // namespace
}  // namespace quillet::ai::local_ai
