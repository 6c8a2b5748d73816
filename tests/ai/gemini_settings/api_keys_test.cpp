// The key pool as the settings screen changes it, against a real catalog, a real
// vault and the fake Gemini service answering each key's model listing by script.

#include "ai/gemini_settings/api_keys.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "lib/never_stopped.h"
#include "lib/text.h"

namespace quillet::ai::gemini_settings {
namespace {

using db::testing::open_db;
using db::testing::rows_of;

// A scripted answer for one key. An empty retry_after sends no Retry-After header.
struct ListingReply {
  int status = 200;
  std::string retry_after;
  std::string body;
};

class GeminiKeySettings : public test::KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    // Runs on the fake service's threads, so the scripted replies are read under mu_ and copied
    // out before the response is filled. They are found by the secret in the request header, which
    // lets several keys answer differently in one test; a key with no script lists the single
    // model gemini-x.
    gemini_.on(test::GeminiRoute::list_models, [this](const httplib::Request& req, httplib::Response& res) {
      ListingReply reply{200, "", R"({"models":[{"name":"models/gemini-x","supportedGenerationMethods":["generateContent"]}]})"};
      {
        std::lock_guard lock(mu_);
        if (auto found = listing_.find(req.get_header_value("x-goog-api-key")); found != listing_.end())
          reply = found->second;
      }
      res.status = reply.status;
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      res.set_content(reply.body, "application/json");
    });
  }
  // Takes the key's row id but stores the reply under its secret text, since that is what a
  // request carries.
  void answer(const std::string& id, ListingReply reply) {
    std::lock_guard lock(mu_);
    listing_[key_text(id)] = std::move(reply);
  }
  // The catalog's timestamps follow this time, so a test moves the clock by adding to elapsed_ and
  // can predict each stamp exactly.
  std::chrono::system_clock::time_point now() { return base_ + elapsed_; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto rows = db::list_gemini_api_keys(services_->catalog());
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }

  std::map<std::string, ListingReply> listing_;
};

TEST_F(GeminiKeySettings, AddTrimsTheLabelAndRefusesBadLabelsAndKeys) {
  const std::string eighty(80, 'l');
  // The padded label is 84 characters long but accepted, because the limit of 80 applies after
  // trimming; 81 letters are refused below.
  auto added = register_gemini_api_key(pool(), "  " + eighty + "  ", "  AIzaSecret-1  ");
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_EQ(added->size(), 1u);
  const GeminiApiKey& key = added->front();
  EXPECT_EQ(key.label, eighty);
  EXPECT_EQ(key.state, "unchecked");
  EXPECT_TRUE(key.enabled);
  EXPECT_EQ(key.id.size(), 36u);
  // Thirty-six characters with a 4 at index 14 fit the text form of a version 4 UUID.
  EXPECT_EQ(key.id[14], '4');
  EXPECT_EQ(*automation_secrets::read_gemini_api_key(store(), key.id), "AIzaSecret-1");

  struct Case {
    std::string label, api_key, error;
  };
  const Case refused[] = {
      {std::string(81, 'l'), "AIzaSecret-2", "automation.invalid_key_label"},
      {"   ", "AIzaSecret-2", "automation.invalid_key_label"},
      {"ok", "short", "quillet:automationApiKeyInvalid"},
      {"ok", "AIza Secret", "quillet:automationApiKeyInvalid"},
  };
  for (const auto& c : refused) {
    auto r = register_gemini_api_key(pool(), c.label, c.api_key);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused key must leave nothing on either side: the catalog still lists one row and the vault
  // still holds one secret.
  EXPECT_EQ(ids(), std::vector<std::string>{key.id});
  auto vault = automation_secrets::load_gemini_key_vault(store());
  ASSERT_TRUE(vault.ok());
  EXPECT_EQ(vault->keys.size(), 1u);
}

TEST_F(GeminiKeySettings, ReorderNeedsEveryKeyOnceAndStampsEveryRow) {
  add_key("a", "A");
  add_key("b", "B");
  add_key("c", "C");
  // The first list has the right length and known ids, so neither a count nor a lookup alone would
  // refuse it; the last names every key but repeats one.
  const std::vector<std::vector<std::string>> refused = {
      {"a", "a", "b"}, {"a", "b"}, {"a", "b", "x"}, {"a", "b", "c", "c"}};
  for (const auto& list : refused) {
    auto r = reorder_api_key_rows(pool(), list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "automation.invalid_key_order");
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  }

  // Without this step forward the stamps of the reorder could equal those of the inserts, and the
  // check below could not tell whether every row was written.
  elapsed_ += std::chrono::minutes(5);
  auto reordered = reorder_api_key_rows(pool(), {"c", "a", "b"});
  ASSERT_TRUE(reordered.ok()) << reordered.error();
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
  auto file = open_db(dir_ / "data" / "quillet.db");
  const std::string stamp = catalog_timestamp(now());
  EXPECT_EQ(rows_of(file, "SELECT id||' '||sort_order||' '||updated_at_utc FROM gemini_api_keys ORDER BY id"),
            (std::vector<std::string>{"a 1 " + stamp, "b 2 " + stamp, "c 0 " + stamp}));
}

// Keys added at once, beside a reorder, each come after every key stored before
// them: no two share a place.
TEST_F(GeminiKeySettings, KeysAddedAtOnceTakeDistinctPlaces) {
  add_key("a", "A");
  add_key("b", "B");
  constexpr int kAdds = 8;
  // One count for each of the eight adds and one for the reorder, so no caller goes on until all
  // nine threads are running, which makes the calls likely to overlap.
  std::latch start(kAdds + 1);
  // Each thread writes just its own element, so no lock is needed; the joins come before the first
  // read.
  std::vector<std::string> errors(kAdds + 1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kAdds; ++i)
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto added = register_gemini_api_key(pool(), "burst " + std::to_string(i), "AIzaBurst-" + std::to_string(i));
      if (!added.ok()) errors[i] = added.error();
    });
  callers.emplace_back([&] {
    start.arrive_and_wait();
    // The list names the two seed keys. Once a burst key is stored the list is incomplete and
    // refused, so that one error is a valid outcome of the race. Either way a and b keep places 0
    // and 1 between them, which is why burst keys must lie above 1.
    auto reordered = reorder_api_key_rows(pool(), {"b", "a"});
    if (!reordered.ok() && reordered.error() != "automation.invalid_key_order") errors[kAdds] = reordered.error();
  });
  for (std::thread& t : callers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");

  auto rows = db::list_gemini_api_keys(services_->catalog());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kAdds + 2));
  // Starts below the first place, 0. Requiring each place to exceed the one before proves both
  // that none is shared and that the listing follows the places.
  std::int64_t previous = -1;
  for (const GeminiApiKey& key : *rows) {
    if (key.label.rfind("burst ", 0) == 0) EXPECT_GT(key.sort_order, 1) << key.label;
    EXPECT_GT(key.sort_order, previous);
    previous = key.sort_order;
  }
}

