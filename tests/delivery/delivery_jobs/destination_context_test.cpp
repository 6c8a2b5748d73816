/*
 * Checks how an account, a connector and an operation become the context a delivery runs with, and
 * which error code each refusal gives. The first two tests cover the pure rules: the plan for an
 * operation, and the link between a transfer profile and an account. The fixture tests then place
 * connectors, link profiles and set preferences, and resolve a destination by account, by named
 * profile or from a stored job. These ways in share several checks, so the same error codes recur
 * across the tests.
 */
#include "delivery/delivery_jobs/destination_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "connectors/installed_connector.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/repository_test_support.h"
#include "settings/settings_store.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// Turns a success into the text "(ok)", so that an unexpected success shows up as a plain mismatch
// and error() is only read from a failed result.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(ok)" : r.error();
}

// Builds a connector in memory, with nothing installed, for the functions that take one directly.
// The agency is fixed to shutterstock; a test that needs another changes the field afterwards.
models::ResolvedConnector connector_of(const std::string& id, std::vector<std::string> operations,
                                       std::vector<std::string> capabilities = {}) {
  models::ResolvedConnector c;
  c.id = id;
  c.version = "1.0.0";
  c.kind = "destination";
  c.destination_id = "shutterstock";
  c.operations = std::move(operations);
  c.capabilities = std::move(capabilities);
  return c;
}

