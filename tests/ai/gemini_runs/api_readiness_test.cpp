// The search for a working Gemini API key behind the model choices: keys tried in
// the settings' order, each failure recorded on its row, the first working key's
// models answered.

#include "ai/gemini_runs/api_readiness.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "lib/errors.h"
#include "lib/never_stopped.h"
#include "support/result_text.h"

namespace quillet::ai::gemini_runs {
namespace {

struct ListingReply {
  int status = 200;
  std::string retry_after;
  std::string body;
};

class GeminiApiReadiness : public test::KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    gemini_.on(test::GeminiRoute::list_models, [this](const httplib::Request& req, httplib::Response& res) {
      const std::string key = req.get_header_value("x-goog-api-key");
      ListingReply reply{200, "",
                         R"({"models":[{"name":"models/)" + key +
                             R"(","supportedGenerationMethods":["generateContent"]},)"
                             R"({"name":"models/a-model","supportedGenerationMethods":["generateContent"]}]})"};
      {
        std::lock_guard lock(listing_mu_);
        if (auto found = listing_.find(key); found != listing_.end()) reply = found->second;
      }
      res.status = reply.status;
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      res.set_content(reply.body, "application/json");
    });
  }
  void answer(const std::string& id, ListingReply reply) {
    std::lock_guard lock(listing_mu_);
    listing_[key_text(id)] = std::move(reply);
  }
  // The key of every model listing, in order.
  std::vector<std::string> listed() {
    std::vector<std::string> keys;
    for (const auto& r : gemini_.requests(test::GeminiRoute::list_models)) keys.push_back(r.header("x-goog-api-key"));
    return keys;
  }

  std::mutex listing_mu_;
  std::map<std::string, ListingReply> listing_;
};

TEST_F(GeminiApiReadiness, PassesOverUnreadableAndFailingKeysAndRecordsThem) {
  add_key("k1", "no text", false);
  add_key("k2", "rate limited");
  add_key("k3", "works");
  answer("k2", {429, "2", R"({"error":{"message":"slow down"}})"});

  auto models = check_gemini_api_ready(pool(), std::nullopt, never_stopped());
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_EQ(*models, (std::vector<std::string>{"AIzaKey-k3", "a-model"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{key_text("k2"), key_text("k3")}));
  EXPECT_EQ(row("k1").state, "unchecked");
  EXPECT_EQ(row("k2").state, "cooldown");
  EXPECT_TRUE(row("k2").cooldown_until_utc.has_value());
  EXPECT_EQ(row("k2").last_error, "Gemini API 429: slow down");
  EXPECT_EQ(row("k3").state, "ready");
}

TEST_F(GeminiApiReadiness, FollowsTheSettingsAndAnswersTheLastFailure) {
  add_key("k1", "first");
  add_key("k2", "second");
  add_key("k3", "off");
  ASSERT_TRUE(db::update_gemini_api_key_enabled(services_->catalog(), "k3", false).ok());
  answer("k1", {401, "", R"({"error":{"message":"bad key"}})"});
  answer("k2", {500, "", R"({"error":{"message":"broken"}})"});

  GeminiAutomationSettings settings;
  settings.api_key_ids = std::vector<std::string>{"k3"};
  EXPECT_EQ(test::error_of(check_gemini_api_ready(pool(), settings, never_stopped())),
            coded_error_code_only(err::automationApiKeyMissing));
  EXPECT_TRUE(listed().empty());

  // The order of the settings decides which failure is the last one.
  settings.api_key_ids.reset();
  settings.api_key_order = {"k2", "k1"};
  EXPECT_EQ(test::error_of(check_gemini_api_ready(pool(), settings, never_stopped())), "Gemini API 401: bad key");
  EXPECT_EQ(listed(), (std::vector<std::string>{key_text("k2"), key_text("k1")}));
  EXPECT_EQ(row("k1").state, "invalid");
  EXPECT_EQ(row("k2").state, "unchecked");
  EXPECT_EQ(row("k2").last_error, "Gemini API 500: broken");
  EXPECT_EQ(row("k3").state, "unchecked");

  // An "invalid" key is tried again; with no settings, in stored order.
  answer("k1", {200, "", R"({"models":[{"name":"models/m","supportedGenerationMethods":["generateContent"]}]})"});
  EXPECT_EQ(test::error_of(check_gemini_api_ready(pool(), std::nullopt, never_stopped())), "<ok>");
  EXPECT_EQ(row("k1").state, "ready");
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
