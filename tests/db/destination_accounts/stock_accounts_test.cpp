#include "db/destination_accounts/stock_accounts.h"

#include <gtest/gtest.h>

#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/account_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::StockAccount;

class StockAccountsTest : public AccountFixture {
 protected:
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const StockAccount& a : ok(list_stock_accounts(pool()))) out.push_back(a.id);
    return out;
  }
  std::string flags(const std::string& id) {
    return text_of(db_, "SELECT enabled || is_default || '|' || ifnull(archived_at_utc,'<null>') || '|' || "
                        "updated_at_utc FROM stock_accounts WHERE id='" + id + "'");
  }
};

TEST_F(StockAccountsTest, ListOrderAndLoad) {
  EXPECT_TRUE(ok(list_stock_accounts(pool())).empty());
  EXPECT_EQ(ok(load_stock_account(pool(), "x")), std::nullopt);
  ok(insert_stock_account(pool(), account("s-archived", "shutterstock", "t1")));
  ok(insert_stock_account(pool(), account("s-new", "shutterstock", "t3")));
  ok(insert_stock_account(pool(), account("s-old", "shutterstock", "t2", true)));
  ok(insert_stock_account(pool(), account("a", "adobestock", "t9")));
  ok(mark_stock_account_archived(pool(), "s-archived", "t5"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "s-old", "s-new", "s-archived"}));

  StockAccount expected = account("s-old", "shutterstock", "t2", true);
  EXPECT_EQ(ok(load_stock_account(pool(), "s-old")), expected);
  exec_ok(db_, "UPDATE stock_accounts SET external_identifier='ext' WHERE id='s-old'");
  expected.external_identifier = "ext";
  EXPECT_EQ(ok(load_stock_account(pool(), "s-old")), expected);
}

TEST_F(StockAccountsTest, DefaultAndEnabledRules) {
  ok(insert_stock_account(pool(), account("d", "shutterstock", "t1", true)));
  ok(insert_stock_account(pool(), account("o", "shutterstock", "t2")));
  EXPECT_NE(error_of(insert_stock_account(pool(), account("second", "shutterstock", "t3", true))).find("UNIQUE"),
            std::string::npos);
  EXPECT_EQ(listed(), (std::vector<std::string>{"d", "o"}));

  // Disabling clears the default; enabling does not bring it back.
  ok(update_stock_account_fields(pool(), "d", "Renamed", std::string("ext"), false, "t4"));
  EXPECT_EQ(flags("d"), "00|<null>|t4");
  ok(update_stock_account_fields(pool(), "d", "Renamed", std::nullopt, true, "t5"));
  EXPECT_EQ(flags("d"), "10|<null>|t5");
  EXPECT_EQ(ok(load_stock_account(pool(), "d"))->external_identifier, std::nullopt);

  ok(set_default_stock_account(pool(), "o", "shutterstock", "t6"));
  EXPECT_EQ(flags("o"), "11|<null>|t6");
  ok(set_default_stock_account(pool(), "o", "shutterstock", "t7"));
  EXPECT_EQ(flags("o"), "11|<null>|t7");
  EXPECT_EQ(error_of(set_default_stock_account(pool(), "zz", "shutterstock", "t8")),
            "quillet:destinationAccountNotFound");
  EXPECT_EQ(flags("o"), "11|<null>|t7");

  ok(mark_stock_account_archived(pool(), "o", "t9"));
  EXPECT_EQ(flags("o"), "00|t9|t9");
  ok(unarchive_stock_account(pool(), "o", "t10"));
  EXPECT_EQ(flags("o"), "10|<null>|t10");
}

TEST_F(StockAccountsTest, UnknownAccountsAndDeletion) {
  const std::string not_found = "quillet:destinationAccountNotFound";
  EXPECT_EQ(error_of(update_stock_account_fields(pool(), "zz", "l", std::nullopt, true, "t")), not_found);
  EXPECT_EQ(error_of(mark_stock_account_archived(pool(), "zz", "t")), not_found);
  EXPECT_EQ(error_of(unarchive_stock_account(pool(), "zz", "t")), not_found);
  EXPECT_EQ(error_of(delete_stock_account_row(pool(), "zz")), not_found);

  ok(insert_stock_account(pool(), account("a", "shutterstock", "t1")));
  ok(upsert_account_identity(pool(), "a", "conn", "key", "Label", "t2"));
  EXPECT_NE(error_of(delete_stock_account_row(pool(), "a")).find("FOREIGN KEY"), std::string::npos);
  ok(delete_account_integrations(pool(), "a"));
  ok(delete_stock_account_row(pool(), "a"));
  EXPECT_TRUE(ok(list_stock_accounts(pool())).empty());
}

TEST_F(StockAccountsTest, BadRowFailsTheList) {
  ok(insert_stock_account(pool(), account("a", "shutterstock", "t1")));
  exec_ok(db_, "UPDATE stock_accounts SET created_at_utc=X'31'");
  EXPECT_EQ(error_of(list_stock_accounts(pool())), "Invalid column type Blob at index: 6, name: created_at_utc");
}

}  // namespace
}  // namespace quillet::db