TEST(PlanDelivery, RouteAndUploadModeFollowOperationAndConnector) {
  struct Row {
    const char* name;
    models::ResolvedConnector connector;
    const char* operation;
    std::optional<DeliveryPlan> plan;  // none: destinationOperationUnsupported
  };
  // The operation sets the upload mode: none for inspect, always for upload, when_not_uploaded for
  // submit and prepare. The route becomes host_transfer through the capability "host-transfer-v1"
  // or through an id with text after "host-transfer--". An operation must be both listed by the
  // connector and known to the planner, so "publish" fails although it is listed.
  const std::vector<Row> rows{
      {"inspect moves no files even through a transfer connector",
       connector_of("c", {"inspect"}, {"host-transfer-v1"}), "inspect",
       DeliveryPlan{false, UploadMode::none, FileRoute::none}},
      {"upload through the connector", connector_of("c", {"upload"}), "upload",
       DeliveryPlan{false, UploadMode::always, FileRoute::connector}},
      {"submit by a connector handing files to a host", connector_of("c", {"submit"}, {"host-transfer-v1"}),
       "submit", DeliveryPlan{true, UploadMode::when_not_uploaded, FileRoute::host_transfer}},
      {"prepare by the built-in transfer connector", connector_of("host-transfer--p", {"prepare"}), "prepare",
       DeliveryPlan{true, UploadMode::when_not_uploaded, FileRoute::host_transfer}},
      {"a prefix-only id is an ordinary connector", connector_of("host-transfer--", {"upload"}), "upload",
       DeliveryPlan{false, UploadMode::always, FileRoute::connector}},
      {"operations match exactly", connector_of("c", {"upload"}), "Upload", std::nullopt},
      {"operations match untrimmed", connector_of("c", {"upload"}), " upload", std::nullopt},
      {"a listed but unknown operation", connector_of("c", {"publish"}), "publish", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<DeliveryPlan> plan = plan_delivery(row.connector, row.operation);
    if (row.plan) {
      // The plan is dereferenced next, so an error has to end the test here; the refused rows can
      // go on to the following row.
      ASSERT_TRUE(plan.ok()) << plan.error();
      EXPECT_EQ(*plan, *row.plan);
    } else {
      EXPECT_EQ(error_of(plan), "quillet:destinationOperationUnsupported");
    }
  }
}

TEST(ProfileLink, OnlyTheSameAccountPasses) {
  EXPECT_TRUE(require_profile_linked_to_account("acc", std::string("acc")).ok());
  // No link, a link to another account and an id that differs only in case all give the same
  // error; ids are compared exactly.
  for (const std::optional<std::string>& linked : {std::optional<std::string>{}, std::optional<std::string>{"other"},
                                                   std::optional<std::string>{"ACC"}}) {
    const Status st = require_profile_linked_to_account("acc", linked);
    EXPECT_EQ(st.ok() ? "(ok)" : st.error(), "quillet:destinationAccountIntegrationMissing");
  }
}

// Accounts "ss" (shutterstock), "ss2" (shutterstock), "ad" (adobestock); installed
// connectors and transfer profiles as each test places them.
class DestinationContextTest : public db::testing::RepositoryFixture {
 protected:
  // Two accounts share shutterstock so that a test can tell a wrong account from a wrong agency: a
  // profile of "ss" offered to "ss2" fits the agency and must still be refused.
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_account("ss", "shutterstock");
    add_account("ss2", "shutterstock");
    add_account("ad", "adobestock");
  }
  void add_account(const std::string& id, const std::string& destination) {
    models::StockAccount account;
    account.id = id;
    account.destination_id = destination;
    account.label = "Account " + id;
    account.created_at_utc = "2025-01-01T00:00:00Z";
    account.updated_at_utc = account.created_at_utc;
    ok(db::insert_stock_account(pool(), account));
  }
  // Starts from a metadata manifest and turns it into a destination connector. The manifest is
  // built from the same default files that are then placed. Tests about choosing the newest
  // connector pass installed_at; the others share the default time.
  void place(const std::string& id, const std::string& version, const std::string& destination,
             std::vector<std::string> operations, const std::string& installed_at = "2025-01-31T08:15:02.123Z",
             std::vector<std::string> capabilities = {}) {
    auto manifest = connectors::test::metadata_manifest(id, version, connectors::test::default_files());
    manifest.kind = "destination";
    manifest.manifest_version = 3;
    manifest.protocol_version = 2;
    manifest.destination_id = destination;
    manifest.operations = std::move(operations);
    manifest.capabilities = std::move(capabilities);
    connectors::test::place_active_connector(services(), manifest, connectors::test::default_files(), installed_at);
  }
  // Leaves the manifest as a metadata connector, which gives the loading test an installed
  // connector of the wrong kind.
  void place_metadata(const std::string& id) {
    connectors::test::place_active_connector(
        services(), connectors::test::metadata_manifest(id, "1.0.0", connectors::test::default_files()));
  }
  // The account goes in with the profile, so saving it also creates the link. The login is stored
  // afterwards under the profile's id, and with_login = false leaves it out to test the refusal.
  void link_profile(const std::string& profile, const std::string& account, bool with_login = true) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(transfer::host_transfer::upsert_host_transfer_profile(
        pool(), store,
        models::HostTransferProfileInput{profile, profile, "ftp", "localhost", 2121, "/in", {}, account}));
    if (with_login) ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, profile, "u", "pw"));
  }
  // Replaces any earlier preference for the destination and leaves those of other destinations
  // alone.
  void prefer(const std::string& destination, const std::string& connector) {
    ok(services().settings().update([&](AppSettings& s) {
      s.destination_connector_preferences[destination] = connector;
      return ok_status();
    }));
  }
};

