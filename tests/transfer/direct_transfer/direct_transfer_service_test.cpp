/*
 * Drives direct transfers end to end: requests are queued in a real catalog, a worker uploads to a
 * local FTP or SFTP host, and the tests then read back the stored job, the delivered files, the
 * front end's events and the usage events. Queueing only stores jobs, and nothing is uploaded
 * until ensure_direct_transfer_worker is called, so a test can change the disk, the slots or the
 * job in between. The worker runs on its own, so the helpers wait for events or poll the catalog.
 * The fixtures build on each other: the base gives catalog, profiles and recorders, and the later
 * ones add a server, a failing disk or a slow server.
 */
#include "transfer/direct_transfer/direct_transfer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/repository/repository_test_support.h"
#include "transfer/host_transfer/ftp_server.h"
#include "transfer/host_transfer/home_folder.h"
#include "transfer/host_transfer/loopback_host.h"
#include "transfer/host_transfer/profiles.h"
#include "transfer/host_transfer/upload_slots.h"
#include "lib/json/parse.h"
#include "lib/uuid.h"
#include "platform/test_support.h"
#include "services/event_recorder.h"
#include "services/run_keeper.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/cutting_file_io.h"
#include "support/missing_tool.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::transfer::direct_transfer {
namespace {

using db::testing::ok;
using test::error_of;

// A group id is optional, so text that is no UUID gives nullopt, not an error. Accepted spellings
// all end as the one stored form, which lets ids written differently compare equal.
TEST(NormalizeSendGroupId, KeepsOnlyUuidsLowerCaseAndHyphenated) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(normalize_send_group_id("  0F8FAD5B-D9CB-469F-A165-70867728950E \t"), id);
  // Without hyphens the 32 digits are split 8-4-4-4-12: 0f8fad5b, d9cb, 469f, a165, 70867728950e.
  EXPECT_EQ(normalize_send_group_id("0f8fad5bd9cb469fa16570867728950e"), id);
  EXPECT_EQ(normalize_send_group_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"), id);
  EXPECT_EQ(normalize_send_group_id("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), id);
  EXPECT_EQ(normalize_send_group_id(""), std::nullopt);
  EXPECT_EQ(normalize_send_group_id("spring batch"), std::nullopt);
}

// Members are built in the order written and before SetUp runs, so the environment is already
// changed when the services start. The tests here share the pool, the two recorders and the folder
// of asset files.
class DirectTransferTest : public db::testing::RepositoryFixture {
 protected:
  // Must stand before xdg_, which takes its path: settings are then looked for in this folder and
  // not in those of the user running the tests.
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  test::TempDir files_;
  // Clears the opt-out for the length of the test; a machine that has it set would otherwise
  // change which usage events are seen.
  test::ScopedEnv telemetry_on_{cloud::kTelemetryOptOutVariable, std::nullopt};
  test::TelemetryRecorder telemetry_;
  test::EventRecorder events_;

  // The base goes first because it makes the services whose events are listened to. Services made
  // later by a test are not connected to this recorder.
  void SetUp() override {
    RepositoryFixture::SetUp();
    events_.listen(services().events());
  }
  // Puts the recorder in the place of the telemetry sender. A fixture that needs more options
  // starts from this result, as the full-disk one does, so the recorder stays in place.
  ServiceOptions service_options() override {
    return ServiceOptions{.parts = shell::program_parts({.telemetry_sender = telemetry_.sender()})};
  }
  // The recorded events as plain pairs of name and payload, in order, so that a test can compare
  // them with a literal list. The payload is JSON text: a job id comes with its quotes.
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (test::EventRecorder::Event& e : events_.events()) out.emplace_back(std::move(e.name), std::move(e.payload));
    return out;
  }
  // An asset whose main file holds `bytes`.
  void add_file_asset(const std::string& id, const std::string& bytes) {
    const std::filesystem::path path = files_.path() / (id + ".jpg");
    test::write_text(path, bytes);
    add_asset(id, {.path = path.string()});
  }
  // Stores an FTP profile and then its credentials under the same id. Port and folder are only
  // stored here, so a test that starts no worker can give a port where nothing listens.
  void add_profile(const std::string& id, std::uint16_t port, const std::string& dir) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(transfer::host_transfer::upsert_host_transfer_profile(
        pool(), store,
        models::HostTransferProfileInput{id, "Title " + id, "ftp", "localhost", port, dir, std::nullopt,
                                         std::nullopt}));
    ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, id, test::kSftpUser, test::sftp_password()));
  }
  // The usage events reported so far.
  std::vector<cloud::TelemetryEvent> telemetry_sent() {
    // Puts a marker in the same queue behind the events already there and waits for it to arrive;
    // what came before it is then complete. Its count is far from the 1 and 2 the tests expect, so
    // it can't be taken for a real event, and the expected lists leave it out.
    const cloud::TelemetryEvent marker{"search_used", 424242, std::nullopt};
    static_cast<void>(
        cloud::enqueue_telemetry_event(services().part<cloud::TelemetryQueue>(), marker.event, marker.count));
    return telemetry_.wait_until(marker);
  }
  // The job once it is in `state` (or as it is when a while has passed).
  models::DirectTransferJob wait_state(const std::string& job_id, std::string_view state) {
    // Filled anew on each poll, so after a timeout the caller gets the last state read and its own
    // check shows that state. The id must belong to a stored job, since the loaded value is
    // dereferenced.
    models::DirectTransferJob job;
    test::wait_until([&] {
      job = *ok(db::load_direct_transfer_job(pool(), job_id));
      return job.state == state;
    });
    return job;
  }
  // The job once it has ended and the front end was told of a change to it (or as
  // it is when a while has passed).
  models::DirectTransferJob wait_final(const std::string& job_id) {
    // An update of any job ends this wait, even one recorded before the call. It makes sure the
    // event is there for tests that count updates, but it does not prove that this job has ended.
    EXPECT_TRUE(events_.wait_until([](const std::vector<test::EventRecorder::Event>& events) {
      for (const test::EventRecorder::Event& e : events)
        if (e.name == "direct-transfer-job-updated") return true;
      return false;
    }, std::chrono::seconds(15)));
    // The state is therefore polled as well. Whatever is neither queued nor running counts as
    // ended, so a failed or cancelled job returns at once and does not use up the 15 seconds.
    models::DirectTransferJob job;
    test::wait_until(
        [&] {
          job = *ok(db::load_direct_transfer_job(pool(), job_id));
          return job.state != "queued" && job.state != "running";
        },
        std::chrono::seconds(15));
    return job;
  }
};