TEST_F(GeminiKeySettings, CheckRecordsEachOutcomeOnTheRow) {
  struct Case {
    std::string name;
    ListingReply reply;
    std::string state;
    std::optional<std::chrono::seconds> cooldown;
    std::string error;  // empty: the check lists the models
  };
  const std::string denied = R"({"error":{"message":"API key not valid."}})";
  // The cooldowns show how Retry-After is used: 0 is raised to 1 second, a missing header gives
  // 60, and 100000 is cut to 86400, one day. A 401 or 403 makes the key invalid without a
  // cooldown, whereas a 500 leaves it unchecked with the error recorded.
  const Case cases[] = {
      {"listed", {}, "ready", std::nullopt, ""},
      {"rate-limited-now", {429, "0", R"({"error":{"message":"quota"}})"}, "cooldown", std::chrono::seconds(1),
       "Gemini API 429: quota"},
      {"rate-limited", {429, "", R"({"error":{"message":"slow down"}})"}, "cooldown", std::chrono::seconds(60),
       "Gemini API 429: slow down"},
      {"rate-limited-long", {429, "100000", R"({"error":{"message":"tomorrow"}})"}, "cooldown",
       std::chrono::seconds(86400), "Gemini API 429: tomorrow"},
      {"forbidden", {403, "", denied}, "invalid", std::nullopt, "Gemini API 403: API key not valid."},
      {"unauthorized", {401, "", denied}, "invalid", std::nullopt, "Gemini API 401: API key not valid."},
      {"broken", {500, "", R"({"error":{"message":"backend"}})"}, "unchecked", std::nullopt, "Gemini API 500: backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, so no row carries the outcome of an earlier check.
    add_key(c.name, c.name);
    if (c.name != "listed") answer(c.name, c.reply);
    auto checked = check_gemini_api_key(pool(), c.name, never_stopped());
    const GeminiApiKey key = row(c.name);
    EXPECT_EQ(key.state, c.state);
    EXPECT_EQ(key.last_checked_at_utc, catalog_timestamp(now()));
    if (c.error.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(*checked, std::vector<std::string>{"gemini-x"});
      EXPECT_EQ(key.last_error, std::nullopt);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.error);
      EXPECT_EQ(key.last_error, checked.error());
    }
    if (c.cooldown)
      EXPECT_EQ(key.cooldown_until_utc, catalog_timestamp(now() + *c.cooldown));
    else
      EXPECT_EQ(key.cooldown_until_utc, std::nullopt);
  }
  // A row in cooldown is left alone once its time has passed; only a check moves it.
  elapsed_ += std::chrono::seconds(2);
  EXPECT_EQ(row("rate-limited-now").state, "cooldown");
}

TEST_F(GeminiKeySettings, CheckOfAKeyMissingFromTheVaultRecordsTheStoreError) {
  // The false leaves the secret out of the vault, so the row exists alone. The check fails before
  // a request is sent, records the error on the row and leaves its state unchecked.
  add_key("gone", "Gone", false);
  auto checked = check_gemini_api_key(pool(), "gone", never_stopped());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "quillet:automationApiKeyMissing");
  EXPECT_EQ(row("gone").state, "unchecked");
  EXPECT_EQ(row("gone").last_error, "quillet:automationApiKeyMissing");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GeminiKeySettings, CheckAllRecordsEveryKeyAndNeverFailsForABadOne) {
  auto none = check_all_gemini_api_keys(pool(), never_stopped());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server_.requests().empty());

  add_key("good", "Good");
  add_key("denied", "Denied");
  add_key("off", "Off");
  ASSERT_TRUE(set_gemini_api_key_enabled(pool(), "off", false).ok());
  answer("denied", {403, "", R"({"error":{"message":"no"}})"});
  // The refused key shows up in its row's state and error while the call itself succeeds; a caller
  // has to read the rows to learn which keys are bad.
  auto rows = check_all_gemini_api_keys(pool(), never_stopped());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].state, "ready");
  EXPECT_EQ((*rows)[1].state, "invalid");
  EXPECT_EQ((*rows)[1].last_error, "Gemini API 403: no");
  EXPECT_EQ((*rows)[2].state, "ready");  // disabled keys are checked too
  EXPECT_FALSE((*rows)[2].enabled);
}

}  // namespace
}  // namespace quillet::ai::gemini_settings