TEST_F(DestinationContextTest, NewJobTakesPreferredConnectorElseNewestInstalled) {
  // The install times make the wrong candidates the newest: "ss-inspect" is newer than "ss-new"
  // but does not list upload, and "ad-new" is the newest of all but serves another agency. The
  // expected choice is therefore "ss-new", from February.
  place("ss-old", "1.0.0", "shutterstock", {"upload"}, "2025-01-01T00:00:00.000Z");
  place("ss-new", "1.0.0", "shutterstock", {"upload", "submit"}, "2025-02-01T00:00:00.000Z");
  place("ss-inspect", "1.0.0", "shutterstock", {"inspect"}, "2025-03-01T00:00:00.000Z");
  place("ad-new", "1.0.0", "adobestock", {"upload"}, "2025-04-01T00:00:00.000Z");
  struct Row {
    const char* preference;  // empty: none
    const char* expected;
  };
  // The row without a preference has to come first, because a preference stays in the settings for
  // the rows after it. A preference that cannot serve the request is passed over without an error,
  // and the newest fitting connector is taken.
  const std::vector<Row> rows{
      {"", "ss-new"},
      {"ss-old", "ss-old"},
      {"not-installed", "ss-new"},
      {"ss-inspect", "ss-new"},  // does not list the operation
      {"ad-new", "ss-new"},      // another agency's connector
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preference);
    if (*row.preference) prefer("shutterstock", row.preference);
    Result<DestinationContext> context = resolve_connector_destination(services(), "ss", "upload");
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(context->connector.id, row.expected);
    EXPECT_EQ(context->destination_id, "shutterstock");
    EXPECT_EQ(context->account.id, "ss");
    EXPECT_EQ(context->plan, (DeliveryPlan{false, UploadMode::always, FileRoute::connector}));
    // The files go through the connector itself, so no transfer profile is attached.
    EXPECT_FALSE(context->transfer_profile_id);
  }
}

// With equal install times the choice must not depend on chance. The test reads the listing and
// expects its first entry instead of assuming an order for "ss-a" and "ss-b".
TEST_F(DestinationContextTest, EqualInstallTimesKeepListingOrder) {
  place("ss-b", "1.0.0", "shutterstock", {"upload"}, "2025-01-01T00:00:00.000Z");
  place("ss-a", "1.0.0", "shutterstock", {"upload"}, "2025-01-01T00:00:00.000Z");
  const ConnectorListing listing = ok(connectors::list_installed_connectors(services()));
  // Confirms that both connectors are listed before front() is used; with a single entry the
  // comparison would prove nothing about ties.
  ASSERT_EQ(listing.connectors.size(), 2u);
  Result<DestinationContext> context = resolve_connector_destination(services(), "ss", "upload");
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->connector.id, listing.connectors.front().id);
}

TEST_F(DestinationContextTest, AgencyWithoutConnectorFallsBackToTransferProfileForUploadsOnly) {
  // The account has neither a connector nor a profile at this point, so even an upload has nothing
  // to run with.
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "ad", "upload")),
            "quillet:destinationAccountIntegrationMissing");
  link_profile("ad-ftp", "ad");
  // The profile is linked and has a login, yet submit is still refused, because the fallback
  // covers uploading files and nothing else.
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "ad", "submit")),
            "quillet:destinationAccountIntegrationMissing");
  Result<DestinationContext> context = resolve_connector_destination(services(), "ad", "upload");
  ASSERT_TRUE(context.ok()) << context.error();
  // The id of the fallback connector is "host-transfer--" followed by the profile id, so a stored
  // job can name the profile through its connector id alone.
  EXPECT_EQ(context->connector.id, "host-transfer--ad-ftp");
  EXPECT_EQ(context->connector.version, "1.0.0");
  EXPECT_EQ(context->destination_id, "adobestock");
  EXPECT_EQ(context->transfer_profile_id, "ad-ftp");
  EXPECT_EQ(context->plan, (DeliveryPlan{true, UploadMode::always, FileRoute::host_transfer}));
  // The test placed no connector, so this checks that the built-in one comes with a real file to
  // run.
  EXPECT_TRUE(std::filesystem::is_regular_file(context->connector.entrypoint));
}

// When the profile is the only way to deliver, a missing login is an error at once, whether the
// profile was found through the account or named by the caller.
TEST_F(DestinationContextTest, TransferProfileWithoutLoginIsRefused) {
  link_profile("ad-ftp", "ad", false);
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "ad", "upload")),
            "quillet:automationTransferCredentialsMissing");
  EXPECT_EQ(error_of(resolve_host_transfer_destination(services(), "ad", "ad-ftp", "upload")),
            "quillet:automationTransferCredentialsMissing");
}

