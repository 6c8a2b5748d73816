/*
 * Drives a chat through dispatch_conversation against the fake Gemini service and checks which key
 * answers. The conversation record belongs to the fixture and outlasts the calls, so a message
 * finds the key binding, the uploaded file and the contents left by the one before, while the key
 * pool is rebuilt per call over the same catalog and gates. The tests make the bound key
 * rate-limited, disabled, failing or cooling, then read the outcome from the callbacks, key rows,
 * recorded requests and recorded pauses.
 */
#include "ai/gemini_dispatch/conversation_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "lib/never_stopped.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiAnswer;

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class ConversationDispatch : public test::KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    chat_.settings.model = "gemini-3-flash";
    chat_.settings.thinking_level = "auto";
    chat_.media_path = dir_ / "clip.mp4";
    chat_.media_display_name = "QL-AI-1";
    std::ofstream(chat_.media_path) << "mp4";
  }

  Result<GeminiAnswer> say(std::string_view prompt) {
    GeminiKeyPool p = pool();
    return dispatch_conversation(
        p, chat_, prompt, schema_, stop_.get_token(), [this](std::string t) { progress_.push_back(std::move(t)); },
        [this](std::string t) { notices_.push_back(std::move(t)); });
  }
  size_t uploads() { return gemini_.requests(test::GeminiRoute::upload_bytes).size(); }

  GeminiApiConversation chat_;
  json::Value schema_ = json::Object{{"type", json::Value("object")}};
  std::stop_source stop_;
  Strings progress_, notices_;
};

// Three messages take the chat through binding, reuse and replay. The first uploads the media with
// key a and the second reuses that file. The third meets a 429, so the file is deleted with a's
// key, the media is uploaded again for b, and b receives the whole history, a's earlier answers
// included.
TEST_F(ConversationDispatch, ARateLimitedBoundKeyReplaysTheChatOnTheNextKey) {
  add_key("a", "A");
  add_key("b", "B");
  ASSERT_TRUE(say("First?").ok());
  ASSERT_TRUE(chat_.current_key);
  EXPECT_EQ(chat_.current_key->key_id, "a");
  EXPECT_EQ(progress_, Strings{"Using API key A; preparing media and conversation before sending the message."});

  // Bound: the next message adds its turn to the kept contents; nothing is uploaded.
  progress_.clear();
  ASSERT_TRUE(say("Second?").ok());
  EXPECT_EQ(progress_, (Strings{"Waiting for API key A.", "Sending message with API key A."}));
  EXPECT_EQ(uploads(), 1u);
  auto generated = requests_of("POST", "/v1beta/models/");
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_NE(generated[1].body.find(R"({"role":"model","parts":[{"text":"answer from AIzaKey-a"}]},)"
                                   R"({"role":"user","parts":[{"text":"Second?"}]}])"),
            std::string::npos)
      << generated[1].body;
  EXPECT_EQ(chat_.current_key->key_context.contents.size(), 4u);

  // The Retry-After of 30 counts from the fixture clock, which still stands at 00:00:00 because
  // nothing has paused; hence the cooldown end of 00:00:30 checked below.
  script("a", {{429, "", "30"}});
  progress_.clear();
  auto answer = say("Third?");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text, "answer from AIzaKey-b");
  EXPECT_EQ(notices_,
            Strings{"The Gemini API key used by this chat is rate-limited; replaying the conversation on another key."});
  auto deletes = requests_of("DELETE", "/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1beta/files/u1");
  EXPECT_EQ(deletes[0].header("x-goog-api-key"), "AIzaKey-a");
  EXPECT_EQ(uploads(), 2u);
  generated = requests_of("POST", "/v1beta/models/");
  // First, Second, Third on a (the 429) and Third on b make four requests, so index 3 is the
  // replay.
  ASSERT_EQ(generated.size(), 4u);
  EXPECT_EQ(generated[3].header("x-goog-api-key"), "AIzaKey-b");
  EXPECT_TRUE(generated[3].body.starts_with(
      R"({"contents":[{"role":"user","parts":[{"file_data":{"mime_type":"video/mp4","file_uri":"https://files/files/u2"}},{"text":"First?"}]},)"
      R"({"role":"model","parts":[{"text":"answer from AIzaKey-a"}]},{"role":"user","parts":[{"text":"Second?"}]},)"
      R"({"role":"model","parts":[{"text":"answer from AIzaKey-a"}]},{"role":"user","parts":[{"text":"Third?"}]}],)"))
      << generated[3].body;
  ASSERT_EQ(chat_.exchanges.size(), 3u) << "one exchange per answered call";
  EXPECT_EQ(chat_.exchanges[2].answer, "answer from AIzaKey-b");
  EXPECT_EQ(chat_.current_key->key_id, "b");
  EXPECT_EQ(chat_.current_key_label, "B");
  EXPECT_EQ(row("a").state, "cooldown");
  EXPECT_EQ(row("a").cooldown_until_utc, "2026-01-01T00:00:30+00:00");
  EXPECT_EQ(row("b").state, "ready");

  // The caller ends the last binding.
  delete_gemini_file(chat_, never_stopped());
  // Ending the binding deletes the second upload and clears key and label. The repeated call then
  // finds no binding and sends no request.
  EXPECT_FALSE(chat_.current_key);
  EXPECT_FALSE(chat_.current_key_label);
  EXPECT_EQ(requests_of("DELETE", "/").size(), 2u);
  delete_gemini_file(chat_, never_stopped());
  EXPECT_EQ(requests_of("DELETE", "/").size(), 2u);
}

