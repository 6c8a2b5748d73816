#include "runner/gemini_accounts/account_edits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/gemini_accounts/account_rules.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/job_test_support.h"
#include "lib/text.h"
#include "profile/data_root.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::runner::gemini_accounts {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

constexpr const char* kFirstStamp = "2026-03-04T05:06:07.120+00:00";
constexpr const char* kLaterStamp = "2026-03-04T06:06:07.120+00:00";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class GeminiAccountEditsTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    test::set_time(services().clock(), test::kTestInstant);
  }
  void later() { test::set_time(services().clock(), test::kTestInstant + std::chrono::hours(1)); }
  GeminiAccount create(const std::string& label) { return ok(register_gemini_account(pool(), {label})); }
  std::vector<GeminiAccount> listed() { return ok(db::list_gemini_accounts(pool())); }
  std::optional<GeminiAccount> stored(const std::string& id) { return ok(db::load_gemini_account(pool(), id)); }
  fs::path profile_folder(const std::string& connector, const std::string& id) {
    return services().profile().automation_profiles_dir() / connector / id;
  }
  // A signed-in browser profile of the account under the connector.
  fs::path put_profile(const std::string& connector, const std::string& id) {
    const fs::path folder = profile_folder(connector, id);
    test::write_text(folder / "Default" / "Cookies", "session");
    return folder;
  }
};

TEST_F(GeminiAccountEditsTest, LabelsAreTrimmedAndCountedInScalarValues) {
  struct Case {
    std::string label;
    std::optional<std::string> stored;  // none: refused
  };
  const std::vector<Case> cases = {
      {"  A  ", "A"},
      {"\t\u00a0Work\u3000\n", "Work"},  // no-break and ideographic spaces are white space too
      {"a  b", "a  b"},
      {repeat("\u00e9", 80), repeat("\u00e9", 80)},  // 160 bytes, 80 characters
      {repeat("x", 80), repeat("x", 80)},
      {"  " + repeat("x", 80) + "  ", repeat("x", 80)},
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {repeat("x", 81), std::nullopt},
      {repeat("\u65e5", 81), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto label = validate_gemini_account_label(c.label);
    if (c.stored) {
      EXPECT_EQ(ok(std::move(label)), *c.stored);
    } else {
      EXPECT_EQ(error_of(std::move(label)), "quillet:geminiAccountLabelInvalid");
    }
  }
  // A refused label writes nothing.
  EXPECT_EQ(error_of(register_gemini_account(pool(), {repeat("x", 81)})), "quillet:geminiAccountLabelInvalid");
  EXPECT_TRUE(listed().empty());
}

TEST_F(GeminiAccountEditsTest, NewAccountsAreEnabledAndQueueUpAfterTheLast) {
  const GeminiAccount first = create("  A  ");
  EXPECT_TRUE(is_uuid_text(first.id)) << first.id;
  EXPECT_EQ(first.id[14], '4') << first.id;
  EXPECT_EQ(first, (GeminiAccount{first.id, "A", 0, true, std::nullopt, std::nullopt, kFirstStamp, kFirstStamp}));
  EXPECT_EQ(stored(first.id), first);

  const GeminiAccount second = create("B");
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.position, 1);
  // After a reorder the next one still goes last.
  ok(reorder_gemini_account_rows(pool(), {second.id, first.id}));
  EXPECT_EQ(create("C").position, 2);
}

TEST_F(GeminiAccountEditsTest, AnUpdateSetsLabelAndSwitchButKeepsTheSuspension) {
  const GeminiAccount account = create("A");
  ok(suspend_gemini_account(pool(), account.id, kQuotaSuspensionReason));
  later();
  const GeminiAccount changed = ok(apply_gemini_account_update(pool(), account.id, {" Renamed ", false}));
  EXPECT_EQ(changed, (GeminiAccount{account.id, "Renamed", 0, false, kFirstStamp, "flashLiteFallback", kFirstStamp,
                                    kLaterStamp}));
  EXPECT_EQ(stored(account.id), changed);

  // The label is judged before the account is looked up; nothing changes either way.
  EXPECT_EQ(error_of(apply_gemini_account_update(pool(), "missing", {"  ", true})),
            "quillet:geminiAccountLabelInvalid");
  EXPECT_EQ(error_of(apply_gemini_account_update(pool(), "missing", {"X", true})), "quillet:geminiAccountNotFound");
  EXPECT_EQ(error_of(apply_gemini_account_update(pool(), account.id, {repeat("x", 81), true})),
            "quillet:geminiAccountLabelInvalid");
  EXPECT_EQ(stored(account.id), changed);
}