TEST_F(DestinationContextTest, ConnectorHandingFilesToHostUsesTheAccountsProfile) {
  place("ss-host", "1.0.0", "shutterstock", {"upload", "submit"}, "2025-01-01T00:00:00.000Z", {"host-transfer-v1"});
  // With a connector of its own the account resolves even without a profile; the context just
  // carries none. Missing transfer settings then show up per asset, as the
  // skipped_transfer_not_configured outcome.
  Result<DestinationContext> without = resolve_connector_destination(services(), "ss", "submit");
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ(without->plan, (DeliveryPlan{true, UploadMode::when_not_uploaded, FileRoute::host_transfer}));
  EXPECT_FALSE(without->transfer_profile_id);

  // Two profiles are linked to one account to show that a single one is taken. "first" is linked
  // earlier and also sorts earlier by id.
  link_profile("first", "ss");
  link_profile("second", "ss");
  Result<DestinationContext> with = resolve_connector_destination(services(), "ss", "submit");
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->connector.id, "ss-host");
  EXPECT_EQ(with->transfer_profile_id, "first");
}

TEST_F(DestinationContextTest, NamedTransferProfileMustBeTheAccountsAndTheOperationUpload) {
  link_profile("ss-ftp", "ss");
  link_profile("ad-ftp", "ad");
  struct Row {
    const char* account;
    const char* profile;
    const char* operation;
    const char* error;
  };
  // Each row breaks one condition. The first two have a good profile but an operation other than
  // the exact "upload". The next three cover a profile of another account at the same agency, one
  // of another agency and an unknown one, all with the same error. An unknown account gets its own
  // error even though the profile exists.
  const std::vector<Row> rows{
      {"ss", "ss-ftp", "submit", "quillet:destinationOperationUnsupported"},
      {"ss", "ss-ftp", "Upload", "quillet:destinationOperationUnsupported"},
      {"ss2", "ss-ftp", "upload", "quillet:destinationAccountIntegrationMissing"},
      {"ss", "ad-ftp", "upload", "quillet:destinationAccountIntegrationMissing"},
      {"ss", "unknown", "upload", "quillet:destinationAccountIntegrationMissing"},
      {"missing", "ss-ftp", "upload", "quillet:destinationAccountNotFound"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.account) + " " + row.profile + " " + row.operation);
    EXPECT_EQ(error_of(resolve_host_transfer_destination(services(), row.account, row.profile, row.operation)),
              row.error);
  }
  // The same profile with its own account and the exact operation resolves, which shows that the
  // rows above fail for the reason each one names.
  Result<DestinationContext> context = resolve_host_transfer_destination(services(), "ss", "ss-ftp", "upload");
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->connector.id, "host-transfer--ss-ftp");
  EXPECT_EQ(context->transfer_profile_id, "ss-ftp");
  EXPECT_EQ(context->destination_id, "shutterstock");
}

TEST_F(DestinationContextTest, AccountMustBeUsable) {
  // A fitting connector is installed for the agency, so the errors below can only come from the
  // state of the account.
  place("ss-up", "1.0.0", "shutterstock", {"upload"});
  // The false switches the account off while its label stays the same. Disabled and archived
  // accounts are told apart by their error codes.
  ok(db::update_stock_account_fields(pool(), "ss", "Account ss", std::nullopt, false, "2025-01-02T00:00:00Z"));
  ok(db::mark_stock_account_archived(pool(), "ss2", "2025-01-02T00:00:00Z"));
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "ss", "upload")),
            "quillet:destinationAccountDisabled");
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "ss2", "upload")),
            "quillet:destinationAccountArchived");
  EXPECT_EQ(error_of(resolve_connector_destination(services(), "nobody", "upload")),
            "quillet:destinationAccountNotFound");
}

