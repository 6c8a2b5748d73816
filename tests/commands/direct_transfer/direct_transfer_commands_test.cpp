// The direct transfer commands as the front end reaches them: the real program over
// its standard streams, on a fresh profile.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include "db/db_test_support.h"
#include "support/build_paths.h"
#include "transfer/host_transfer/ftp_server.h"
#include "transfer/host_transfer/home_folder.h"
#include "lib/json/parse.h"
#include "support/child.h"
#include "support/missing_tool.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

// The environment of the program on a profile in `dir`.
std::map<std::string, std::string> profile_env(const TempDir& dir) {
  return {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
          {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
}

// A first start makes the profile and its catalog; then each asset gets a 4 MB file.
void make_profile_with_assets(const TempDir& dir, std::initializer_list<const char*> ids) {
  {
    Child first(QUILLET_BINARY, {}, profile_env(dir));
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }
  db::Connection c = db::testing::open_db(dir.path() / "profile" / "data" / "quillet.db");
  for (const char* id : ids) {
    const std::filesystem::path file = dir.path() / (std::string(id) + ".mov");
    test::write_text(file, std::string(4'000'000, 'v'));
    ASSERT_NO_FATAL_FAILURE(db::testing::add_asset(c, id, {.path = file.string(), .size = 4'000'000}));
  }
}

// The FTP profile "p" on the server's "in" folder, with the test user's login.
void add_ftp_profile(Child& q, const test::FtpServer& server, const test::HomeFolder& home) {
  q.call(1, "upsert_host_transfer_profile",
         R"({"profile":{"id":"p","title":"P","protocol":"ftp","host":"localhost","port":)" +
             std::to_string(server.port) + R"(,"remoteDirectory":")" + home.name() + R"(/in"}})");
  q.call(2, "save_host_transfer_credentials",
         std::string(R"({"profileId":"p","username":")") + test::kSftpUser + R"(","password":")" +
             test::sftp_password() + R"("})");
}

TEST(DirectTransferCommands, RefusedRequestsLeaveNoJobAndUnknownJobsAreInvalid) {
  TempDir dir;
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  const std::string invalid = R"("err":"quillet:automationHostTransferInvalid"})";
  EXPECT_EQ(q.call(1, "create_direct_transfer_jobs", R"({"assetIds":[],"profileIds":["p"]})"), R"({"id":1,)" + invalid);
  q.call(2, "upsert_host_transfer_profile",
         R"({"profile":{"id":"p","title":"P","protocol":"ftp","host":"localhost","port":21}})");
  q.call(3, "save_host_transfer_credentials", R"({"profileId":"p","username":"me","password":"pw"})");
  EXPECT_EQ(q.call(4, "create_direct_transfer_jobs", R"({"assetIds":["a"],"profileIds":["p","unknown"]})"),
            R"({"id":4,"err":"quillet:assetNotInCatalog"})");
  EXPECT_EQ(q.call(5, "create_direct_transfer_jobs", R"({"assetIds":[],"profileIds":["p","unknown"],"sendGroupId":null})"),
            R"({"id":5,)" + invalid);
  EXPECT_EQ(q.call(6, "list_direct_transfer_jobs", R"({"limit":10})"), R"({"id":6,"ok":[]})");
  EXPECT_EQ(q.call(7, "get_direct_transfer_job", R"({"jobId":"nope"})"), R"({"id":7,)" + invalid);
  EXPECT_EQ(q.call(8, "cancel_direct_transfer_job", R"({"jobId":"nope"})"), R"({"id":8,)" + invalid);
  EXPECT_EQ(q.call(9, "start_direct_transfer_queue"), R"({"id":9,"ok":null})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST(DirectTransferCommands, AProgramKilledMidUploadFailsTheJobAtItsNextStart) {
  // The server lets 200 kB a second through: the upload is still running when the kill comes.
  test::FtpServer server("local_max_rate=200000\n");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  test::HomeFolder home;
  home.add("in");
  home.give_to_user();
  TempDir dir;
  const std::map<std::string, std::string> env = profile_env(dir);
  ASSERT_NO_FATAL_FAILURE(make_profile_with_assets(dir, {"a1"}));
  std::string job_id;
  {
    Child q(QUILLET_BINARY, {}, env);
    ASSERT_TRUE(q.started());
    add_ftp_profile(q, server, home);
    bool sending = false;
    auto watch = [&](const std::string& line) { sending |= line.find("direct-transfer-progress") != std::string::npos; };
    q.send(R"({"id":3,"cmd":"create_direct_transfer_jobs","args":{"assetIds":["a1"],"profileIds":["p"]}})");
    const std::string created = q.reply_to(3, watch);
    auto reply = json::parse_json_value(created);
    ASSERT_TRUE(reply && reply->find("ok")) << created;
    job_id = reply->find("ok")->as_array().at(0).find("id")->as_string();
    while (!sending) {
      std::optional<std::string> line = q.line();
      ASSERT_TRUE(line) << "no progress came";
      watch(*line);
    }
    ::kill(q.pid(), SIGKILL);
    EXPECT_EQ(q.wait(), -1);
  }
  Child q(QUILLET_BINARY, {}, env);
  q.send(R"({"id":1,"cmd":"get_direct_transfer_job","args":{"jobId":")" + job_id + R"("}})");
  const std::string line = q.reply_to(1);
  auto reply = json::parse_json_value(line);
  ASSERT_TRUE(reply && reply->find("ok")) << line;
  const json::Value& job = *reply->find("ok");
  EXPECT_EQ(job.find("state")->as_string(), "failed");
  EXPECT_EQ(job.find("error")->as_string(), "direct_transfer_interrupted");
  const json::Value& item = job.find("items")->as_array().at(0);
  EXPECT_EQ(item.find("state")->as_string(), "failed_uncertain");
  EXPECT_EQ(item.find("error")->as_string(), "direct_transfer_interrupted");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// The front end going away while two uploads are sending: the program ends cleanly
// (it used to free the slot table under the uploads).
TEST(DirectTransferCommands, InputEndingDuringUploadsEndsTheProgramCleanly) {
  test::FtpServer server("local_max_rate=1000000\n");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  test::HomeFolder home;
  home.add("in");
  home.give_to_user();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_profile_with_assets(dir, {"a1", "a2"}));
  // The exit races the uploads' own ends: a few rounds.
  for (int round = 0; round < 4; ++round) {
    Child q(QUILLET_BINARY, {}, profile_env(dir));
    ASSERT_TRUE(q.started());
    add_ftp_profile(q, server, home);
    std::set<std::string> sending;
    auto watch = [&](const std::string& line) {
      if (line.find("direct-transfer-progress") == std::string::npos) return;
      for (const char* id : {"a1", "a2"})
        if (line.find(std::string(R"("assetId":")") + id + "\"") != std::string::npos) sending.insert(id);
    };
    q.send(R"({"id":3,"cmd":"create_direct_transfer_jobs","args":{"assetIds":["a1","a2"],"profileIds":["p"]}})");
    const std::string created = q.reply_to(3, watch);
    ASSERT_NE(created.find(R"("ok")"), std::string::npos) << created;
    while (sending.size() < 2) {
      std::optional<std::string> line = q.line();
      ASSERT_TRUE(line) << "both uploads did not start: " << server.log();
      watch(*line);
    }
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace quillet
