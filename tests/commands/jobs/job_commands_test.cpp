// The job and account list commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile and after a restart.

#include <gtest/gtest.h>


#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

Child start_quillet(const std::filesystem::path& profile) {
  return Child(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
}

TEST(JobCommands, AnswerOnAFreshProfile) {
  TempDir dir;
  Child q = start_quillet(dir.path() / "profile");
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_automation_jobs", R"({"limit":10})"), R"({"id":1,"ok":[]})");
  EXPECT_EQ(q.call(2, "list_direct_transfer_jobs", R"({"limit":0})"), R"({"id":2,"ok":[]})");
  EXPECT_EQ(q.call(3, "get_destination_queue_state"), R"({"id":3,"ok":{"paused":false,"queuedCount":0}})");
  EXPECT_EQ(q.call(4, "list_gemini_accounts"), R"({"id":4,"ok":[]})");
  EXPECT_EQ(q.call(5, "list_gemini_api_keys"), R"({"id":5,"ok":[]})");

  // The catalog's seed gives every built-in agency its default account.
  auto accounts = json::parse_json_value(q.call(6, "list_stock_accounts"));
  ASSERT_TRUE(accounts && accounts->find("ok") && accounts->find("ok")->is_array());
  const json::Array& list = accounts->find("ok")->as_array();
  ASSERT_FALSE(list.empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "destinationId", "label", "externalIdentifier", "enabled",
                                            "isDefault", "createdAtUtc", "updatedAtUtc", "archivedAtUtc"}));
  EXPECT_EQ(list[0].find("label")->as_string(), "Main");
  EXPECT_TRUE(list[0].find("isDefault")->as_bool());

  // The limit is a required count.
  for (const char* args : {"{}", R"({"limit":-1})", R"({"limit":1.5})"}) {
    const std::string reply = q.call(7, "list_automation_jobs", args);
    EXPECT_EQ(reply.rfind(R"({"id":7,"err":"invalid args `limit` for command `list_automation_jobs`)", 0), 0u)
        << args << " " << reply;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST(JobCommands, InterruptedDirectTransfersFailAtTheNextStart) {
  TempDir dir;
  const auto profile = dir.path() / "profile";
  {
    Child first = start_quillet(profile);
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }
  {
    // What a process killed during an upload leaves behind.
    db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
    db::testing::exec_ok(
        c, "INSERT INTO direct_transfer_jobs(id,profile_id,profile_title,state,created_at_utc,updated_at_utc) VALUES"
           "('run','p','P','running','2025-01-01T00:00:00+00:00','2025-01-01T00:00:00+00:00'),"
           "('wait','p','P','queued','2025-01-02T00:00:00+00:00','2025-01-02T00:00:00+00:00');"
           "INSERT INTO direct_transfer_job_items(id,job_id,asset_id,local_path,remote_path,state) VALUES"
           "('r1','run','a1','/l/1','1','transferring'),('r2','run','a2','/l/2','2','queued'),"
           "('w1','wait','a3','/l/3','3','queued');");
  }
  Child q = start_quillet(profile);
  // The resumed queue may report its job before the reply comes.
  q.send(R"({"id":1,"cmd":"list_direct_transfer_jobs","args":{"limit":10}})");
  const std::string line = q.reply_to(1);
  auto reply = json::parse_json_value(line);
  ASSERT_TRUE(reply && reply->find("ok")) << line;
  const json::Array& jobs = reply->find("ok")->as_array();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].find("id")->as_string(), "wait");
  // The queue resumes at start-up: the waiting job is taken up and, its profile being
  // unknown, fails as a whole with its item left as it was.
  const std::string waiting = jobs[0].find("state")->as_string();
  EXPECT_TRUE(waiting == "queued" || waiting == "failed") << waiting;
  EXPECT_EQ(jobs[1].find("state")->as_string(), "failed");
  EXPECT_EQ(jobs[1].find("error")->as_string(), "direct_transfer_interrupted");
  EXPECT_EQ(jobs[1].find("failedCount")->as_u64(), 1u);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);

  db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
  EXPECT_EQ(db::testing::rows_of(c, "SELECT id, state, ifnull(error,'-') FROM direct_transfer_job_items ORDER BY id"),
            (std::vector<std::string>{"r1|failed_uncertain|direct_transfer_interrupted", "r2|queued|-",
                                      "w1|queued|-"}));
}

}  // namespace
}  // namespace quillet
