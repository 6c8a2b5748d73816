#include "runner/gemini_accounts/account_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/automation_v2/gemini_accounts.h"
#include "db/job_test_support.h"
#include "support/test_clock.h"

namespace quillet::runner::gemini_accounts {
namespace {

using namespace quillet::db::testing;

class GeminiAccountRulesTest : public RepositoryFixture {
 protected:
  // Account `id` at `position`; `suspended` sets a suspension of 2020 with reason "old".
  void put_account(const std::string& id, std::int64_t position, bool enabled, bool suspended) {
    const std::optional<std::string> at = suspended ? std::optional<std::string>("2020-01-01T00:00:00+00:00")
                                                    : std::nullopt;
    const std::optional<std::string> reason = suspended ? std::optional<std::string>("old") : std::nullopt;
    ok(db::insert_gemini_account(pool(), GeminiAccount{id, "L-" + id, position, enabled, at, reason,
                                                        "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  }
  std::vector<std::string> ids(const std::vector<GeminiAccount>& accounts) {
    std::vector<std::string> out;
    for (const GeminiAccount& account : accounts) out.push_back(account.id);
    return out;
  }
  GeminiAccount stored(const std::string& id) { return ok(db::load_gemini_account(pool(), id)).value(); }
};

TEST_F(GeminiAccountRulesTest, RunsNeedAtLeastOneUsableAccount) {
  EXPECT_EQ(error_of(require_gemini_accounts(pool())), "quillet:geminiAccountRequired");
  EXPECT_EQ(error_of(load_run_gemini_accounts(pool())), "quillet:geminiAccountRequired");

  put_account("disabled", 0, false, false);
  put_account("suspended", 1, true, true);
  EXPECT_EQ(error_of(require_gemini_accounts(pool())), "quillet:geminiAccountUnusable");
  EXPECT_EQ(error_of(load_run_gemini_accounts(pool())), "quillet:geminiAccountUnusable");

  // Usable ones in list order, whatever their insertion order.
  put_account("second", 3, true, false);
  put_account("first", 2, true, false);
  EXPECT_EQ(ids(ok(require_gemini_accounts(pool()))), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ok(load_run_gemini_accounts(pool())), 2u);
}

TEST_F(GeminiAccountRulesTest, OneAccountMustExistAndBeUsable) {
  put_account("disabled", 0, false, false);
  put_account("suspended", 1, true, true);
  put_account("both", 2, false, true);
  put_account("good", 3, true, false);
  struct Case {
    std::string id;
    std::string error;  // empty: the account is returned
  };
  for (const Case& c : std::vector<Case>{{"missing", "quillet:geminiAccountNotFound"},
                                         {"disabled", "quillet:geminiAccountUnusable"},
                                         {"suspended", "quillet:geminiAccountUnusable"},
                                         {"both", "quillet:geminiAccountUnusable"},
                                         {"good", ""}}) {
    SCOPED_TRACE(c.id);
    auto account = require_usable_gemini_account(pool(), c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(account.ok()) << account.error();
      EXPECT_EQ(*account, stored("good"));
    } else {
      EXPECT_EQ(error_of(std::move(account)), c.error);
    }
  }
}

TEST_F(GeminiAccountRulesTest, OnlyTheFirstSuspensionIsKept) {
  put_account("a", 0, false, false);
  test::set_time(services().clock(), test::kTestInstant);
  // A disabled account is suspended all the same: the two switches are independent.
  ok(suspend_gemini_account(pool(), "a", kQuotaSuspensionReason));
  GeminiAccount first = stored("a");
  EXPECT_EQ(first.suspended_at_utc, std::optional<std::string>("2026-03-04T05:06:07.120+00:00"));
  EXPECT_EQ(first.suspended_reason, std::optional<std::string>("flashLiteFallback"));
  EXPECT_EQ(first.updated_at_utc, "2026-03-04T05:06:07.120+00:00");
  EXPECT_FALSE(first.enabled);

  test::set_time(services().clock(), test::kTestInstant + std::chrono::hours(1));
  ok(suspend_gemini_account(pool(), "a", "other"));
  EXPECT_EQ(stored("a"), first);

  EXPECT_EQ(error_of(suspend_gemini_account(pool(), "missing", kQuotaSuspensionReason)),
            "quillet:geminiAccountNotFound");
}

}  // namespace
}  // namespace quillet::runner::gemini_accounts
