/*
 * Exercises direct transfers from the request to the stored job and, where an FTP server can run,
 * to the files that arrive. The base fixture gives each test a temporary configuration folder,
 * real asset files and a recorder for the events the services emit. Requests go through the queue
 * function, which stores jobs without sending anything. Sending begins when a test starts the
 * worker, after which the test polls the stored job and the recorded events. The events can arrive
 * on another thread, so they are kept behind a mutex.
 */
#include "direct_transfer/direct_transfer_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/repository/repository_test_support.h"
#include "host_transfer/ftp_server.h"
#include "host_transfer/home_folder.h"
#include "host_transfer/profiles.h"
#include "lib/json/parse.h"
#include "lib/uuid.h"
#include "platform/test_support.h"
#include "services/services.h"
#include "support/temp_dir.h"

namespace quillet::direct_transfer {
namespace {

using db::testing::ok;

// Gives one string for results of different value types, with "<ok>" for success, so that an
// unexpected success fails a comparison with a readable text.
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// Four spellings lead to the same id: upper case with blanks around it, no hyphens, braces, and
// the urn:uuid: prefix. Empty or free text gives no id instead of an error.
TEST(NormalizeSendGroupId, KeepsOnlyUuidsLowerCaseAndHyphenated) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(normalize_send_group_id("  0F8FAD5B-D9CB-469F-A165-70867728950E \t"), id);
  EXPECT_EQ(normalize_send_group_id("0f8fad5bd9cb469fa16570867728950e"), id);
  EXPECT_EQ(normalize_send_group_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"), id);
  EXPECT_EQ(normalize_send_group_id("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), id);
  EXPECT_EQ(normalize_send_group_id(""), std::nullopt);
  EXPECT_EQ(normalize_send_group_id("spring batch"), std::nullopt);
}

class DirectTransferTest : public db::testing::RepositoryFixture {
 protected:
  // Declared before xdg_, whose initializer needs this folder's path; members are initialized in
  // the order they are declared.
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  test::TempDir files_;
  // Guards events_, which the event callback fills while the test thread reads it.
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;

  void SetUp() override {
    RepositoryFixture::SetUp();
    // The arguments are string views, so they are copied into owned strings before the callback
    // returns.
    services().events().connect([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(event, payload);
    });
  }
  // Returns a copy taken under the lock, so a caller can loop over it while more events arrive.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // An asset whose main file holds `bytes`.
  void add_file_asset(const std::string& id, const std::string& bytes) {
    // The stored file_size is 1 whatever the file holds. A job that reports 900000 transferred
    // bytes therefore cannot have taken its count from that column.
    const std::filesystem::path path = files_.path() / (id + ".jpg");
    test::write_text(path, bytes);
    ASSERT_TRUE(db_.execute("INSERT INTO assets(id,root_folder,filename,full_path,asset_type,file_size,"
                            "modified_at_utc,indexed_at_utc) VALUES(?1,?2,?3,?4,1,1,'t','t')",
                            id, files_.path().string(), id + ".jpg", path.string())
                    .ok());
  }
  // Stores a complete ftp profile in two steps, the profile itself and then the test user's
  // credentials under the same id, both with the same secret store.
  void add_profile(const std::string& id, std::uint16_t port, const std::string& dir) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(host_transfer::upsert_host_transfer_profile(
        pool(), store,
        models::HostTransferProfileInput{id, "Title " + id, "ftp", "localhost", port, dir, std::nullopt,
                                         std::nullopt}));
    ok(host_transfer::store_host_transfer_credentials(pool(), store, id, test::kSftpUser, test::sftp_password()));
  }
  // Polls up to 300 times with 50 ms between tries, about 15 seconds. It waits for the update
  // event as well as a final state, because the state can be visible in the database before the
  // event is recorded. After the last try it returns the job as it stands, and the caller's checks
  // then show the state it was stuck in.
  models::DirectTransferJob wait_final(const std::string& job_id) {
    for (int i = 0; i < 300; ++i) {
      models::DirectTransferJob job = *ok(db::load_direct_transfer_job(pool(), job_id));
      bool reported = false;
      // The payload is not compared with job_id, so this wait suits tests that run a single job.
      for (const auto& [event, payload] : events()) reported |= event == "direct-transfer-job-updated";
      if (job.state != "queued" && job.state != "running" && reported) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return *ok(db::load_direct_transfer_job(pool(), job_id));
  }
};

// One bad asset or profile refuses the whole request, even when the others in it are good. No
// worker is started, so port 21 is not contacted.
TEST_F(DirectTransferTest, RefusedRequestsStoreNothing) {
  add_file_asset("a1", "x");
  add_profile("p", 21, "");
  const std::string invalid = "quillet:automationHostTransferInvalid";
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {}, {"p"}, std::nullopt)), invalid);
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {}, std::nullopt)), invalid);
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1", "ghost"}, {"p"}, std::nullopt)),
            "quillet:assetNotInCatalog");
  // The stored first profile gets no job either when the second is unknown.
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {"p", "unknown"}, std::nullopt)), invalid);
  // Covers the four refusals above: neither the known asset beside "ghost" nor the known profile
  // beside "unknown" left a job.
  EXPECT_TRUE(ok(db::list_direct_transfer_jobs(pool(), 10)).empty());
  // The catalog row stays while the file goes, so the request now fails over the file on disk.
  std::filesystem::remove(files_.path() / "a1.jpg");
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {"p"}, std::nullopt)), invalid);
}