TEST_F(GeminiAccountEditsTest, ResumeLiftsTheSuspensionOnlyAndAlwaysRenewsTheChangeTime) {
  const GeminiAccount suspended = create("S");
  ok(suspend_gemini_account(pool(), suspended.id, kQuotaSuspensionReason));
  ok(apply_gemini_account_update(pool(), suspended.id, {"S", false}));
  const GeminiAccount plain = create("P");
  later();

  // Resuming does not enable a disabled account: the two switches are independent.
  EXPECT_EQ(ok(unsuspend_gemini_account(pool(), suspended.id)),
            (GeminiAccount{suspended.id, "S", 0, false, std::nullopt, std::nullopt, kFirstStamp, kLaterStamp}));
  GeminiAccount renewed = plain;
  renewed.updated_at_utc = kLaterStamp;
  EXPECT_EQ(ok(unsuspend_gemini_account(pool(), plain.id)), renewed);
  EXPECT_EQ(stored(plain.id), renewed);

  EXPECT_EQ(error_of(unsuspend_gemini_account(pool(), "missing")), "quillet:geminiAccountNotFound");
}

TEST_F(GeminiAccountEditsTest, AReorderMustNameEveryAccountOnce) {
  EXPECT_TRUE(ok(reorder_gemini_account_rows(pool(), {})).empty());

  const std::string a = create("A").id, b = create("B").id, c = create("C").id;
  const std::vector<GeminiAccount> before = listed();
  later();
  struct Case {
    const char* what;
    std::vector<std::string> ids;
  };
  for (const Case& bad : std::vector<Case>{{"one left out", {c, a}},
                                           {"an unknown id", {c, a, "unknown"}},
                                           {"an unknown id in place of one", {c, a, b, "unknown"}},
                                           {"an id twice", {c, a, a}},
                                           {"an id twice with all the others", {c, a, b, b}},
                                           {"none", {}}}) {
    SCOPED_TRACE(bad.what);
    EXPECT_EQ(error_of(reorder_gemini_account_rows(pool(), bad.ids)), "quillet:geminiAccountNotFound");
    EXPECT_EQ(listed(), before);
  }

  const std::vector<GeminiAccount> after = ok(reorder_gemini_account_rows(pool(), {c, a, b}));
  EXPECT_EQ(gemini_account_ids(after), (std::vector<std::string>{c, a, b}));
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].position, static_cast<std::int64_t>(i));
    EXPECT_EQ(after[i].updated_at_utc, kLaterStamp);
  }
  EXPECT_EQ(listed(), after);
}

TEST_F(GeminiAccountEditsTest, DeleteRemovesEveryBrowserProfileThenTheRow) {
  const std::string gone = create("Gone").id;
  const std::string kept = create("Kept").id;
  const fs::path web = put_profile("gemini-web", gone);
  const fs::path other = put_profile("other-connector", gone);
  const fs::path neighbour = put_profile("gemini-web", kept);

  // While the runner is busy nothing goes, but an unknown account is reported first.
  EXPECT_EQ(error_of(remove_gemini_account(pool(), services().profile(), "missing", true)),
            "quillet:geminiAccountNotFound");
  EXPECT_EQ(error_of(remove_gemini_account(pool(), services().profile(), gone, true)),
            "quillet:automationAlreadyRunning");
  EXPECT_TRUE(fs::exists(web / "Default" / "Cookies"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(stored(gone).has_value());

  ok(remove_gemini_account(pool(), services().profile(), gone, false));
  EXPECT_FALSE(fs::exists(web));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(stored(gone).has_value());
  EXPECT_TRUE(fs::exists(neighbour / "Default" / "Cookies"));
  EXPECT_EQ(gemini_account_ids(listed()), std::vector<std::string>{kept});

  EXPECT_EQ(error_of(remove_gemini_account(pool(), services().profile(), gone, false)),
            "quillet:geminiAccountNotFound");
}

TEST_F(GeminiAccountEditsTest, ProfileResetEmptiesTheProfilesAndKeepsTheRow) {
  const GeminiAccount account = create("A");
  const fs::path web = put_profile("gemini-web", account.id);
  later();

  // Refused while the runner is busy before any lookup, so for unknown ids as well.
  for (const std::string& id : {account.id, std::string("missing")}) {
    EXPECT_EQ(error_of(reset_gemini_account_profile(pool(), services().file_io(), services().profile(), id, true)),
              "quillet:browserProfileSessionActive");
  }
  EXPECT_TRUE(fs::exists(web / "Default" / "Cookies"));
  EXPECT_EQ(error_of(reset_gemini_account_profile(pool(), services().file_io(), services().profile(), "missing", false)),
            "quillet:geminiAccountNotFound");

  ok(reset_gemini_account_profile(pool(), services().file_io(), services().profile(), account.id, false));
  EXPECT_FALSE(fs::exists(web / "Default" / "Cookies"));
  EXPECT_EQ(stored(account.id), account);
  // An account that never signed in has nothing to reset.
  ok(reset_gemini_account_profile(pool(), services().file_io(), services().profile(), create("B").id, false));
}

}  // namespace
}  // namespace quillet::runner::gemini_accounts
