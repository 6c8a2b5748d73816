#pragma once
// A catalog without the seeded accounts and profiles, for the account tests.

#include <string>

#include "db/job_test_support.h"
#include "models/destination/stock_accounts.h"

namespace quillet::db::testing {

class AccountFixture : public RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    exec_ok(db_, "DELETE FROM stock_account_integrations; DELETE FROM host_transfer_profiles; "
                 "DELETE FROM stock_accounts;");
  }
  static models::StockAccount account(const std::string& id, const std::string& destination,
                                      const std::string& created, bool is_default = false) {
    models::StockAccount a;
    a.id = id;
    a.destination_id = destination;
    a.label = "L-" + id;
    a.is_default = is_default;
    a.created_at_utc = created;
    a.updated_at_utc = created;
    return a;
  }
};

}  // namespace quillet::db::testing