TEST_F(DirectTransferTest, QueuedJobCancelsOnceAndThenIsRefused) {
  add_file_asset("a1", "x");
  add_profile("p", 21, "");
  // The group id is given with blanks and in upper case, and the stored job must carry the
  // normalized form.
  std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"a1"}, {"p"}, std::string(" 0F8FAD5B-D9CB-469F-A165-70867728950E ")));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].send_group_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(jobs[0].profile_title, "Title p");
  // Without a worker the job is still queued, so the cancel takes effect at once for the job and
  // its item.
  EXPECT_TRUE(request_direct_transfer_cancel(services(), jobs[0].id).ok());
  // The payload is the job id as a JSON string, quotes included.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"direct-transfer-job-updated", "\"" + jobs[0].id + "\""}}));
  models::DirectTransferJob stored = *ok(db::load_direct_transfer_job(pool(), jobs[0].id));
  EXPECT_EQ(stored.state, "cancelled");
  EXPECT_EQ(stored.items.at(0).state, "cancelled");
  // A job that is already cancelled is refused, not accepted a second time as if nothing had
  // happened.
  EXPECT_EQ(error_of(request_direct_transfer_cancel(services(), jobs[0].id)),
            "quillet:automationHostTransferInvalid");
}

class DirectTransferFtp : public DirectTransferTest {
 protected:
  void SetUp() override {
    DirectTransferTest::SetUp();
    // GTEST_SKIP returns from SetUp, so the folder below is not prepared and the test body does
    // not run when the server is unavailable.
    if (!server_.skip_reason.empty()) GTEST_SKIP() << server_.skip_reason;
    home_.add("in");
    home_.give_to_user();
  }
  // As a member it is constructed before SetUp runs, which is why skip_reason can be read there.
  test::FtpServer server_;
  test::HomeFolder home_;
};

TEST_F(DirectTransferFtp, JobOfTwoAssetsCompletesWithProgressAndOneUpdate) {
  std::string big(900'000, '\0');
  // Because 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats. The
  // file thus holds zero bytes, CR and LF, and a transfer that changed line ends or stopped at a
  // zero would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  add_file_asset("big", big);
  // A file without bytes must still arrive and complete, with 0 bytes transferred.
  add_file_asset("empty", "");
  add_profile("p", server_.port, home_.name() + "/in");
  std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"big", "empty"}, {"p"}, std::nullopt));
  // Started after queueing, so the job is already stored when the worker looks for work.
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  models::DirectTransferJob job = wait_final(jobs.at(0).id);
  EXPECT_EQ(job.state, "completed");
  ASSERT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.items[0].state, "completed");
  EXPECT_EQ(job.items[0].transferred_bytes, big.size());
  EXPECT_EQ(job.items[1].state, "completed");
  EXPECT_EQ(job.items[1].transferred_bytes, 0u);
  EXPECT_EQ(test::read_text(home_.path() / "in/big.jpg"), big);
  EXPECT_EQ(test::read_text(home_.path() / "in/empty.jpg"), "");

  int updates = 0;
  int progress = 0;
  for (const auto& [event, payload] : events()) {
    if (event == "direct-transfer-job-updated") {
      ++updates;
      EXPECT_EQ(payload, "\"" + job.id + "\"");
    } else if (event == "direct-transfer-progress") {
      ++progress;
      json::Value value = *json::parse_json_value(payload);
      // An assertion, so that a payload of another shape ends the test before the member lookup
      // below is dereferenced.
      ASSERT_EQ(value.as_object().size(), 5u);
      EXPECT_EQ(*value.as_object().find("assetId"), json::Value("big"));  // the empty file reports nothing
    }
  }
  // Two items finish, yet the job as a whole is reported once.
  EXPECT_EQ(updates, 1);
  // A lower bound, since the number of progress reports is not part of what is checked here.
  EXPECT_GE(progress, 1);
}

}  // namespace
}  // namespace quillet::direct_transfer