// A request is checked as a whole before anything is stored: one unknown asset or profile refuses
// the valid ones beside it too.
TEST_F(DirectTransferTest, RefusedRequestsStoreNothing) {
  add_file_asset("a1", "x");
  add_profile("p", 21, "");
  const std::string invalid = "quillet:automationHostTransferInvalid";
  // No assets and no profiles are errors, not a request that succeeds with zero jobs.
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {}, {"p"}, std::nullopt)), invalid);
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {}, std::nullopt)), invalid);
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1", "ghost"}, {"p"}, std::nullopt)),
            "quillet:assetNotInCatalog");
  // The stored first profile gets no job either when the second is unknown.
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {"p", "unknown"}, std::nullopt)), invalid);
  EXPECT_TRUE(ok(db::list_direct_transfer_jobs(pool(), 10)).empty());
  // The asset is still in the catalog, but its file is gone. That is found while queueing, and the
  // code is the general one, not the one for an unknown asset.
  std::filesystem::remove(files_.path() / "a1.jpg");
  EXPECT_EQ(error_of(queue_direct_transfers(services(), {"a1"}, {"p"}, std::nullopt)), invalid);
}

// No worker runs here, so the job is sure to be still queued and the cancel can end it at once,
// items included. A job that has already ended can't be cancelled a second time.
TEST_F(DirectTransferTest, QueuedJobCancelsOnceAndThenIsRefused) {
  add_file_asset("a1", "x");
  add_profile("p", 21, "");
  std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"a1"}, {"p"}, std::string(" 0F8FAD5B-D9CB-469F-A165-70867728950E ")));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].send_group_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(jobs[0].profile_title, "Title p");
  EXPECT_TRUE(request_direct_transfer_cancel(services(), jobs[0].id).ok());
  // The whole list is compared: queueing itself tells the front end nothing, and the cancel gives
  // exactly one update.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"direct-transfer-job-updated", "\"" + jobs[0].id + "\""}}));
  models::DirectTransferJob stored = *ok(db::load_direct_transfer_job(pool(), jobs[0].id));
  EXPECT_EQ(stored.state, "cancelled");
  EXPECT_EQ(stored.items.at(0).state, "cancelled");
  EXPECT_EQ(error_of(request_direct_transfer_cancel(services(), jobs[0].id)),
            "quillet:automationHostTransferInvalid");
}

