#include "ai/gemini_api/conversation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_api/fake_gemini.h"
#include "lib/json/write.h"

namespace quillet::ai::gemini_api {
namespace {

using test::FakeGemini;

// A service whose upload always works and whose generation answers with
// `answer`, or fails with `generate_status`.
class Conversation : public FakeGemini {
 protected:
  void SetUp() override {
    FakeGemini::SetUp();
    media_ = dir_ / "media.mp4";
    std::ofstream(media_, std::ios::binary) << "mp4 bytes";
    server_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && req.path == "/upload/v1beta/files" && !req.has_param("upload_id")) {
        if (fail_upload_) {
          res.status = 500;
          return;
        }
        res.set_header("X-Goog-Upload-URL", "https://" + std::string(kGeminiUploadHost) + "/up?upload_id=1");
      } else if (req.method == "POST" && req.path == "/up") {
        res.set_content(R"({"file":{"name":"files/m1","uri":"https://files/m1","mimeType":"video/mp4"}})",
                        "application/json");
      } else if (req.method == "GET") {
        res.set_content(R"({"state":"ACTIVE"})", "application/json");
      } else if (req.method == "POST") {
        if (generate_status_ != 200) {
          res.status = generate_status_;
          res.set_content(R"({"error":{"message":"Quota exceeded."}})", "application/json");
          return;
        }
        res.set_content(R"({"candidates":[{"content":{"parts":[{"text":"{\"terms\":[]}"}]}}],)"
                        R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":2}})",
                        "application/json");
      } else if (req.method == "DELETE") {
        res.status = delete_status_;
      }
    });
  }

  GeminiResult<GeminiConversation> turn(const std::vector<ConversationExchange>& history, std::string_view prompt) {
    return send_conversation_turn(endpoint_, "conv-key", "models/gemini-3-pro", "low", media_, "media 1", history,
                                  prompt, schema_, {});
  }

  std::vector<test::RecordedRequest> requests_of(const std::string& method, const std::string& path_prefix) {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
  }

  std::filesystem::path media_;
  json::Value schema_ = metadata_rows_schema();
  bool fail_upload_ = false;
  int generate_status_ = 200;
  int delete_status_ = 200;
};

const std::string kFileMessage =
    R"({"role":"user","parts":[{"file_data":{"mime_type":"video/mp4","file_uri":"https://files/m1"}},)";

TEST_F(Conversation, OpensWithTheFileOnTheOnlyMessage) {
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_TRUE(conversation.ok()) << conversation.error().message;
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].path, "/v1beta/models/gemini-3-pro:generateContent");
  EXPECT_EQ(generated[0].body, R"({"contents":[)" + kFileMessage + R"({"text":"Which terms fit?"}]}],)"
                               R"("generationConfig":{"responseMimeType":"application/json","responseSchema":)" +
                                   json::write_compact(schema_) +
                                   R"(,"thinkingConfig":{"thinkingLevel":"LOW"}}})");

  EXPECT_EQ(conversation->api_key, "conv-key");
  EXPECT_EQ(conversation->model, "models/gemini-3-pro");
  EXPECT_EQ(conversation->thinking_level, "low");
  EXPECT_EQ(conversation->uploaded_file.name, "files/m1");
  EXPECT_EQ(conversation->answer.text, R"({"terms":[]})");
  EXPECT_EQ(conversation->answer.prompt_tokens, 10u);
  ASSERT_EQ(conversation->contents.size(), 2u);
  EXPECT_EQ(json::write_compact(conversation->contents[1]), R"({"role":"model","parts":[{"text":"{\"terms\":[]}"}]})");
  EXPECT_TRUE(requests_of("DELETE", "/").empty());
}

TEST_F(Conversation, ReplaysTheHistoryWithTheFileAttachedOnce) {
  auto conversation = turn({{"First?", "one"}, {"Second?", ""}}, "Third?");
  ASSERT_TRUE(conversation.ok()) << conversation.error().message;
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 1u);
  const std::string contents = R"({"contents":[)" + kFileMessage + R"({"text":"First?"}]},)"
                               R"({"role":"model","parts":[{"text":"one"}]},)"
                               R"({"role":"user","parts":[{"text":"Second?"}]},)"
                               R"({"role":"model","parts":[{"text":""}]},)"
                               R"({"role":"user","parts":[{"text":"Third?"}]}],)";
  EXPECT_TRUE(generated[0].body.starts_with(contents)) << generated[0].body;
  EXPECT_EQ(conversation->contents.size(), 6u);

  // Replaying under another key uploads the medium again: one upload per call.
  ASSERT_TRUE(turn({{"First?", "one"}}, "Again?").ok());
  size_t uploads = 0;
  for (const auto& r : server_.requests()) uploads += r.method == "POST" && r.path == "/up";
  EXPECT_EQ(uploads, 2u);
}

TEST_F(Conversation, AFailedGenerationDeletesTheUploadOnce) {
  generate_status_ = 429;
  delete_status_ = 500;  // the clean-up's own failure changes nothing
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_FALSE(conversation.ok());
  EXPECT_EQ(conversation.error().message, "Gemini API 429: Quota exceeded.");
  EXPECT_EQ(conversation.error().status, 429);
  auto deletes = requests_of("DELETE", "/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1beta/files/m1");
  EXPECT_EQ(deletes[0].header("x-goog-api-key"), "conv-key");
}

TEST_F(Conversation, AFailedUploadAsksNothingAndDeletesNothing) {
  fail_upload_ = true;
  auto conversation = turn({}, "Which terms fit?");
  ASSERT_FALSE(conversation.ok());
  EXPECT_EQ(conversation.error().message, "Gemini API 500: Internal Server Error");
  EXPECT_TRUE(requests_of("POST", "/v1beta/models/").empty());
  EXPECT_TRUE(requests_of("DELETE", "/").empty());
}

}  // namespace
}  // namespace quillet::ai::gemini_api