// Changing the row between two messages is enough to move the chat: the bound key is still
// announced, then left for b. Its file is deleted as after a rate limit, but notices_ stays empty.
TEST_F(ConversationDispatch, ADisabledBoundKeyIsLeftWithoutANotice) {
  add_key("a", "A");
  add_key("b", "B");
  ASSERT_TRUE(say("First?").ok());
  ASSERT_TRUE(db::update_gemini_api_key_enabled(services_->catalog(), "a", false).ok());
  progress_.clear();
  ASSERT_TRUE(say("Second?").ok());
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(progress_, (Strings{"Waiting for API key A.",
                                "Using API key B; preparing media and conversation before sending the message."}));
  EXPECT_EQ(chat_.current_key->key_id, "b");
  EXPECT_EQ(requests_of("DELETE", "/").size(), 1u);
}

// Three 503 replies cover the first attempt and both retries; a fourth attempt would get the
// fake's normal answer and the call would succeed. Key b is free throughout, yet a transient
// failure does not move the chat to it.
TEST_F(ConversationDispatch, TransientFailuresRetryTheSameKeyTwice) {
  add_key("a", "A");
  add_key("b", "B");
  ASSERT_TRUE(say("First?").ok());
  script("a", {{503}, {503}, {503}});
  auto answer = say("Second?");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Gemini API 503: Service Unavailable");
  const std::string note = "Gemini API: Gemini API 503: Service Unavailable; retrying this chat.";
  EXPECT_EQ(notices_, (Strings{note, note}));
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 10s}));
  EXPECT_EQ(chat_.exchanges.size(), 1u) << "a failed call adds nothing";
  EXPECT_EQ(chat_.current_key->key_id, "a") << "the binding stays";

  // One scripted 400 is enough to show that there is no retry, since a second attempt would be
  // answered normally and leave no error.
  script("a", {{400, R"({"error":{"message":"Bad."}})"}});
  EXPECT_EQ(say("Third?").error(), "Gemini API 400: Bad.");
  EXPECT_EQ(chat_.current_key->key_id, "a");
}

// Both keys cool until second 12. Passes at 0, 5 and 10 s find them cooling; at 15 s both
// cooldowns are over, but a's permit has just been taken, so b is picked. The three waits share
// one reason and give one progress text.
TEST_F(ConversationDispatch, WaitsAreAnnouncedOncePerKind) {
  add_key("a", "A");
  add_key("b", "B");
  for (const char* id : {"a", "b"})
    ASSERT_TRUE(db::update_gemini_api_key_state(services_->catalog(), id, "cooldown",
                                                std::string("2026-01-01T00:00:12+00:00"), std::nullopt)
                    .ok());
  std::optional<SemaphorePermit> held;
  // The hook runs with mu_ held, after the clock has moved on. It may take a gate, but calling
  // pauses() or reading the fixture clock here would lock mu_ a second time.
  on_pause_ = [&](size_t count) {
    if (count == 3) held = try_permit(gemini_key_gate(gates_, "a"));  // cooldowns end; a is busy now
  };
  ASSERT_TRUE(say("First?").ok());
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
  EXPECT_EQ(progress_, (Strings{"Waiting for Gemini API key cooldown.",
                                "Using API key B; preparing media and conversation before sending the message."}));
  EXPECT_EQ(chat_.current_key->key_id, "b");

  // Missing key text: marked invalid, then no usable key is left.
  GeminiApiConversation other = chat_;
  // Without the copied binding this is a first message again, and the id list leaves c as the sole
  // candidate, so b cannot step in.
  other.current_key.reset();
  other.settings.api_key_ids = Strings{"c"};
  add_key("c", "C", /*with_text=*/false);
  progress_.clear();
  GeminiKeyPool p = pool();
  auto none = dispatch_conversation(p, other, "Hi", schema_, {}, [this](std::string t) { progress_.push_back(t); },
                                    nullptr);
  EXPECT_EQ(none.error(), "quillet:automationApiKeyMissing");
  EXPECT_EQ(progress_, Strings{"All usable Gemini API keys are busy; waiting for a free key."});
  EXPECT_EQ(row("c").last_error, "quillet:automationApiKeyMissing");
  EXPECT_EQ(other.exchanges.size(), 1u);
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