// Adds a real FTP server and a home folder with an `in` directory for it to receive into. Where
// the server can't be had, the tests are skipped, not failed.
class DirectTransferFtp : public DirectTransferTest {
 protected:
  // The default argument lets the test framework build the fixture without arguments, while a
  // derived fixture can pass extra server settings.
  explicit DirectTransferFtp(const std::string& server_config = {}) : server_(server_config) {}
  void SetUp() override {
    DirectTransferTest::SetUp();
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
    home_.add("in");
    // Comes after `in` is made, so the server's user can write there. A file that a test writes
    // into the folder later is not covered by this call, which is how the rejected upload below
    // gets its locked file.
    home_.give_to_user();
  }
  test::FtpServer server_;
  test::HomeFolder home_;
};

TEST_F(DirectTransferFtp, JobOfTwoAssetsCompletesWithProgressAndOneUpdate) {
  std::string big(900'000, '\0');
  // The low byte of i * 7 runs through all 256 values before it repeats: i = 1 gives 7, and i = 37
  // gives 259, stored as 3. Zero bytes and line ends are thus among the data, and a transfer that
  // treated it as text would change the file.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  add_file_asset("big", big);
  add_file_asset("empty", "");
  add_profile("p", server_.port, home_.name() + "/in");
  std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"big", "empty"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  models::DirectTransferJob job = wait_final(jobs.at(0).id);
  EXPECT_EQ(job.state, "completed");
  ASSERT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.items[0].state, "completed");
  // The byte count belongs to each item: 900,000 for the first and 0 for the empty file, which
  // still counts as completed and is created on the host.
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
      ASSERT_EQ(value.as_object().size(), 5u);
      EXPECT_EQ(*value.as_object().find("assetId"), json::Value("big"));  // the empty file reports nothing
    }
  }
  // One update for the whole job, not one for each item. The number of progress reports depends on
  // how the upload is cut up, so only a lower bound is checked.
  EXPECT_EQ(updates, 1);
  EXPECT_GE(progress, 1);
  // Usage is counted per job: one event for the creation, then one upload event whose count is the
  // number of items delivered.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"direct_transfer_created", 1, std::nullopt},
                                                                   {"upload_completed", 2, std::nullopt}}));
}

TEST_F(DirectTransferFtp, ARejectedItemBesideADeliveredOneMakesTheJobPartiallyCompleted) {
  add_file_asset("fine", "new bytes");
  add_file_asset("locked", "new bytes");
  // A file the server's user may not overwrite: STOR is answered 553.
  test::write_text(home_.path() / "in/locked.jpg", "old");
  add_profile("p", server_.port, home_.name() + "/in");
  std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"fine", "locked"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  models::DirectTransferJob job = wait_final(jobs.at(0).id);
  EXPECT_EQ(job.state, "partially_completed");
  // The reason for a rejected upload is kept on its item; the job's own error stays empty, since
  // nothing went wrong with the job as a whole.
  EXPECT_EQ(job.error, std::nullopt);
  ASSERT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.items[0].state, "completed");
  // The command went out, so data may have arrived: uncertain.
  EXPECT_EQ(job.items[1].state, "failed_uncertain");
  EXPECT_TRUE(job.items[1].error.value_or("").starts_with("quillet:automationHostTransferFailed|store-rejected: "))
      << job.items[1].error.value_or("<none>");
  EXPECT_EQ(test::read_text(home_.path() / "in/locked.jpg"), "old");
  // Both outcomes are reported for a mixed job, each with its own count: one item completed and
  // one failed.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"direct_transfer_created", 1, std::nullopt},
                                                                   {"upload_completed", 1, std::nullopt},
                                                                   {"upload_failed", 1, std::nullopt}}));
}

