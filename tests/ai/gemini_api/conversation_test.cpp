/*
 * Runs send_conversation_turn against a fake Gemini service and checks the requests it makes and
 * the conversation it returns. A turn uploads the medium, then posts the history and the new
 * prompt with the file attached to the first message. If the generation fails, the upload is
 * deleted; if the upload fails, nothing more is sent. The tests read this order of calls from the
 * requests the server recorded.
 */
#include "ai/gemini_api/conversation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_api/fake_gemini.h"
#include "lib/json/write.h"
#include "lib/never_stopped.h"

namespace quillet::ai::gemini_api {
namespace {

using test::FakeGemini;

// A service whose upload works and whose generation answers with no terms, unless
// a test queues a failure.
class Conversation : public FakeGemini {
 protected:
  void SetUp() override {
    FakeGemini::SetUp();
    media_ = dir_ / "media.mp4";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a turn reads it.
    std::ofstream(media_, std::ios::binary) << "mp4 bytes";
    gemini_.set_uploaded_mime_type("video/mp4");
    gemini_.on(test::GeminiRoute::generate, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::FakeGeminiService::generation_answer(R"({"terms":[]})"), "application/json");
    });
  }

  GeminiResult<GeminiConversation> turn(const std::vector<ConversationExchange>& history, std::string_view prompt) {
    // Neither stop signal ever fires, so a turn ends only with an answer or a failure.
    return send_conversation_turn(endpoint_, "conv-key", "models/gemini-3-pro", "low", media_, "media 1", history,
                                  prompt, schema_, never_stopped(), never_stopped());
  }

  // The path prefix separates generations, under "/v1beta/models/", from the other requests
  // recorded for the same turn; "/" matches any path.
  std::vector<test::RecordedRequest> requests_of(const std::string& method, const std::string& path_prefix) {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
  }

  std::filesystem::path media_;
  json::Value schema_ = metadata_rows_schema();
};

// Left open after the file part: a test appends the text part and the closing brackets. The type
// is the one SetUp gives the fake service.
const std::string kFileMessage =
    R"({"role":"user","parts":[{"file_data":{"mime_type":"video/mp4","file_uri":"https://files/files/u1"}},)";

TEST_F(Conversation, OpensWithTheFileOnTheOnlyMessage) {
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_TRUE(conversation.ok()) << conversation.error().message;
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].path, "/v1beta/models/gemini-3-pro:generateContent");
  // The whole body is compared, so the order of the keys counts. The level goes in as "low" and is
  // sent as "LOW".
  EXPECT_EQ(generated[0].body, R"({"contents":[)" + kFileMessage + R"({"text":"Which terms fit?"}]}],)"
                               R"("generationConfig":{"responseMimeType":"application/json","responseSchema":)" +
                                   json::write_compact(schema_) +
                                   R"(,"thinkingConfig":{"thinkingLevel":"LOW"}}})");

  EXPECT_EQ(conversation->api_key, "conv-key");
  EXPECT_EQ(conversation->model, "models/gemini-3-pro");
  EXPECT_EQ(conversation->thinking_level, "low");
  EXPECT_EQ(conversation->uploaded_file.name, "files/u1");
  EXPECT_EQ(conversation->answer.text, R"({"terms":[]})");
  EXPECT_EQ(conversation->answer.prompt_tokens, 10u);
  // The prompt and the model's reply. The answer is already part of contents when the call
  // returns.
  ASSERT_EQ(conversation->contents.size(), 2u);
  EXPECT_EQ(json::write_compact(conversation->contents[1]), R"({"role":"model","parts":[{"text":"{\"terms\":[]}"}]})");
  // A turn that succeeds leaves the upload in place and hands its name back in uploaded_file.
  EXPECT_TRUE(requests_of("DELETE", "/").empty());
}

TEST_F(Conversation, ReplaysTheHistoryWithTheFileAttachedOnce) {
  auto conversation = turn({{"First?", "one"}, {"Second?", ""}}, "Third?");
  ASSERT_TRUE(conversation.ok()) << conversation.error().message;
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 1u);
  // Two past exchanges and the new prompt make five messages, with the file on the first alone.
  // The empty answer is still sent as an empty text part, so the user and model roles keep
  // alternating.
  const std::string contents = R"({"contents":[)" + kFileMessage + R"({"text":"First?"}]},)"
                               R"({"role":"model","parts":[{"text":"one"}]},)"
                               R"({"role":"user","parts":[{"text":"Second?"}]},)"
                               R"({"role":"model","parts":[{"text":""}]},)"
                               R"({"role":"user","parts":[{"text":"Third?"}]}],)";
  EXPECT_TRUE(generated[0].body.starts_with(contents)) << generated[0].body;
  // The five messages sent plus the model's new answer.
  EXPECT_EQ(conversation->contents.size(), 6u);

  // Replaying under another key uploads the medium again: one upload per call.
  ASSERT_TRUE(turn({{"First?", "one"}}, "Again?").ok());
  EXPECT_EQ(gemini_.requests(test::GeminiRoute::upload_bytes).size(), 2u);
}

TEST_F(Conversation, AFailedGenerationDeletesTheUploadOnce) {
  gemini_.answer(test::GeminiRoute::generate, {429, R"({"error":{"message":"Quota exceeded."}})"});
  gemini_.answer(test::GeminiRoute::delete_file, {500});  // the clean-up's own failure changes nothing
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_FALSE(conversation.ok());
  // The error is the generation's 429, although the delete after it failed with a 500.
  EXPECT_EQ(conversation.error().message, "Gemini API 429: Quota exceeded.");
  EXPECT_EQ(conversation.error().status, 429);
  auto deletes = requests_of("DELETE", "/");
  // A single delete, even though it failed: the clean-up is not retried. It has to carry the
  // turn's own key, checked below.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1beta/files/u1");
  EXPECT_EQ(deletes[0].header("x-goog-api-key"), "conv-key");
}

TEST_F(Conversation, AFailedUploadAsksNothingAndDeletesNothing) {
  gemini_.answer(test::GeminiRoute::upload_start, {500});
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_FALSE(conversation.ok());
  // The queued reply sets no message, so the error shows the standard phrase for the status.
  EXPECT_EQ(conversation.error().message, "Gemini API 500: Internal Server Error");
  EXPECT_TRUE(requests_of("POST", "/v1beta/models/").empty());
  // The upload failed at its first step, so there is no file to remove.
  EXPECT_TRUE(requests_of("DELETE", "/").empty());
}

}  // namespace
}  // namespace quillet::ai::gemini_api
