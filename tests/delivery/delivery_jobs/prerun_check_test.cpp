/*
 * Tests the check that a destination job must pass before it runs, and the lookup of the transfer
 * profile such a job would use. SetUp fills the database with one account, two connectors and
 * markers on two of three assets. The tests then build jobs in memory and put them through
 * check(), which turns the outcome into a string that a row can compare. The profile test depends
 * on its own order: it starts with no profile, links one without a login, then stores the login,
 * asking again after each step.
 */
#include "delivery/delivery_jobs/prerun_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "connectors/installed_connector.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// Shutterstock account "acc"; connector "ss-up" (files through itself) and "ss-host"
// (files through a transfer host). Assets: "done" submitted there, "sent" uploaded
// there, "new" not yet delivered.
class PrerunCheckTest : public db::testing::RepositoryFixture {
 protected:
  // The base SetUp has to come first, because the lines after it already use pool(), services()
  // and add_asset().
  void SetUp() override {
    RepositoryFixture::SetUp();
    models::StockAccount account;
    account.id = "acc";
    account.destination_id = "shutterstock";
    account.label = "Main";
    account.created_at_utc = account.updated_at_utc = "2025-01-01T00:00:00Z";
    ok(db::insert_stock_account(pool(), account));
    place("ss-up", {"upload", "submit", "inspect"}, {});
    place("ss-host", {"upload", "submit"}, {"host-transfer-v1"});
    for (const char* id : {"done", "sent", "new"}) add_asset(id);
    // The two markers spell the agency "Shutterstock" and "shutterstock", while the jobs say
    // "shutterstock". The refusals expected for "done" therefore also show that both spellings
    // count as the same agency.
    ok(db::record_asset_marker(pool(), "done", "submit", {models::MarkerEntry{"Shutterstock", {}, {}}},
                               std::nullopt));
    ok(db::record_asset_marker(pool(), "sent", "upload", {models::MarkerEntry{"shutterstock", {}, {}}},
                               std::nullopt));
  }
  // Turns the metadata manifest of the test support into a destination one. Operations and
  // capabilities are parameters because "host-transfer-v1" is what makes the files of "ss-host"
  // need a transfer profile.
  void place(const std::string& id, std::vector<std::string> operations, std::vector<std::string> capabilities) {
    auto manifest = connectors::test::metadata_manifest(id, "1.0.0", connectors::test::default_files());
    manifest.kind = "destination";
    manifest.manifest_version = 3;
    manifest.protocol_version = 2;
    manifest.destination_id = "shutterstock";
    manifest.operations = std::move(operations);
    manifest.capabilities = std::move(capabilities);
    connectors::test::place_active_connector(services(), manifest);
  }
  // Without a login the profile exists but has no stored credentials, a state in which a job that
  // sends files must still be refused.
  void link_profile(const std::string& id, bool with_login) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(transfer::host_transfer::upsert_host_transfer_profile(
        pool(), store, models::HostTransferProfileInput{id, id, "ftp", "localhost", 2121, "/in", {}, "acc"}));
    if (with_login) ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, id, "u", "pw"));
  }
  // Each pair is an asset id and the state of its item. The job is not stored, so the check sees
  // just what is built here.
  static models::DestinationJob job(const std::string& connector, const std::string& operation,
                                    const std::vector<std::pair<std::string, std::string>>& items) {
    models::DestinationJob j;
    j.id = "job";
    j.destination_id = "shutterstock";
    j.account_id = "acc";
    j.connector_id = connector;
    j.connector_version = "1.0.0";
    j.operation = operation;
    j.state = "queued";
    for (const auto& [asset, state] : items) {
      models::DestinationJobItem item;
      item.id = "job-" + asset;
      item.job_id = "job";
      item.asset_id = asset;
      item.state = state;
      j.items.push_back(item);
    }
    return j;
  }
  // An empty string stands for a runnable job, which lets one field of a row state either outcome.
  std::string check(const models::DestinationJob& j) {
    const Status st = check_destination_job_runnable(services(), j);
    return st.ok() ? "" : st.error();
  }
};

