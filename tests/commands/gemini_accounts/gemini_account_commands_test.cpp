// The Gemini web account commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

// Drives the account commands through a child process on a temporary profile, a new pair for each
// test, so nothing carries over between them. Requests go out one at a time with rising ids, and
// the helpers turn each reply line into its ok value or its error text. The first test takes two
// accounts through creation, refusals, reordering, update and resume. The second follows one
// account through the commands that touch its profile folders on disk. Both end by closing the
// child's input and expecting exit code 0.
class GeminiAccountCommands : public ::testing::Test {
 protected:
  // The `ok` value of the reply to one request; a failing reply fails the test.
  json::Value ok(std::string_view cmd, const std::string& args) {
    const std::string line = q_.call(++id_, cmd, args);
    auto reply = json::parse_json_value(line);
    EXPECT_TRUE(reply && reply->find("ok")) << cmd << " " << line;
    // EXPECT does not leave the helper, so a bad reply still needs a value to return: the empty
    // one.
    return reply && reply->find("ok") ? *reply->find("ok") : json::Value();
  }
  // The error text of a reply that must fail.
  std::string err(std::string_view cmd, const std::string& args) {
    const std::string line = q_.call(++id_, cmd, args);
    auto reply = json::parse_json_value(line);
    EXPECT_TRUE(reply && reply->find("err")) << cmd << " " << line;
    // Without an error text the whole reply line is returned, so the caller's comparison fails and
    // prints what came instead.
    return reply && reply->find("err") && reply->find("err")->is_string() ? reply->find("err")->as_string() : line;
  }
  // The key must be present and hold a string, since the found pointer is followed directly.
  std::string text(const json::Value& account, std::string_view key) { return account.find(key)->as_string(); }
  std::string list() { return json::write_compact(ok("list_gemini_accounts", "{}")); }

  // Must stay above q_: members are built in order of declaration, and q_ takes its profile path
  // from this folder. They are destroyed in reverse, the child first.
  TempDir dir_;
  Child q_{QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir_.path() / "profile").string()}}};
  int id_ = 0;
};

TEST_F(GeminiAccountCommands, CreateEditResumeAndReorder) {
  ASSERT_TRUE(q_.started());
  const json::Value a = ok("create_gemini_account", R"({"input":{"label":"  A  "}})");
  EXPECT_EQ(text(a, "label"), "A");
  EXPECT_EQ(a.find("position")->as_u64(), 0u);
  EXPECT_TRUE(a.find("enabled")->as_bool());
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.as_object()) keys.push_back(key);
  // Every key in the record's order, the absent suspension as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "position", "enabled", "suspendedAtUtc", "suspendedReason",
                                            "createdAtUtc", "updatedAtUtc"}));
  const json::Value b = ok("create_gemini_account", R"({"input":{"label":"B"}})");
  EXPECT_EQ(b.find("position")->as_u64(), 1u);
  const std::string ida = text(a, "id"), idb = text(b, "id");

  EXPECT_EQ(err("create_gemini_account", R"({"input":{"label":")" + std::string(81, 'x') + R"("}})"),
            "quillet:geminiAccountLabelInvalid");
  EXPECT_EQ(err("create_gemini_account", R"({"input":{"label":" \u3000 "}})"), "quillet:geminiAccountLabelInvalid");

  // Taken as text, so the comparison after the two refusals also covers positions and update
  // times.
  const std::string before = list();
  // A new order has to name both accounts; one id of two is refused.
  EXPECT_EQ(err("reorder_gemini_accounts", R"({"ids":[")" + idb + R"("]})"), "quillet:geminiAccountNotFound");
  // Here the count of two is right but one account is named twice and the other not at all, so
  // comparing lengths alone would let it through.
  EXPECT_EQ(err("reorder_gemini_accounts", R"({"ids":[")" + idb + R"(",")" + idb + R"("]})"),
            "quillet:geminiAccountNotFound");
  EXPECT_EQ(list(), before);
  const json::Value reordered = ok("reorder_gemini_accounts", R"({"ids":[")" + idb + R"(",")" + ida + R"("]})");
  ASSERT_TRUE(reordered.is_array());
  ASSERT_EQ(reordered.as_array().size(), 2u);
  EXPECT_EQ(text(reordered.as_array()[0], "id"), idb);
  // The first account moved from position 0 to 1: positions are renumbered to match the new order.
  EXPECT_EQ(reordered.as_array()[1].find("position")->as_u64(), 1u);

  const json::Value changed =
      ok("update_gemini_account", R"({"accountId":")" + ida + R"(","update":{"label":" Work ","enabled":false}})");
  EXPECT_EQ(text(changed, "label"), "Work");
  EXPECT_FALSE(changed.find("enabled")->as_bool());
  EXPECT_EQ(err("update_gemini_account", R"({"accountId":"missing","update":{"label":"X","enabled":true}})"),
            "quillet:geminiAccountNotFound");
  // Both keys of an update are required.
  EXPECT_NE(err("update_gemini_account", R"({"accountId":")" + ida + R"(","update":{"label":"X"}})")
                .find("invalid args `update` for command `update_gemini_account`"),
            std::string::npos);

  const json::Value resumed = ok("resume_gemini_account", R"({"accountId":")" + ida + R"("})");
  // The update above switched the account off, and resuming does not switch it on again.
  EXPECT_FALSE(resumed.find("enabled")->as_bool());
  EXPECT_TRUE(resumed.find("suspendedAtUtc")->is_null());
  EXPECT_EQ(err("resume_gemini_account", R"({"accountId":"missing"})"), "quillet:geminiAccountNotFound");

  // The program ends when its input does, so this has to come before the wait.
  q_.close_stdin();
  EXPECT_EQ(q_.wait(), 0);
}

