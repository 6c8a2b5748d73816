// The user's agency accounts over the bridge: creation with its cleaning and
// checks, the one-default rule through disable, archive and restore, usage, and
// deletion and profile resets that wait for an idle runner.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "commands/command_test_support.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using db::testing::exec_ok;
using db::testing::int_of;
using db::testing::ok;

// The tests act through commands and read the result back either through another command or
// straight from db_, the database under the same App. put_job and runner_busy go round the
// commands and plant a state directly, so a test needs neither a delivery nor a browser session to
// meet a refusal.
class AccountCommands : public quillet::testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  // Goes through call, which expects a blocking command. Permanent deletion and the profile reset
  // are awaited commands, so the tests run those with call_entry. If the command is refused,
  // ok_value fails the test and a default value comes back.
  json::Value account(std::string_view command, const std::string& args) { return ok_value(call(command, args)); }
  // This helper and flag dereference what find returns, so the object must be known to have the
  // key.
  std::string id_of(const json::Value& a) { return a.find("id")->as_string(); }
  bool flag(const json::Value& a, std::string_view key) { return a.find(key)->as_bool(); }
  // The seeded default account of the agency.
  json::Value main_of(std::string_view destination) {
    const json::Value list = ok_value(call("list_stock_accounts"));
    // Both fields are compared because the label alone does not single out an account: another
    // agency may have a "Main" too.
    for (const json::Value& a : list.as_array())
      if (a.find("destinationId")->as_string() == destination && a.find("label")->as_string() == "Main") return a;
    // ADD_FAILURE records the failure and carries on. The ASSERT macros return without a value, so
    // they cannot be used in a function that has to return one.
    ADD_FAILURE() << "no Main account of " << destination;
    return json::Value();
  }
  // Lists the accounts afresh on each call, so a test sees what is stored now and can check an
  // account other than the one a command replied about. An id that is not listed gives a default
  // value without failing the test.
  json::Value by_id(const std::string& id) {
    const json::Value list = ok_value(call("list_stock_accounts"));
    for (const json::Value& a : list.as_array())
      if (id_of(a) == id) return a;
    return json::Value();
  }
  // Writes the row directly, so a job can be in whatever state the test asks for. The agency is
  // fixed, so account_id should belong to a shutterstock account.
  void put_job(const std::string& id, const std::string& account_id, const std::string& state) {
    db::testing::add_destination_job(db_, id,
                                     {.state = state,
                                      .destination = "shutterstock",
                                      .account = account_id,
                                      .account_label = "Second",
                                      .connector = "fixture",
                                      .connector_version = "1.0.0",
                                      .created = "t0",
                                      .updated = "t0"});
  }
  // A connector process as the runner's bookkeeping sees it.
  void runner_busy(bool busy) {
    auto& runner = services().part<runner::automation_runner::AutomationRunnerService>();
    // The guard is held until the function returns, early return included, so the process list
    // changes only under the runner's lock.
    auto guard = runner.cell().lock.lock();
    // Clearing first makes the call repeatable: two calls with true leave one process, and a call
    // with false leaves none.
    runner.cell().state.processes.clear();
    if (!busy) return;
    runner::automation_runner::RunnerProcess p;
    // The key is not the id of any account in these tests, so the refusals they expect come from
    // the runner being busy at all, not from a session of the account concerned.
    p.key = "0d0d0d0d-0000-4000-8000-00000000000d";
    p.status.active = true;
    p.status.mode = "login";
    p.status.state = "running";
    runner.cell().state.processes.push_back(std::move(p));
  }
};