TEST_F(DestinationContextTest, LoadingChecksKindOperationAndPresence) {
  place("ss-up", "1.0.0", "shutterstock", {"upload"});
  place_metadata("meta");
  EXPECT_EQ(error_of(load_destination_connector(services(), "meta", "upload")),
            "quillet:destinationConnectorWrongKind");
  EXPECT_EQ(error_of(load_destination_connector(services(), "ss-up", "submit")),
            "quillet:destinationOperationUnsupported");
  // rfind with position 0 tests for a prefix, so this error may carry further text after the code,
  // unlike the exact matches around it.
  EXPECT_EQ(error_of(load_destination_connector(services(), "absent", "upload")).rfind("quillet:connectorNotFound", 0),
            0u);
  Result<models::ResolvedConnector> loaded = load_destination_connector(services(), "ss-up", "upload");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->destination_id, "shutterstock");
}

TEST_F(DestinationContextTest, ContextRefusesMismatchedAccountAndForeignProfile) {
  // The account comes from the catalog while the connectors are built in memory, so building a
  // context can be tested without installing any.
  const models::StockAccount ss = ok(db::require_usable_account(pool(), "ss"));
  models::ResolvedConnector other_agency = connector_of("c", {"upload"});
  other_agency.destination_id = "adobestock";
  EXPECT_EQ(error_of(build_destination_context(services(), ss, other_agency, "upload")),
            "quillet:destinationAccountDestinationMismatch");
  models::ResolvedConnector no_destination = connector_of("c", {"upload"});
  // A connector that names no agency counts as the wrong kind, not as a mismatch with the
  // account's agency.
  no_destination.destination_id.reset();
  EXPECT_EQ(error_of(build_destination_context(services(), ss, no_destination, "upload")),
            "quillet:destinationConnectorWrongKind");
  link_profile("ss2-ftp", "ss2");
  // The profile is read from the connector id: "host-transfer--ss2-ftp" means "ss2-ftp", which is
  // linked to ss2. The agency matches, so it is the account check that refuses it for ss.
  EXPECT_EQ(error_of(build_destination_context(services(), ss, connector_of("host-transfer--ss2-ftp", {"upload"}),
                                               "upload")),
            "quillet:destinationAccountIntegrationMissing");
}

TEST_F(DestinationContextTest, StoredJobKeepsItsConnectorVersion) {
  place("ss-up", "1.0.0", "shutterstock", {"upload"});
  // Version 2.0.0 is placed last, so choosing the latest version would give the wrong answer. The
  // job names 1.0.0 and must keep running with it.
  place("ss-up", "2.0.0", "shutterstock", {"upload"});
  models::DestinationJob job;
  job.id = "job";
  job.destination_id = "shutterstock";
  job.account_id = "ss";
  job.connector_id = "ss-up";
  job.connector_version = "1.0.0";
  job.operation = "upload";
  Result<DestinationContext> context = resolve_destination_connector(services(), job);
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->connector.version, "1.0.0");

  // The account and the connector still belong to shutterstock; only the agency stored in the job
  // differs, and that alone makes it fail.
  job.destination_id = "adobestock";
  EXPECT_EQ(error_of(resolve_destination_connector(services(), job)), "quillet:destinationAccountDestinationMismatch");

  link_profile("ss-ftp", "ss");
  job.destination_id = "shutterstock";
  // A stored job can also point at the built-in transfer connector. The part of the id after the
  // prefix gives the profile, and no connector has to be installed for it.
  job.connector_id = "host-transfer--ss-ftp";
  Result<DestinationContext> transfer = resolve_destination_connector(services(), job);
  ASSERT_TRUE(transfer.ok()) << transfer.error();
  EXPECT_EQ(transfer->transfer_profile_id, "ss-ftp");
  // The link is checked again whenever a job is resolved: ss2 is at the same agency, but the
  // profile belongs to ss.
  job.account_id = "ss2";
  EXPECT_EQ(error_of(resolve_destination_connector(services(), job)), "quillet:destinationAccountIntegrationMissing");
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