// The three commands that go to the runner, with the real one behind them.
TEST_F(GeminiAccountCommands, DeleteResetAndLoginReachTheRunner) {
  ASSERT_TRUE(q_.started());
  const std::string id = text(ok("create_gemini_account", R"({"input":{"label":"A"}})"), "id");
  const std::string args = R"({"accountId":")" + id + R"("})";
  const std::filesystem::path profiles = dir_.path() / "profile" / "automation" / "profiles";
  // The same account id gets a folder under two connectors, which shows how far the delete below
  // reaches. The inner folder means that removal has to be recursive.
  for (const char* connector : {"gemini-web", "other"}) {
    std::filesystem::create_directories(profiles / connector / id / "Default");
  }
  // Belongs to no account in the list; a delete that cleared the whole connector folder would take
  // it too.
  std::filesystem::create_directories(profiles / "gemini-web" / "someone-else");

  // No gemini-web connector is installed: the login is refused, nothing started.
  EXPECT_EQ(err("start_gemini_account_login", args), "quillet:connectorNotFound");
  EXPECT_FALSE(ok("get_automation_runner_status", "{}").find("active")->as_bool());

  EXPECT_TRUE(ok("reset_gemini_account_profile", args).is_null());
  EXPECT_FALSE(std::filesystem::exists(profiles / "gemini-web" / id / "Default"));

  EXPECT_TRUE(ok("delete_gemini_account", args).is_null());
  EXPECT_FALSE(std::filesystem::exists(profiles / "gemini-web" / id));
  // Delete goes by account id across connectors, so the folder under the other connector goes as
  // well.
  EXPECT_FALSE(std::filesystem::exists(profiles / "other" / id));
  EXPECT_TRUE(std::filesystem::exists(profiles / "gemini-web" / "someone-else"));
  EXPECT_EQ(list(), "[]");
  // A repeated delete is an error, not a silent success.
  EXPECT_EQ(err("delete_gemini_account", args), "quillet:geminiAccountNotFound");

  q_.close_stdin();
  EXPECT_EQ(q_.wait(), 0);
}

}  // namespace
}  // namespace quillet