// The markers from SetUp decide each row: an upload is refused over either marker, a submission
// only over a submit marker, and an inspection over neither.
TEST_F(PrerunCheckTest, ActiveItemsDeliveredSinceCreationRefuseTheJob) {
  struct Row {
    const char* name;
    models::DestinationJob job;
    const char* error;  // empty: runnable
  };
  // The second row lists "sent" before "done". Stopping at the first delivered asset would report
  // it as uploaded, so the expected answer requires looking at the later items too.
  const std::vector<Row> rows{
      {"inspect over submitted assets", job("ss-up", "inspect", {{"done", "queued"}, {"sent", "queued"}}), ""},
      {"submitted wins over uploaded", job("ss-up", "upload", {{"sent", "queued"}, {"done", "queued"}}),
       "quillet:destinationAlreadySubmitted"},
      {"upload of an uploaded asset", job("ss-up", "upload", {{"new", "queued"}, {"sent", "queued"}}),
       "quillet:destinationAlreadyUploaded"},
      {"submission of an uploaded asset", job("ss-up", "submit", {{"sent", "queued"}}), ""},
      {"submission of a submitted asset", job("ss-up", "submit", {{"done", "queued"}}),
       "quillet:destinationAlreadySubmitted"},
      {"skipped items are not looked at",
       job("ss-up", "upload", {{"done", "skipped_submitted"}, {"sent", "skipped_uploaded"}, {"new", "queued"}}), ""},
      {"a finished item still counts", job("ss-up", "upload", {{"done", "succeeded"}}),
       "quillet:destinationAlreadySubmitted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check(row.job), row.error);
  }
}

TEST_F(PrerunCheckTest, FilesThroughAHostNeedAProfileWithALogin) {
  // Nothing is sent: the agency holds the file already.
  EXPECT_EQ(check(job("ss-host", "submit", {{"sent", "queued"}})), "");
  // "new" has no upload marker, so one file would have to travel, and that is enough to require a
  // profile for the whole job.
  EXPECT_EQ(check(job("ss-host", "submit", {{"sent", "queued"}, {"new", "queued"}})),
            "quillet:destinationTransferNotConfigured");
  // Having no profile is a successful lookup with an empty result, not an error; it is the check
  // that turns it into a refusal.
  EXPECT_EQ(ok(resolve_job_transfer_profile(services(), job("ss-host", "submit", {}))), std::nullopt);

  link_profile("ftp", false);
  // A profile without a login gives the same error as no profile at all.
  EXPECT_EQ(check(job("ss-host", "upload", {{"new", "queued"}})), "quillet:destinationTransferNotConfigured");
  EXPECT_EQ(check(job("ss-up", "upload", {{"new", "queued"}})), "");

  ASSERT_TRUE(transfer::host_transfer::store_host_transfer_credentials(
                  pool(), automation_secrets::secret_store(services()), "ftp", "u", "pw")
                  .ok());
  EXPECT_EQ(check(job("ss-host", "upload", {{"new", "queued"}})), "");
  EXPECT_EQ(ok(resolve_job_transfer_profile(services(), job("ss-host", "upload", {}))), "ftp");
  EXPECT_EQ(ok(resolve_job_transfer_profile(services(), job("ss-up", "upload", {}))), std::nullopt);
  // No connector with this id is placed by the fixture; what follows "host-transfer--" is the id
  // of the profile linked above.
  EXPECT_EQ(check(job("host-transfer--ftp", "upload", {{"new", "queued"}})), "");
}

TEST_F(PrerunCheckTest, JobOfAnotherAgencyIsRefused) {
  models::DestinationJob other = job("ss-up", "upload", {{"new", "queued"}});
  // The account still belongs to "shutterstock", so the job and its account now disagree about the
  // agency.
  other.destination_id = "adobestock";
  EXPECT_EQ(check(other), "quillet:destinationAccountDestinationMismatch");
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
