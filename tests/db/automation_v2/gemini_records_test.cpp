#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/job_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class GeminiRecordsTest : public RepositoryFixture {
 protected:
  std::vector<std::string> key_ids() {
    std::vector<std::string> out;
    for (const GeminiApiKey& k : ok(list_gemini_api_keys(pool()))) out.push_back(k.id);
    return out;
  }
  std::vector<std::string> account_ids() {
    std::vector<std::string> out;
    for (const GeminiAccount& a : ok(list_gemini_accounts(pool()))) out.push_back(a.id);
    return out;
  }
  GeminiAccount account(const std::string& id, std::int64_t position, const std::string& created) {
    return GeminiAccount{id, "L-" + id, position, true, std::nullopt, std::nullopt, created, created};
  }
};

TEST_F(GeminiRecordsTest, ApiKeysOrderAndRegistration) {
  EXPECT_TRUE(ok(list_gemini_api_keys(pool())).empty());
  ok(insert_gemini_api_key(pool(), "a", "First"));
  auto keys = ok(list_gemini_api_keys(pool()));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (GeminiApiKey{"a", "First", 0, true, "unchecked", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT created_at_utc FROM gemini_api_keys")));

  exec_ok(db_, "INSERT INTO gemini_api_keys(id,label,sort_order,created_at_utc,updated_at_utc) VALUES"
               "('b','B',1,'2000','2000'),('c','C',5,'2000','2000'),('d','D',1,'1999','1999')");
  ok(insert_gemini_api_key(pool(), "e", "E"));
  EXPECT_EQ(int_of(db_, "SELECT sort_order FROM gemini_api_keys WHERE id='e'"), 6);
  // Equal places by registration time.
  EXPECT_EQ(key_ids(), (std::vector<std::string>{"a", "d", "b", "c", "e"}));

  ok(update_gemini_api_key_order(pool(), {"c", "a", "b", "missing"}));
  EXPECT_EQ(rows_of(db_, "SELECT id, sort_order FROM gemini_api_keys WHERE id IN ('a','b','c') ORDER BY sort_order"),
            (std::vector<std::string>{"c|0", "a|1", "b|2"}));
  ok(update_gemini_api_key_order(pool(), {}));

  EXPECT_NE(error_of(insert_gemini_api_key(pool(), "a", "Again")).find("UNIQUE"), std::string::npos);
  ok(delete_gemini_api_key_row(pool(), "e"));
  ok(delete_gemini_api_key_row(pool(), "e"));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM gemini_api_keys WHERE id='e'"), 0);
}

TEST_F(GeminiRecordsTest, ApiKeyHealthAndReadingRules) {
  ok(insert_gemini_api_key(pool(), "a", "A"));
  ok(update_gemini_api_key_state(pool(), "a", "cooldown", std::string("2030-01-01T00:00:00+00:00"), std::string("429")));
  auto k = ok(list_gemini_api_keys(pool()))[0];
  EXPECT_EQ(k.state, "cooldown");
  EXPECT_EQ(k.cooldown_until_utc, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(k.last_error, "429");
  ASSERT_TRUE(k.last_checked_at_utc);
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM gemini_api_keys"), *k.last_checked_at_utc);

  ok(update_gemini_api_key_state(pool(), "a", "ready", std::nullopt, std::nullopt));
  k = ok(list_gemini_api_keys(pool()))[0];
  EXPECT_EQ(k.cooldown_until_utc, std::nullopt);
  EXPECT_EQ(k.last_error, std::nullopt);
  EXPECT_TRUE(k.last_checked_at_utc);

  ok(update_gemini_api_key_enabled(pool(), "a", false));
  ok(update_gemini_api_key_enabled(pool(), "unknown", false));
  EXPECT_FALSE(ok(list_gemini_api_keys(pool()))[0].enabled);
  exec_ok(db_, "UPDATE gemini_api_keys SET enabled=2");
  EXPECT_TRUE(ok(list_gemini_api_keys(pool()))[0].enabled);
  exec_ok(db_, "UPDATE gemini_api_keys SET label=X'37'");
  EXPECT_EQ(error_of(list_gemini_api_keys(pool())), "Invalid column type Blob at index: 1, name: label");
}

TEST_F(GeminiRecordsTest, WebAccounts) {
  EXPECT_EQ(ok(next_gemini_account_position(pool())), 0);
  ok(insert_gemini_account(pool(), account("b", 0, "t1")));
  ok(insert_gemini_account(pool(), account("a", 0, "t1")));
  ok(insert_gemini_account(pool(), account("c", 4, "t0")));
  ok(insert_gemini_account(pool(), account("d", 1, "t0")));
  EXPECT_EQ(ok(next_gemini_account_position(pool())), 5);
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(ok(load_gemini_account(pool(), "c")), account("c", 4, "t0"));
  EXPECT_EQ(ok(load_gemini_account(pool(), "zz")), std::nullopt);

  ok(update_gemini_account_settings(pool(), "a", "New", false, "t5"));
  ok(set_gemini_account_suspension(pool(), "a", std::string("rate limited"), "t6"));
  GeminiAccount a = *ok(load_gemini_account(pool(), "a"));
  EXPECT_EQ(a, (GeminiAccount{"a", "New", 0, false, "t6", "rate limited", "t1", "t6"}));
  ok(set_gemini_account_suspension(pool(), "a", std::nullopt, "t7"));
  a = *ok(load_gemini_account(pool(), "a"));
  EXPECT_EQ(a, (GeminiAccount{"a", "New", 0, false, std::nullopt, std::nullopt, "t1", "t7"}));
  ok(set_gemini_account_suspension(pool(), "a", std::string(), "t8"));
  EXPECT_EQ(ok(load_gemini_account(pool(), "a"))->suspended_at_utc, "t8");

  const std::string not_found = "quillet:geminiAccountNotFound";
  EXPECT_EQ(error_of(update_gemini_account_order(pool(), {"b", "missing", "a"}, "t9")), not_found);
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"a", "b", "d", "c"}));
  ok(update_gemini_account_order(pool(), {"c", "d", "b", "a"}, "t9"));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(ok(load_gemini_account(pool(), "b"))->updated_at_utc, "t9");

  EXPECT_EQ(error_of(update_gemini_account_settings(pool(), "zz", "x", true, "t")), not_found);
  EXPECT_EQ(error_of(set_gemini_account_suspension(pool(), "zz", std::nullopt, "t")), not_found);
  EXPECT_EQ(error_of(delete_gemini_account_row(pool(), "zz")), not_found);
  ok(delete_gemini_account_row(pool(), "c"));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"d", "b", "a"}));
  EXPECT_NE(error_of(insert_gemini_account(pool(), account("d", 0, "t"))).find("UNIQUE"), std::string::npos);
}

}  // namespace
}  // namespace quillet::db
