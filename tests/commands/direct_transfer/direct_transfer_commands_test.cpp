// The direct transfer commands as the front end reaches them: the real program over
// its standard streams, on a fresh profile.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/transfer_program.h"
#include "transfer/host_transfer/holding_relay.h"
#include "lib/json/parse.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Each asset gets a 4 MB file.
void make_profile_with_assets(const TempDir& dir, std::initializer_list<const char*> ids) {
  std::vector<testing::ProgramAsset> assets;
  for (const char* id : ids) assets.push_back({id, std::string(id) + ".mov", 4'000'000});
  testing::make_transfer_profile(dir, assets);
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

// Creates the job of "a1" to the profile "p" and reads on until its upload sends;
// every line read goes to `watch` as well. The job's id, empty when it never sent.
std::string start_sending_job(Child& q, const std::function<void(const std::string&)>& watch = {}) {
  bool sending = false;
  auto read = [&](const std::string& line) {
    sending |= line.find("direct-transfer-progress") != std::string::npos;
    if (watch) watch(line);
  };
  q.send(R"({"id":3,"cmd":"create_direct_transfer_jobs","args":{"assetIds":["a1"],"profileIds":["p"]}})");
  const std::string created = q.reply_to(3, read);
  auto reply = json::parse_json_value(created);
  if (!reply || !reply->find("ok")) {
    ADD_FAILURE() << created;
    return "";
  }
  const std::string job_id = reply->find("ok")->as_array().at(0).find("id")->as_string();
  while (!sending) {
    std::optional<std::string> line = q.line();
    if (!line) {
      ADD_FAILURE() << "no progress came";
      return "";
    }
    read(*line);
  }
  return job_id;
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
  const std::map<std::string, std::string> env = testing::transfer_program_env(dir);
  ASSERT_NO_FATAL_FAILURE(make_profile_with_assets(dir, {"a1"}));
  std::string job_id;
  {
    Child q(QUILLET_BINARY, {}, env);
    ASSERT_TRUE(q.started());
    add_ftp_profile(q, server, home);
    job_id = start_sending_job(q);
    ASSERT_FALSE(job_id.empty());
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

// An upload that ends while the program cannot write its profile (held to a file
// size of one byte, as a full disk holds it): the job's end is kept and the front
// end told at once why it is not stored; with room again it lands without a
// restart, or is dropped when the job's row moved on meanwhile, and either is told
// as the worker's end of a job is; one still kept when the program leaves is
// repaired by the next start.
TEST(DirectTransferCommands, AnEndThatCannotBeStoredIsToldAndKeptUntilThereIsRoom) {
  enum class Then { room_again, moved_on, left_while_kept };
  for (const Then then : {Then::room_again, Then::moved_on, Then::left_while_kept}) {
    SCOPED_TRACE(then == Then::room_again ? "room again" : then == Then::moved_on ? "moved on" : "left while kept");
    // 200 kB a second: the upload of 1 MB is still sending when the limit comes.
    test::FtpServer server("local_max_rate=200000\n");
    if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
    test::HomeFolder home;
    home.add("in");
    home.give_to_user();
    TempDir dir;
    const std::map<std::string, std::string> env = testing::transfer_program_env(dir);
    ASSERT_NO_FATAL_FAILURE(testing::make_transfer_profile(dir, {{"a1", "a1.mov", 1'000'000}}));
    std::string job_id;
    std::optional<json::Value> told;
    // What the job reads in the end: the kept end, or the row that moved on.
    std::string end_state;
    std::string end_error;
    {
      Child q(QUILLET_BINARY, {}, env);
      ASSERT_TRUE(q.started());
      add_ftp_profile(q, server, home);
      // The job's updates after the notice: the worker's, done with the job, then the
      // kept end's once it lands or is dropped.
      int updates_after_told = 0;
      auto watch = [&](const std::string& line) {
        auto event = json::parse_json_value(line);
        const json::Value* payload = event ? event->find("payload") : nullptr;
        const json::Value* type = payload ? payload->find("type") : nullptr;
        if (type && type->is_string() && type->as_string() == "direct_transfer_end_not_saved") told = *payload;
        const json::Value* name = event ? event->find("event") : nullptr;
        if (told && name && name->is_string() && name->as_string() == "direct-transfer-job-updated" && payload &&
            payload->is_string() && payload->as_string() == job_id)
          ++updates_after_told;
      };
      job_id = start_sending_job(q, watch);
      ASSERT_FALSE(job_id.empty());
      ASSERT_TRUE(test::limit_file_size(q.pid(), 1));
      while (!told) {
        std::optional<std::string> line = q.line(60s);
        ASSERT_TRUE(line) << "no word of the end that was not stored";
        watch(*line);
      }
      EXPECT_EQ(told->find("jobId")->as_string(), job_id);
      ASSERT_TRUE(told->find("state") && told->find("state")->is_string());
      ASSERT_TRUE(told->find("error") && told->find("message") && told->find("message")->is_string());
      EXPECT_NE(told->find("message")->as_string().find("disk I/O error"), std::string::npos);
      end_state = told->find("state")->as_string();
      end_error = told->find("error")->is_string() ? told->find("error")->as_string() : "null";
      const std::string job_args = R"({"jobId":")" + job_id + R"("})";
      EXPECT_EQ(testing::member_of(testing::request(q, 10, "get_direct_transfer_job", job_args, watch), {"ok", "state"}),
                "running");
      if (then == Then::moved_on) {
        db::Connection c = db::testing::open_db(dir.path() / "profile" / "data" / "quillet.db");
        ASSERT_TRUE(c.set_busy_timeout(5000).ok());
        db::testing::exec_ok(c, "UPDATE direct_transfer_jobs SET state='failed', error='moved on' WHERE id='" + job_id + "'");
        end_state = "failed";
        end_error = "moved on";
      }
      if (then != Then::left_while_kept) {
        ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
        // The landing is told as the worker's end of a job is: the view reloads then.
        while (updates_after_told < 2) {
          std::optional<std::string> line = q.line(30s);
          ASSERT_TRUE(line) << "no word of the kept end's landing";
          watch(*line);
        }
        const std::string job = testing::request(q, 20, "get_direct_transfer_job", job_args);
        EXPECT_EQ(testing::member_of(job, {"ok", "state"}), end_state) << job;
        EXPECT_EQ(testing::member_of(job, {"ok", "error"}), end_error) << job;
      }
      q.close_stdin();
      EXPECT_EQ(q.wait(5s), 0);
    }
    Child q(QUILLET_BINARY, {}, env);
    const std::string job = testing::request(q, 1, "get_direct_transfer_job", R"({"jobId":")" + job_id + R"("})");
    if (then != Then::left_while_kept) {
      EXPECT_EQ(testing::member_of(job, {"ok", "state"}), end_state) << job;
    } else {
      EXPECT_EQ(testing::member_of(job, {"ok", "state"}), "failed") << job;
      EXPECT_EQ(testing::member_of(job, {"ok", "error"}), "direct_transfer_interrupted") << job;
    }
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }
}

// The queue started again while a job's end is kept (the program held to a file
// size of one byte): the job behind it is not taken up while the catalog refuses
// its writes, and once there is room it runs and completes, after the kept end
// has landed.
TEST(DirectTransferCommands, AQueueStartedWhileAnEndIsKeptLeavesTheNextJobQueuedUntilThereIsRoom) {
  // 200 kB a second: the upload of 1 MB is still sending when the limit comes.
  test::FtpServer server("local_max_rate=200000\n");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  test::HomeFolder home;
  home.add("in");
  home.give_to_user();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(
      testing::make_transfer_profile(dir, {{"a1", "a1.mov", 1'000'000}, {"a2", "a2.mov", 100'000}}));
  Child q(QUILLET_BINARY, {}, testing::transfer_program_env(dir));
  ASSERT_TRUE(q.started());
  add_ftp_profile(q, server, home);
  std::map<std::string, json::Value> told;
  auto watch = [&](const std::string& line) {
    auto event = json::parse_json_value(line);
    const json::Value* payload = event ? event->find("payload") : nullptr;
    const json::Value* type = payload ? payload->find("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "direct_transfer_end_not_saved")
      told[payload->find("jobId")->as_string()] = *payload;
  };
  const std::string first = start_sending_job(q, watch);
  ASSERT_FALSE(first.empty());
  const json::Value created = testing::ok_value(
      testing::request(q, 4, "create_direct_transfer_jobs", R"({"assetIds":["a2"],"profileIds":["p"]})", watch));
  ASSERT_TRUE(created.is_array() && created.as_array().size() == 1);
  const std::string next = created.as_array().front().find("id")->as_string();

  ASSERT_TRUE(test::limit_file_size(q.pid(), 1));
  while (!told.contains(first)) {
    std::optional<std::string> line = q.line(60s);
    ASSERT_TRUE(line) << "no word of the end that was not stored";
    watch(*line);
  }
  EXPECT_EQ(testing::request(q, 5, "start_direct_transfer_queue", "{}", watch), R"({"id":5,"ok":null})");
  const std::string next_args = R"({"jobId":")" + next + R"("})";
  for (int id = 6; id < 9; ++id)
    EXPECT_EQ(testing::member_of(testing::request(q, id, "get_direct_transfer_job", next_args, watch), {"ok", "state"}),
              "queued");

  ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
  int id = 10;
  EXPECT_EQ(testing::wait_for_job_state(q, id, "get_direct_transfer_job", next, "completed", 30s), "completed");
  const json::Value job = testing::ok_value(testing::request(q, ++id, "get_direct_transfer_job", next_args, watch));
  EXPECT_EQ(json::write_compact(*job.find("error")), "null");
  EXPECT_EQ(job.find("items")->as_array().at(0).find("state")->as_string(), "completed");
  EXPECT_EQ(testing::member_of(testing::request(q, ++id, "get_direct_transfer_job", R"({"jobId":")" + first + R"("})"),
                               {"ok", "state"}),
            told.at(first).find("state")->as_string());
  EXPECT_FALSE(told.contains(next)) << json::write_compact(told.at(next));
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
    Child q(QUILLET_BINARY, {}, testing::transfer_program_env(dir));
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

// The server's TLS hello is kept back from a direct transfer, which curl waits for
// inside a call that no stop reaches until its 20 s connect limit: a cancel still
// settles the job at once, and frees the worker and the upload's slot, so that the
// next job to that server begins at once.
TEST(DirectTransferCommands, ACancelDuringAHeldTlsHelloSettlesAtOnceAndTheNextJobBegins) {
  test::LoopbackHost host("ftps-explicit");
  if (!host.skip_reason.empty()) QUILLET_SKIP_MISSING(host.skip_reason);
  test::HoldingRelay relay(host.port);
  ASSERT_NE(relay.port, 0);
  relay.hold_tls_hello();
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testing::make_transfer_profile(dir, {{"a1", "a1.mov", 4'000'000}, {"a2", "a2.mov", 4'000'000}}));
  Child q(QUILLET_BINARY, {}, testing::transfer_program_env(dir, host.env()));
  ASSERT_TRUE(q.started());
  ASSERT_NE(testing::request(q, 1, "upsert_host_transfer_profile",
                             R"({"profile":)" + host.profile_json("p", {}, relay.port) + "}")
                .find(R"("ok")"),
            std::string::npos);
  ASSERT_NE(testing::request(q, 2, "save_host_transfer_credentials",
                             std::string(R"({"profileId":"p","username":")") + test::kSftpUser + R"(","password":")" +
                                 test::sftp_password() + R"("})")
                .find(R"("ok")"),
            std::string::npos);
  const auto create = [&](int id, const char* asset) {
    const json::Value jobs = testing::ok_value(testing::request(
        q, id, "create_direct_transfer_jobs", std::string(R"({"assetIds":[")") + asset + R"("],"profileIds":["p"]})"));
    return jobs.is_array() && !jobs.as_array().empty() ? jobs.as_array().front().find("id")->as_string()
                                                        : std::string();
  };
  const std::string job_id = create(3, "a1");
  ASSERT_TRUE(test::wait_until([&] { return relay.held() > 0; }, 30s)) << "the server's hello was not held";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::request(q, 4, "cancel_direct_transfer_job", R"({"jobId":")" + job_id + R"("})"),
            R"({"id":4,"ok":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  int id = 10;
  EXPECT_EQ(testing::wait_for_job_state(q, id, "get_direct_transfer_job", job_id, "cancelled", 2s), "cancelled");

  relay.release();
  create(5, "a2");
  // A held slot or worker would keep it back for most of the 20 s.
  EXPECT_TRUE(test::wait_until([&] { return host.size_of("a2.mov").value_or(0) > 0; }, 8s))
      << "the next job did not begin";
  q.close_stdin();
  EXPECT_EQ(q.wait(10s), 0);
}

// A direct transfer cut off by the end of the program's input: the program ends
// within 5 s, the upload stops on the server as a failed one, and the next start
// tells the job and its item apart from a cancel as interrupted. FTP and FTPS let
// 250 kB a second through a 24 MB file; the SFTP server, which has no limit, gets 3 GB.
class DirectTransferEndOfInput : public ::testing::TestWithParam<const char*> {
 protected:
  std::uintmax_t file_size() const { return host_.protocol() == "sftp" ? 3'000'000'000u : 24'000'000u; }
  void TearDown() override {
    if (HasFailure()) std::cerr << "the server said:\n" << host_.log();
  }
  test::LoopbackHost host_{GetParam(), "local_max_rate=250000\n"};
};

TEST_P(DirectTransferEndOfInput, EndsTheProgramWithinFiveSecondsAndLeavesTheJobInterrupted) {
  if (!host_.skip_reason.empty()) QUILLET_SKIP_MISSING(host_.skip_reason);
  TempDir dir;
  const std::map<std::string, std::string> env = testing::transfer_program_env(dir, host_.env());
  ASSERT_NO_FATAL_FAILURE(testing::make_transfer_profile(dir, {{"a1", "a1.mov", file_size()}}));
  std::string job_id;
  {
    Child q(QUILLET_BINARY, {}, env);
    ASSERT_TRUE(q.started());
    ASSERT_NE(testing::request(q, 1, "upsert_host_transfer_profile", R"({"profile":)" + host_.profile_json("p") + "}")
                  .find(R"("ok")"),
              std::string::npos);
    ASSERT_NE(testing::request(q, 2, "save_host_transfer_credentials",
                               std::string(R"({"profileId":"p","username":")") + test::kSftpUser +
                                   R"(","password":")" + test::sftp_password() + R"("})")
                  .find(R"("ok")"),
              std::string::npos);
    const std::string created =
        testing::request(q, 3, "create_direct_transfer_jobs", R"({"assetIds":["a1"],"profileIds":["p"]})");
    auto reply = json::parse_json_value(created);
    ASSERT_TRUE(reply && reply->find("ok")) << created;
    job_id = reply->find("ok")->as_array().at(0).find("id")->as_string();
    // Sending: the file grows on the server.
    ASSERT_TRUE(test::wait_until([&] { return host_.size_of("a1.mov").value_or(0) > 0; }, 30s)) << "no upload began";
    const std::uintmax_t first = host_.size_of("a1.mov").value_or(0);
    ASSERT_TRUE(test::wait_until([&] { return host_.size_of("a1.mov").value_or(0) > first; }));
    q.close_stdin();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(q.wait(5s), 0) << "the program did not end within 5 s of its input";
    EXPECT_LT(host_.last_growth_after("a1.mov", closed), 5s);
  }
  EXPECT_LT(host_.size_of("a1.mov").value_or(0), file_size());
  if (host_.protocol() != "sftp") {
    // vsftpd logs "OK UPLOAD" for a store it saw end normally and "FAIL UPLOAD" for one that broke off.
    ASSERT_TRUE(test::wait_until([&] { return host_.log().find("FAIL UPLOAD") != std::string::npos; }, 15s));
    EXPECT_EQ(host_.log().find("OK UPLOAD"), std::string::npos);
  }

  Child q(QUILLET_BINARY, {}, env);
  ASSERT_TRUE(q.started());
  const json::Value job =
      testing::ok_value(testing::request(q, 1, "get_direct_transfer_job", R"({"jobId":")" + job_id + R"("})"));
  ASSERT_TRUE(job.find("state")) << json::write_compact(job);
  EXPECT_EQ(job.find("state")->as_string(), "failed");
  EXPECT_EQ(json::write_compact(*job.find("error")), R"("direct_transfer_interrupted")");
  const json::Value& item = job.find("items")->as_array().at(0);
  EXPECT_EQ(item.find("state")->as_string(), "failed_uncertain");
  EXPECT_EQ(json::write_compact(*item.find("error")), R"("direct_transfer_interrupted")");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DirectTransferEndOfInput, ::testing::Values("ftp", "ftps-explicit", "sftp"),
                         test::loopback_protocol_name);

}  // namespace
}  // namespace quillet