TEST_F(AccountCommands, CreationCleansAndChecksItsInput) {
  const json::Value second = account(
      "create_stock_account",
      R"({"input":{"destinationId":" shutterstock ","label":"  Second ","externalIdentifier":"   "}})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : second.as_object()) keys.push_back(key);
  // The vector comparison covers the order of the keys as well as their names, so moving a field
  // in the reply fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "destinationId", "label", "externalIdentifier", "enabled",
                                            "isDefault", "createdAtUtc", "updatedAtUtc", "archivedAtUtc"}));
  // The id is UUID text: 32 hex digits and 4 hyphens make 36 characters, and the next check wants
  // the digits in lower case.
  EXPECT_EQ(id_of(second).size(), 36u);
  EXPECT_EQ(id_of(second).find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(second.find("destinationId")->as_string(), "shutterstock");
  EXPECT_EQ(second.find("label")->as_string(), "Second");
  EXPECT_TRUE(second.find("externalIdentifier")->is_null());
  EXPECT_TRUE(flag(second, "enabled"));
  EXPECT_FALSE(flag(second, "isDefault"));  // the seeded "Main" is
  // The offset is written out as +00:00; a time ending in Z would fail.
  EXPECT_TRUE(second.find("createdAtUtc")->as_string().ends_with("+00:00"));
  EXPECT_EQ(second.find("updatedAtUtc")->as_string(), second.find("createdAtUtc")->as_string());
  EXPECT_TRUE(second.find("archivedAtUtc")->is_null());

  struct Case {
    std::string input;
    std::string error;
  };
  // The rows also fix the rules of the checks. A capital S makes the agency unknown, so ids match
  // by exact case. With both fields blank the agency is the one reported, so it is checked before
  // the label. A tab counts as blank, like a space.
  for (const Case& c : std::vector<Case>{
           {R"({"destinationId":"Shutterstock","label":"x"})", "quillet:destinationAccountDestinationUnknown"},
           {R"({"destinationId":"  ","label":""})", "quillet:destinationAccountDestinationRequired"},
           {R"({"destinationId":"shutterstock","label":" \t"})", "quillet:destinationAccountLabelRequired"},
       })
    EXPECT_EQ(error_of(call("create_stock_account", R"({"input":)" + c.input + "}")), c.error) << c.input;
  // The account does not exist either, yet the label is what gets reported: the input is checked
  // before the account is looked up.
  EXPECT_EQ(error_of(call("update_stock_account", R"({"accountId":"nope","input":{"label":" ","enabled":true}})")),
            "quillet:destinationAccountLabelRequired");
}

TEST_F(AccountCommands, OneDefaultPerAgencyThroughDisableArchiveAndRestore) {
  const std::string main = id_of(main_of("shutterstock"));
  const std::string second =
      id_of(account("create_stock_account", R"({"input":{"destinationId":"shutterstock","label":"Second"}})"));

  // Disabling the default hands the mark to the other active account.
  const json::Value disabled =
      account("update_stock_account", R"({"accountId":")" + main + R"(","input":{"label":"Main","enabled":false}})");
  EXPECT_FALSE(flag(disabled, "isDefault"));
  EXPECT_TRUE(flag(by_id(second), "isDefault"));

  // Archiving it clears both flags; it cannot be made default, restoring repairs.
  const json::Value archived = account("archive_stock_account", R"({"accountId":")" + second + R"("})");
  // Main is still disabled at this point, so no other active account can take the mark over.
  EXPECT_FALSE(flag(archived, "isDefault"));
  EXPECT_FALSE(flag(archived, "enabled"));
  EXPECT_FALSE(archived.find("archivedAtUtc")->is_null());
  EXPECT_EQ(error_of(call("set_default_stock_account", R"({"accountId":")" + second + R"("})")),
            "quillet:destinationAccountArchived");
  const json::Value restored = account("restore_stock_account", R"({"accountId":")" + second + R"("})");
  EXPECT_TRUE(flag(restored, "enabled"));
  // With Main still disabled, the restored account is the agency's only enabled one, which is why
  // it gets the mark back without being asked to.
  EXPECT_TRUE(flag(restored, "isDefault"));
  EXPECT_TRUE(restored.find("archivedAtUtc")->is_null());

  // Set default moves the mark; the other loses it.
  account("update_stock_account", R"({"accountId":")" + main + R"(","input":{"label":"Main","enabled":true}})");
  EXPECT_TRUE(flag(account("set_default_stock_account", R"({"accountId":")" + main + R"("})"), "isDefault"));
  EXPECT_FALSE(flag(by_id(second), "isDefault"));
  // Counting in the table covers the agency's other accounts too, not just the two whose flags
  // were read.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM stock_accounts WHERE destination_id='shutterstock' AND is_default=1"),
            1);
}

