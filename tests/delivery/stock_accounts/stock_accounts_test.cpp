// The agency-default rule of the user's accounts, applied to catalogs the commands
// alone never leave behind (an imported or hand-repaired catalog with no default).

#include "delivery/stock_accounts/stock_accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/destination_accounts/account_test_support.h"
#include "db/destination_accounts/stock_accounts.h"

namespace quillet::delivery::stock_accounts {
namespace {

using db::testing::ok;

// Rows go in through the db layer here, because the cases need states such as an agency with
// several accounts and no default.
class EnsureSingleDefault : public db::testing::AccountFixture {
 protected:
  // The accounts of the agency that are its default, by id.
  std::vector<std::string> defaults_of(const std::string& agency) {
    // The ids come out in the order the list query returns them. The test's expected lists hold at
    // most one id, so that order does not matter to it.
    std::vector<std::string> out;
    for (const models::StockAccount& a : ok(db::list_stock_accounts(pool())))
      if (a.destination_id == agency && a.is_default) out.push_back(a.id);
    return out;
  }
};

// The rule has two halves: an active default is left alone, and without one the oldest account
// that is both enabled and unarchived takes over.
TEST_F(EnsureSingleDefault, GivesTheOldestActiveAccountTheDefaultOnlyWhenNoneHasIt) {
  struct Row {
    const char* name;
    std::vector<models::StockAccount> accounts;
    std::vector<std::string> defaults;  // after the rule ran for "shutterstock"
  };
  // The lambda hides the fixture's function of the same name, which is why the call inside it is
  // qualified with AccountFixture.
  auto account = [](const char* id, const char* agency, const char* created, bool is_default = false,
                    bool enabled = true, bool archived = false) {
    models::StockAccount a = AccountFixture::account(id, agency, created, is_default);
    a.enabled = enabled;
    if (archived) a.archived_at_utc = "2026-01-09T00:00:00.000000000Z";
    return a;
  };
  // Younger accounts are listed, and so inserted, before older ones: "later" (2026-01-06) goes in
  // before "oldest active" (2026-01-04). A rule that took the first inserted row instead of the
  // earliest date would fail.
  const std::vector<Row> rows{
      {"an active default stays, even when an older account exists",
       {account("new", "shutterstock", "2026-01-05"), account("old", "shutterstock", "2026-01-01"),
        account("d", "shutterstock", "2026-01-09", true)},
       {"d"}},
      {"the oldest enabled, unarchived account of the agency becomes the default",
       {account("disabled", "shutterstock", "2026-01-01", false, false),
        account("archived", "shutterstock", "2026-01-02", false, true, true),
        account("other agency", "adobestock", "2026-01-03"), account("later", "shutterstock", "2026-01-06"),
        account("oldest active", "shutterstock", "2026-01-04")},
       {"oldest active"}},
      {"a disabled default does not count, and is not kept",
       {account("off", "shutterstock", "2026-01-01", true, false), account("on", "shutterstock", "2026-01-02")},
       {"on"}},
      {"no active account: no default", {account("off", "shutterstock", "2026-01-01", false, false)}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The id "off" appears in two rows, and an account left from an earlier row would take part in
    // the next choice, so the table starts empty for each row.
    db::testing::exec_ok(db_, "DELETE FROM stock_accounts");
    for (const models::StockAccount& a : row.accounts) ok(db::insert_stock_account(pool(), a));
    ok(ensure_single_default(services(), "shutterstock"));
    // Comparing the whole list also catches a second default left beside the right one, such as
    // the disabled "off" next to "on".
    EXPECT_EQ(defaults_of("shutterstock"), row.defaults);
    // The second row has an enabled adobestock account, which must not gain a default from a run
    // for another agency.
    EXPECT_TRUE(defaults_of("adobestock").empty());
  }
}

}  // namespace
}  // namespace quillet::delivery::stock_accounts
