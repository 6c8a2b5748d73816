// A Getty file's AI conversation: the Gemini Web request folders with their job
// document, and a local chat that carries both questions and adds its tokens to
// the run.

#include "ai/getty_keywords/conversation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ai/getty_keywords/getty_run_fixture.h"
#include "ai/keyword_sources/web_requests.h"
#include "ai/local_ai/settings.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "support/fake_http.h"

namespace quillet::ai::getty_keywords {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// caller goes on. Binary mode keeps the bytes as given.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed read is
// recorded and the test continues with whatever text there is.
std::string read_text(const fs::path& path) {
  std::string text;
  EXPECT_EQ(read_whole_file(path, text), 0) << path;
  return text;
}

class GettyConversation : public test::GettyRunFixture {
 protected:
  // Builds a fresh but equal value on each call, so tests can compare against job().proxy_path. It
  // only names the proxy; the file itself is not created here.
  GettyRefineJob job() {
    GettyRefineJob job;
    job.asset_id = "a";
    job.file_name = "a.jpg";
    job.proxy_path = (dir_ / "proxies" / "a.jpg").string();
    return job;
  }
  // Asks the same helper that defines the request layout, so the tests do not spell out folder
  // names. Numbers start at 1.
  fs::path request_folder(int n) {
    return keyword_sources::gemini_web_request_files(services().profile().browser_runs_dir(), kRunId, n).folder;
  }
};

// A number is taken when a prompt gets as far as being sent, not when a conversation is opened.
// Three conversations are opened here, but only two prompts reach that point.
TEST_F(GettyConversation, WebRequestsAreNumberedAcrossTheRunAndAFailedOneKeepsItsFolder) {
  place_run({"a"}, "browser");
  models::ResolvedConnector web;
  web.id = "gemini-web";
  web.version = "1.0.0";
  web.capabilities = {"browser-session-v1", "conversation-prompt-v1"};
  launch_.transport.web_connector = web;
  launch_.transport.browser_mode.model = "flash";

  // No session runs under the key: each prompt that gets as far as the session fails.
  const std::string session = "0b6c7a57-2f7e-4bb0-9d53-3c1f1e0a9a11";
  auto first = getty_conversation_target(context(), job(), session);
  ASSERT_TRUE(first.ok()) << first.error();
  // Characters, not bytes, are counted: 200,000 two-byte characters still go.
  std::string longest;
  for (int i = 0; i < 200000; ++i) longest += "\xc3\xa9";
  EXPECT_FALSE((*first)->drive(longest, json::Value()).ok());
  // The result file exists although the prompt failed, so the folder remains for inspection next
  // to its job document.
  ASSERT_TRUE(fs::exists(request_folder(1) / "result.ndjson"));
  auto job_doc = json::parse_json_value(read_text(request_folder(1) / "job.json"));
  ASSERT_TRUE(job_doc.ok()) << job_doc.error();
  EXPECT_EQ(*job_doc->find("prompt")->if_string(), longest);
  EXPECT_TRUE(*job_doc->find("newChat") == json::Value(true));
  EXPECT_EQ(*job_doc->find("mediaPath")->if_string(), job().proxy_path);
  EXPECT_EQ(*job_doc->find("resultPath")->if_string(), (request_folder(1) / "result.ndjson").string());

  // One more character makes 200,001 and crosses the limit. The refusal comes before a number is
  // taken, which is why the next conversation gets folder 2.
  const Result<std::string> too_long = (*first)->drive(longest + "x", json::Value());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "The prompt is too long for one Gemini Web message; lower the files per message.");

  // The next conversation of the run takes the next number; a first message needs media.
  auto second = getty_conversation_target(context(), job(), session);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->drive("Pick.", json::Value()).ok());
  EXPECT_TRUE(fs::exists(request_folder(2) / "job.json"));
  GettyRefineJob no_media = job();
  no_media.proxy_path.clear();
  auto third = getty_conversation_target(context(), no_media, session);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->drive("Pick.", json::Value()).error(), "The first Gemini Web message has no media proxy.");
  EXPECT_FALSE(fs::exists(request_folder(3)));

  // Cancelling comes last because a prompt sent after it gets the cancellation error instead of
  // its own outcome.
  cancel_.request_stop();
  EXPECT_EQ((*second)->drive("Pick.", json::Value()).error(), "quillet:automationPreparationCancelled");
  // The two sent prompts account for the count; the overlong one, the one without media and the
  // cancelled one added nothing.
  EXPECT_EQ(context().request_counter.load(), 2u);
}

// The fake server keeps each request body, so the test can check what the chat sent as well as
// what it returned.
TEST_F(GettyConversation, ALocalChatCarriesBothQuestionsAndAddsItsTokensToTheRun) {
  std::mutex mu;
  std::vector<json::Value> bodies;
  test::FakeHttpServer server;
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/chat/completions") {
      res.status = 404;
      return;
    }
    {
      // The handler runs on a server thread while the test body runs on its own, so bodies is
      // shared under the mutex.
      std::lock_guard lock(mu);
      bodies.push_back(*json::parse_json_value(req.body));
    }
    // The whole answer comes in one streamed event that also carries the usage, followed by the
    // end marker. Each request therefore reports 30 prompt tokens and 4 completion tokens.
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"ids\\\":[1]}\"},\"finish_reason\":\"stop\"}],"
        "\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  place_run({"a"}, "local");
  LocalAiSettings settings;
  settings.provider = "lmstudio";
  settings.base_url = server.base() + "/v1";
  settings.model = "vision-model";
  launch_.transport.local_ai = *local_ai::normalize_local_ai_settings(settings, true);
  // The first message carries the proxy, so the file has to exist before the chat is driven. The
  // two leading bytes are the JPEG start marker; what follows is no real image data.
  write_text(job().proxy_path, "\xff\xd8 jpeg bytes");

  // A local chat has no browser session, hence the empty optional.
  auto chat = getty_conversation_target(context(), job(), std::nullopt);
  ASSERT_TRUE(chat.ok()) << chat.error();
  const json::Value schema = json::Value(json::Object{{"type", json::Value("object")}});
  // Both prompts go through the same chat object, which is what lets the second request carry the
  // first exchange.
  for (const char* prompt : {"Pick.", "Fill."}) {
    const Result<std::string> answer = (*chat)->drive(prompt, schema);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{\"ids\":[1]}");
  }
  (*chat)->close();

  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 2u);
  // The second question follows the first in one chat; the media went with the first.
  const json::Array& messages = *bodies[1].find("messages")->if_array();
  // The three messages are the first question, the model's answer to it and the second question.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(json::write_compact(messages[0]).find("image_url"), std::string::npos);
  EXPECT_NE(json::write_compact(messages[2]).find("Fill."), std::string::npos);
  EXPECT_EQ(json::write_compact(messages[2]).find("image_url"), std::string::npos);
  // Usage is summed over both requests: 2 × 30 is 60 and 2 × 4 is 8. Keeping only the last
  // request's figures would give 30 and 4.
  EXPECT_EQ(run().input_tokens, 60u);
  EXPECT_EQ(run().output_tokens, 8u);
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