TEST_F(AccountCommands, DeletionWaitsForAnIdleRunnerAndUnusedAccount) {
  const std::string second =
      id_of(account("create_stock_account", R"({"input":{"destinationId":"shutterstock","label":"Second"}})"));
  const fs::path profiles = services().profile().automation_profiles_dir();
  quillet::test::write_text(profiles / "stock-a" / second / "Cookies", "c");
  // The same account has a profile folder under two connectors, but an identity is recorded for
  // stock-a alone. Deletion must still clear stock-b, so it cannot go by the recorded
  // integrations.
  quillet::test::write_text(profiles / "stock-b" / second / "Cookies", "c");
  ok(db::record_account_identity(pool(), second, "stock-a", "me", "Me", true));
  const std::string args = R"({"accountId":")" + second + R"("})";

  runner_busy(true);
  // The unknown id gets the same answer as the real one, so the runner is checked before the
  // account is looked up.
  for (const std::string& id : {second, std::string("nope")})
    EXPECT_EQ(error_of(call_entry("delete_stock_account_permanently", R"({"accountId":")" + id + R"("})")),
              "quillet:destinationAccountSessionActive");
  EXPECT_EQ(error_of(call_entry("reset_stock_account_profile", args)), "quillet:browserProfileSessionActive");
  runner_busy(false);

  put_job("j-queued", second, "queued");
  const json::Value usage = account("get_stock_account_usage", args);
  // Compared as text, so names, order and values all count. The queued job is both the one job and
  // the one active job, and the integration is the stock-a identity recorded above.
  EXPECT_EQ(json::write_compact(usage),
            R"({"accountId":")" + second +
                R"(","destinationJobCount":1,"activeDestinationJobCount":1,"integrationCount":1,"canDeletePermanently":false})");
  EXPECT_EQ(error_of(call_entry("delete_stock_account_permanently", args)), "quillet:destinationAccountInUse");

  // The reset empties the profiles but keeps the identity.
  EXPECT_EQ(json::write_compact(ok_value(call_entry("reset_stock_account_profile", args))), "null");
  EXPECT_FALSE(fs::exists(profiles / "stock-a" / second));
  const fs::path trash = services().profile().profile_trash_dir();
  // The order of the two tests matters: fs::is_empty throws for a path that does not exist.
  EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));
  EXPECT_TRUE(ok(db::load_account_identity(pool(), second)).has_value());

  // Only the job's state changes here. The job row and the integration are still there when the
  // deletion below succeeds, so it was the active job that blocked it.
  exec_ok(db_, "UPDATE destination_jobs SET state='completed' WHERE id='j-queued'");
  // Written again so that the deletion has a profile folder of its own to remove after the reset.
  quillet::test::write_text(profiles / "stock-b" / second / "Cookies", "c");
  EXPECT_EQ(json::write_compact(ok_value(call_entry("delete_stock_account_permanently", args))), "null");
  EXPECT_FALSE(fs::exists(profiles / "stock-b" / second));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM stock_account_integrations WHERE account_id='" + second + "'"), 0);
  // The finished job outlives its account, so a row in destination_jobs may name an account that
  // is gone.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM destination_jobs WHERE account_id='" + second + "'"), 1);
  EXPECT_EQ(error_of(call("get_stock_account_usage", args)), "quillet:destinationAccountNotFound");
}

}  // namespace
}  // namespace quillet
