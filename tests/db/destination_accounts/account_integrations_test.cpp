#include "db/destination_accounts/account_integrations.h"

#include <gtest/gtest.h>

#include "db/destination_accounts/account_test_support.h"
#include "db/destination_accounts/stock_accounts.h"
#include "lib/text.h"
#include "support/result_text.h"
#include "support/test_clock.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class AccountIntegrationsTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    ok(insert_stock_account(pool(), account("a", "shutterstock", "t0")));
    ok(insert_stock_account(pool(), account("b", "adobestock", "t0")));
  }
  void link(const std::string& row, const std::string& account, const std::string& profile,
            const std::string& created) {
    exec_ok(db_, "INSERT INTO stock_account_integrations(id,account_id,kind,transfer_profile_id,created_at_utc,"
                 "updated_at_utc) VALUES('" + row + "','" + account + "','host-transfer','" + profile + "','" +
                     created + "','" + created + "')");
  }
};

TEST_F(AccountIntegrationsTest, AnAccountWithoutRows) {
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 0u);
  EXPECT_EQ(ok(load_account_identity(pool(), "a")), std::nullopt);
  EXPECT_EQ(ok(find_account_transfer_profile_id(pool(), "a")), std::nullopt);
  EXPECT_TRUE(ok(list_account_transfer_profile_ids(pool(), "a")).empty());
  ok(delete_profile_integrations(pool(), "no-profile"));
}

TEST_F(AccountIntegrationsTest, ProfilesOfAnAccountOldestLinkFirst) {
  link("r2", "a", "p-later", "t2");
  link("r1b", "a", "p-tie-b", "t1");
  link("r1a", "a", "p-tie-a", "t1");
  link("rb", "b", "p-b", "t0");
  EXPECT_EQ(ok(find_account_transfer_profile_id(pool(), "a")), "p-tie-a");
  EXPECT_EQ(ok(list_account_transfer_profile_ids(pool(), "a")),
            (std::vector<std::string>{"p-tie-a", "p-tie-b", "p-later"}));
  EXPECT_EQ(ok(find_profile_account_id(pool(), "p-b")), "b");
  EXPECT_EQ(ok(find_profile_account_id(pool(), "nope")), std::nullopt);
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 3u);

  ok(delete_profile_integrations(pool(), "p-later"));
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 2u);
}

TEST_F(AccountIntegrationsTest, IdentityIsOneRowPerAccount) {
  ok(upsert_account_identity(pool(), "a", "conn1", "key1", "Label 1", "t1"));
  EXPECT_EQ(ok(load_account_identity(pool(), "a")), (models::AccountIdentity{"key1", "Label 1", "t1"}));
  ok(upsert_account_identity(pool(), "a", "conn2", "key2", "Label 2", "t2"));
  EXPECT_EQ(rows_of(db_, "SELECT kind, connector_id, remote_account_key, remote_account_label, "
                         "identity_verified_at_utc, created_at_utc, updated_at_utc, length(id) "
                         "FROM stock_account_integrations"),
            (std::vector<std::string>{"identity|conn2|key2|Label 2|t2|t1|t2|36"}));
  // An identity row never names a profile.
  EXPECT_EQ(ok(find_profile_account_id(pool(), "key2")), std::nullopt);

  link("h", "a", "p", "t3");
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 2u);
  ok(delete_account_integrations(pool(), "a"));
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 0u);
  ok(delete_stock_account_row(pool(), "a"));

  exec_ok(db_, "INSERT INTO stock_account_integrations(id,account_id,kind,remote_account_key,created_at_utc,"
               "updated_at_utc) VALUES('x','b','identity','k','t','t')");
  EXPECT_EQ(error_of(load_account_identity(pool(), "b")),
            "Invalid column type Null at index: 1, name: remote_account_label");
}

TEST_F(AccountIntegrationsTest, RecordedIdentityIsTrimmedAndStampedNow) {
  test::set_time(services().clock(), test::kTestInstant);
  struct Refused {
    std::string account;
    std::string key;
    std::string error;
  };
  for (const Refused& c : std::vector<Refused>{
           {"nobody", "key", "quillet:destinationAccountNotFound"},
           {"a", "", "quillet:destinationAccountIdentityInvalid"},
           {"a", " \t\n\u3000", "quillet:destinationAccountIdentityInvalid"},
       }) {
    EXPECT_EQ(test::error_of(record_account_identity(pool(), c.account, "conn", c.key, "Label", true)), c.error) << c.key;
  }
  EXPECT_EQ(ok(count_account_integrations(pool(), "a")), 0u);

  ok(record_account_identity(pool(), "a", std::nullopt, " \u00a0key-1\n", "  Jane Doe\t", false));
  EXPECT_EQ(rows_of(db_, "SELECT connector_id IS NULL, remote_account_key, remote_account_label, "
                         "identity_verified_at_utc FROM stock_account_integrations"),
            (std::vector<std::string>{"1|key-1|Jane Doe|" + catalog_timestamp(test::kTestInstant)}));

  // A run other than a login never rebinds: another key leaves the row alone.
  test::set_time(services().clock(), test::kTestInstant + std::chrono::minutes(30));
  ok(record_account_identity(pool(), "a", "conn2", "key-2", "Other", false));
  EXPECT_EQ(rows_of(db_, "SELECT remote_account_key, remote_account_label FROM stock_account_integrations"),
            (std::vector<std::string>{"key-1|Jane Doe"}));

  // A login's sighting replaces key, label and connector in the same row.
  test::set_time(services().clock(), test::kTestInstant + std::chrono::hours(1));
  ok(record_account_identity(pool(), "a", "conn2", "key-2", "", true));
  EXPECT_EQ(rows_of(db_, "SELECT connector_id, remote_account_key, remote_account_label, identity_verified_at_utc, "
                         "created_at_utc FROM stock_account_integrations"),
            (std::vector<std::string>{"conn2|key-2||" + catalog_timestamp(test::kTestInstant + std::chrono::hours(1)) +
                                      "|" + catalog_timestamp(test::kTestInstant)}));
}

}  // namespace
}  // namespace quillet::db