TEST_F(DirectTransferFtp, ItemsThatAllFailBeforeSendingFailTheJobWithoutAnError) {
  add_file_asset("a", "x");
  add_file_asset("b", "y");
  // This folder does not exist in the home, so changing into it fails before any STOR command. No
  // data can have arrived, which makes the items "failed" and not "failed_uncertain".
  add_profile("p", server_.port, home_.name() + "/missing");
  std::vector<models::DirectTransferJob> jobs = ok(queue_direct_transfers(services(), {"a", "b"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  models::DirectTransferJob job = wait_final(jobs.at(0).id);
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, std::nullopt);
  for (const models::DirectTransferJobItem& item : job.items) {
    EXPECT_EQ(item.state, "failed");
    EXPECT_TRUE(item.error.value_or("").starts_with("quillet:automationHostTransferFailed|cwd-before-store: "))
        << item.error.value_or("<none>");
  }
  // Two failed items give a single event with count 2, and no upload_completed with count 0 is
  // sent beside it.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"direct_transfer_created", 1, std::nullopt},
                                                                   {"upload_failed", 2, std::nullopt}}));
}

TEST_F(DirectTransferFtp, CancellingARunningJobWhoseUploadWaitsForASlotCancelsIt) {
  add_file_asset("a", "x");
  add_file_asset("b", "y");
  add_profile("p", server_.port, home_.name() + "/in");
  transfer::host_transfer::HostTransferSlots& slots = services().part<transfer::host_transfer::HostTransferSlots>();
  // With one slot in all, taken below by an unrelated upload, the job can be running while its
  // upload can't start.
  slots.set_parallelism(1);
  const std::stop_token idle;
  // The slot is free, so this returns at once, and a default-made stop token can't interrupt it.
  // The slot is kept until the test body ends, after the checks.
  std::optional<transfer::host_transfer::HostTransferSlot> held = *slots.acquire("other", "busy.jpg", "localhost", idle);
  std::vector<models::DirectTransferJob> jobs = ok(queue_direct_transfers(services(), {"a", "b"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  // The cancel must meet a running job. A queued one would be cancelled on the spot, and the wait
  // for a slot would not be tested.
  ASSERT_EQ(wait_state(jobs.at(0).id, "running").state, "running");
  ASSERT_TRUE(request_direct_transfer_cancel(services(), jobs[0].id).ok());
  models::DirectTransferJob job = wait_final(jobs[0].id);
  EXPECT_EQ(job.state, "cancelled");
  ASSERT_EQ(job.items.size(), 2u);
  // Stopped in its wait for the slot (or, on a slow machine, before it was taken up).
  EXPECT_EQ(job.items[0].state, "cancelled");
  // Passes for exactly two cases, no error at all or "connector_cancelled", because value_or turns
  // a missing error into the expected text.
  EXPECT_EQ(job.items[0].error.value_or("connector_cancelled"), "connector_cancelled");
  EXPECT_EQ(job.items[1].state, "cancelled");
  EXPECT_EQ(job.items[1].error, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "in/a.jpg"));
  // A cancelled upload is counted neither as completed nor as failed, so the creation stays the
  // only event.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"direct_transfer_created", 1, std::nullopt}}));
}

// The catalog's commits fail from a chosen moment on, as on a full disk, until the
// disk works again; the test's own look at the file is not held back.
class DirectTransferFullDiskFtp : public DirectTransferFtp {
 protected:
  ServiceOptions service_options() override {
    ServiceOptions options = DirectTransferFtp::service_options();
    // The test keeps its own hold on the same object, so it can turn the fault on and off while
    // the services are using it.
    options.file_io = disk_;
    return options;
  }
  // Two queued jobs of one file each; the worker is started once the disk is full,
  // and its claim of the first job is refused.
  std::vector<std::string> queue_two_then_fill_the_disk() {
    add_file_asset("a", "first");
    add_file_asset("b", "second");
    add_profile("p", server_.port, home_.name() + "/in");
    std::vector<std::string> ids;
    // Queued one by one on purpose: a single request with both assets would give one job of two
    // items, not two jobs.
    for (const char* asset : {"a", "b"})
      ids.push_back(ok(queue_direct_transfers(services(), {asset}, {"p"}, std::nullopt)).at(0).id);
    // Armed only now, because storing the assets, the profile and the jobs needs commits that
    // work, and before the worker starts, so that its claim is what gets refused.
    disk_->arm_fault(1, ENOSPC);
    EXPECT_TRUE(ensure_direct_transfer_worker(services()).ok());
    // Returns once the refused claim is held by the run keeper. Without this wait a test could
    // clear the fault before the worker had met it.
    EXPECT_TRUE(test::wait_until([&] { return services().run_keeper().holds_end_or_claim(RunKind::direct_transfer); }));
    return ids;
  }
  std::shared_ptr<test::CuttingFileIo> disk_ = std::make_shared<test::CuttingFileIo>();
};

// A job whose "running" mark is refused stays queued, with its items, and no job is
// taken up while that lasts; once the catalog takes writes again, the queue is
// taken up again and both jobs run.
TEST_F(DirectTransferFullDiskFtp, AJobWhoseClaimIsRefusedStaysQueuedAndRunsOnceThereIsRoom) {
  // Both jobs are checked: the second one is not taken up in place of the refused first.
  const std::vector<std::string> ids = queue_two_then_fill_the_disk();
  for (const std::string& id : ids) {
    const models::DirectTransferJob job = *ok(db::load_direct_transfer_job(pool(), id));
    EXPECT_EQ(job.state, "queued");
    EXPECT_EQ(job.items.at(0).state, "queued");
  }
  // A claim that was not stored is not announced either, so the front end never sees a job as
  // running that the catalog still has as queued.
  EXPECT_TRUE(events().empty());
  disk_->clear_fault();
  for (const std::string& id : ids) {
    // For the second job the first one's update has already met the event wait, so here it is the
    // polling of the state that waits.
    const models::DirectTransferJob job = wait_final(id);
    EXPECT_EQ(job.state, "completed") << id;
    EXPECT_EQ(job.error, std::nullopt) << id;
  }
  EXPECT_EQ(test::read_text(home_.path() / "in/a.jpg"), "first");
  EXPECT_EQ(test::read_text(home_.path() / "in/b.jpg"), "second");
}

// The refused job moved on meanwhile (cancelled in the file, which the test's own
// connection still writes): what was kept of its claim is dropped, and the queue is
// taken up again all the same.
TEST_F(DirectTransferFullDiskFtp, AJobWhoseClaimIsRefusedAndThatMovedOnTakesTheQueueUpAgain) {
  const std::vector<std::string> ids = queue_two_then_fill_the_disk();
  // Changes only the job's row, behind the worker's back and while the fault is still on, so the
  // claim being held no longer fits the job when writes work again.
  db::testing::exec_ok(db_, "UPDATE direct_transfer_jobs SET state='cancelled' WHERE id='" + ids[0] + "'");
  disk_->clear_fault();
  // The second job is the proof that the queue moved on. The missing a.jpg below shows that the
  // cancelled job was not sent after all.
  EXPECT_EQ(wait_final(ids[1]).state, "completed");
  EXPECT_EQ(ok(db::load_direct_transfer_job(pool(), ids[0]))->state, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "in/a.jpg"));
}

class DirectTransferSlowFtp : public DirectTransferFtp {
 protected:
  // Uploads that take seconds, so that the program can end in their middle.
  DirectTransferSlowFtp() : DirectTransferFtp("local_max_rate=1000000\n") {}
};

TEST_F(DirectTransferSlowFtp, ProgramEndingInTheMiddleOfUploadsLeavesTheJobToTheNextStart) {
  // At the server's 1,000,000 bytes a second this takes about four seconds, which leaves time to
  // end the program after the first progress reports.
  const std::string bytes(4'000'000, 'q');
  add_file_asset("a", bytes);
  add_file_asset("b", bytes);
  add_profile("p", server_.port, home_.name() + "/in");
  // With two slots both items upload at the same time; with one, the second would still be waiting
  // when the program ends and would not be left as "transferring".
  services().part<transfer::host_transfer::HostTransferSlots>().set_parallelism(2);
  std::vector<models::DirectTransferJob> jobs = ok(queue_direct_transfers(services(), {"a", "b"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  // Both uploads hold a slot and are sending.
  ASSERT_TRUE(events_.wait_until([](const std::vector<test::EventRecorder::Event>& events) {
    bool a = false;
    bool b = false;
    for (const test::EventRecorder::Event& e : events) {
      if (e.name != "direct-transfer-progress") continue;
      // The reports of the two uploads may come in any order, so each flag stays set once its
      // asset has been seen.
      a |= e.payload.find("\"assetId\":\"a\"") != std::string::npos;
      b |= e.payload.find("\"assetId\":\"b\"") != std::string::npos;
    }
    return a && b;
  })) << server_.log();
  // The program ends in the middle of both.
  services_.reset();

  // A second start over the same profile folder. Making the services does not touch the job by
  // itself, so the state that the end left behind can be read first.
  services_ = std::make_unique<Services>(ProfileLayout(dir_.path()));
  const models::DirectTransferJob left = *ok(db::load_direct_transfer_job(pool(), jobs[0].id));
  EXPECT_EQ(left.state, "running");
  // Neither the user's cancel nor a failure: both items stay as the end found them.
  for (const models::DirectTransferJobItem& item : left.items) {
    EXPECT_EQ(item.state, "transferring") << item.asset_id;
    EXPECT_EQ(item.error, std::nullopt) << item.asset_id;
  }
  // The clean-up of a start, called by hand. It fails the job left running and marks its items
  // uncertain, since part of each file had already been sent.
  ok(db::fail_interrupted_direct_transfers(pool()));
  models::DirectTransferJob job = *ok(db::load_direct_transfer_job(pool(), jobs[0].id));
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "direct_transfer_interrupted");
  for (const models::DirectTransferJobItem& item : job.items) {
    EXPECT_EQ(item.state, "failed_uncertain") << item.asset_id;
    EXPECT_EQ(item.error, "direct_transfer_interrupted") << item.asset_id;
  }
}

// An upload task that throws once its item has begun to send (the front end's
// event sink, here, on the first progress report: over SFTP the report comes from
// the program's own loop): the job fails as a whole, and its item does not stay
// "transferring" under a job that has ended; its data may have reached the host.
TEST_F(DirectTransferTest, AJobWhoseUploadTaskThrowsEndsWithNoItemAtWork) {
  // SFTP needs its own host, so this test uses the base fixture and checks for a missing tool
  // itself.
  test::LoopbackHost host("sftp");
  if (!host.skip_reason.empty()) QUILLET_SKIP_MISSING(host.skip_reason);
  add_file_asset("a", std::string(300'000, 'q'));
  // The profile is stored by hand because add_profile makes FTP ones; an SFTP profile also carries
  // the host's key.
  const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
  ok(transfer::host_transfer::upsert_host_transfer_profile(
      pool(), store,
      models::HostTransferProfileInput{"p", "P", "sftp", "localhost", host.port, host.home.name() + "/in",
                                       host.host_key(), std::nullopt}));
  ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, "p", test::kSftpUser,
                                                              test::sftp_password()));
  // Shared with the listener, which stays connected to the services after the test body has ended,
  // and atomic because events may come from a worker's thread while the test reads it.
  auto updated = std::make_shared<std::atomic<int>>(0);
  // Throws on progress only. The update that tells of the job's end must get through, as it is
  // what the test waits for.
  services().events().connect([updated](std::string_view name, std::string_view) {
    if (name == "direct-transfer-progress") throw std::runtime_error("the view went away");
    if (name == "direct-transfer-job-updated") ++*updated;
  });
  const std::vector<models::DirectTransferJob> jobs =
      ok(queue_direct_transfers(services(), {"a"}, {"p"}, std::nullopt));
  ASSERT_TRUE(ensure_direct_transfer_worker(services()).ok());
  ASSERT_TRUE(test::wait_until([&] { return updated->load() > 0; }, std::chrono::seconds(30))) << host.log();
  // Read once, without polling: the final state must be in the catalog before the front end is
  // told of the update.
  const models::DirectTransferJob job = *ok(db::load_direct_transfer_job(pool(), jobs[0].id));
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "host_transfer_worker_failed");
  ASSERT_EQ(job.items.size(), 1u);
  // Progress had been reported, so bytes were on their way: the item is uncertain and carries the
  // same error as the job.
  EXPECT_EQ(job.items[0].state, "failed_uncertain");
  EXPECT_EQ(job.items[0].error, "host_transfer_worker_failed");
}

}  // namespace
}  // namespace quillet::transfer::direct_transfer
