// Delivery previews over the bridge: one group per account or transfer target with
// what its job would deliver, skip and warn about, every per-group problem kept in
// its own group, and nothing written.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "automation_secrets/secrets_store.h"
#include "commands/command_test_support.h"
#include "connectors/installed_connector.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet {
namespace {

using db::testing::exec_ok;
using db::testing::int_of;
using db::testing::ok;
using db::testing::text_of;

// The seeded "Main" accounts of shutterstock and depositphotos (the latter linked
// to its seeded FTP profile, which has no login yet), served by the test connectors
// "ss-test" (through itself) and "dp-test" (handing files to a transfer host).
// Assets: "fresh" (a large photo), "sent" (submitted to shutterstock), "notes" (a
// text file, which both agencies' policies here refuse).
class DestinationPreviewCommands : public quillet::testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  // The base SetUp runs first because everything after it writes through db_ and pool(). Accounts
  // and the transfer profile are looked up, not created, so a test that needs a transfer login has
  // to call give_login itself.
  void SetUp() override {
    CommandFixture::SetUp();
    for (const char* id : {"fresh", "sent"}) {
      add_asset(id, {"/r/" + std::string(id) + ".jpg"});
      exec_ok(db_, fmt::format("UPDATE assets SET width=5000, height=4000, file_size=8000000 WHERE id='{}'", id));
    }
    add_asset("notes", {"/r/notes.txt"});
    // The marker names shutterstock alone, so "sent" counts as submitted there while depositphotos
    // has no submission of it.
    ok(db::record_asset_marker(pool(), "sent", "submit", {models::MarkerEntry{"shutterstock", {}, {}}},
                               std::nullopt));
    // Only jpg passes as a photo for these two agencies, so notes.txt is refused with
    // stock_policy_extension while the .jpg assets get through. The three raw strings join into
    // one statement.
    exec_ok(db_, R"(UPDATE stock_definitions SET stock_policy_overrides_json=)"
                 R"('{"file":{"photo":{"allowedExtensions":["jpg"]}}}')"
                 R"( WHERE name IN ('shutterstock','depositphotos'))");
    // ss-test offers all four operations, which lets a test preview "submit" as well as "upload".
    // dp-test offers upload alone and declares host-transfer-v1, so its groups also depend on the
    // transfer profile having a login.
    place("ss-test", "shutterstock", {"upload", "submit", "prepare", "inspect"});
    place("dp-test", "depositphotos", {"upload"}, {"host-transfer-v1"});
    ss_ = main_account("shutterstock");
    dp_ = main_account("depositphotos");
    // The profile id is read through the account's host-transfer integration row, the same link
    // that the transfer targets are later checked against.
    dp_profile_ = text_of(db_, fmt::format("SELECT transfer_profile_id FROM stock_account_integrations "
                                           "WHERE account_id='{}' AND kind='host-transfer'",
                                           dp_));
  }
  // Starts from a metadata connector's manifest and overrides what makes it a destination
  // connector. All fields have to be set before place_active_connector, which takes the finished
  // manifest.
  void place(const std::string& id, const std::string& destination, std::vector<std::string> operations,
             std::vector<std::string> capabilities = {}) {
    auto manifest = connectors::test::metadata_manifest(id, "1.0.0", connectors::test::default_files());
    manifest.kind = "destination";
    manifest.manifest_version = 3;
    manifest.protocol_version = 2;
    manifest.destination_id = destination;
    manifest.operations = std::move(operations);
    manifest.capabilities = std::move(capabilities);
    connectors::test::place_active_connector(services(), manifest);
  }
  std::string main_account(const std::string& destination) {
    return text_of(db_, fmt::format("SELECT id FROM stock_accounts WHERE destination_id='{}' AND label='Main'",
                                    destination));
  }
  // Until this has run for dp_profile_, an upload preview of a ready asset for dp_ is blocked with
  // destinationTransferNotConfigured.
  void give_login(const std::string& profile) {
    ok(transfer::host_transfer::store_host_transfer_credentials(
        pool(), automation_secrets::secret_store(services()), profile, "u", "pw"));
  }
  // assets and accounts are JSON array texts pasted in as they stand, and operation goes between
  // quotes unescaped, so a backslash and t in a raw string reach the command as a JSON tab. Group
  // problems come back inside the value; a test of a failing command uses error_of on the call
  // instead.
  json::Value preview(const std::string& assets, const std::string& accounts, const std::string& operation) {
    return ok_value(call("preview_destination_jobs",
                         fmt::format(R"({{"assetIds":{},"accountIds":{},"operation":"{}"}})", assets, accounts,
                                     operation)));
  }
  // targets is raw JSON too, which lets a test mix the object form and the two-element array form
  // in one request.
  json::Value transfer_preview(const std::string& assets, const std::string& targets) {
    return ok_value(call("preview_transfer_jobs", fmt::format(R"({{"assetIds":{},"targets":{}}})", assets, targets)));
  }
  // The key must be present and hold a string; use blocking for the one field that may be absent.
  static std::string text(const json::Value& group, std::string_view key) { return group.find(key)->as_string(); }
  // An absent key, not a null value, is what stands for "not blocked".
  static std::optional<std::string> blocking(const json::Value& group) {
    const json::Value* error = group.find("blockingError");
    return error ? std::optional<std::string>(error->as_string()) : std::nullopt;
  }
  // Keeps the order in which the object yields its keys, so comparing the result checks field
  // order as well as which fields exist.
  static std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.as_object()) out.push_back(key);
    return out;
  }

  std::string ss_, dp_, dp_profile_;
};

// "Upload" differs from a known operation only in case. Both accounts have a working connector and
// "notes" would be excluded, so the empty connectorId and excluded list show that neither accounts
// nor assets were looked at.
TEST_F(DestinationPreviewCommands, AnOperationOutsideTheFourBlocksEveryGroupBeforeAnyResolution) {
  const json::Value groups =
      preview(R"(["fresh","notes"])", fmt::format(R"(["{0}"," {1} ","{0}"])", ss_, dp_), "Upload");
  ASSERT_EQ(groups.as_array().size(), 3u);  // a repeated account is a group of its own
  const std::vector<std::string> accounts{ss_, dp_, ss_};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& group = groups.as_array()[i];
    // Comparing the whole text pins every field and its order. The second account was sent with
    // spaces around it and comes back trimmed.
    EXPECT_EQ(json::write_compact(group),
              fmt::format(R"({{"accountId":"{}","connectorId":"","destinationId":"","eligibleCount":0,)"
                          R"("excluded":[],"warnings":[],"blockingError":"quillet:destinationOperationUnsupported"}})",
                          accounts[i]));
  }
  // The operation is trimmed, not case-folded.
  const json::Value trimmed = preview(R"(["fresh"])", fmt::format(R"(["{}"])", ss_), R"( upload\t)");
  EXPECT_EQ(text(trimmed.as_array()[0], "connectorId"), "ss-test");
  EXPECT_EQ(blocking(trimmed.as_array()[0]), std::nullopt);
}

TEST_F(DestinationPreviewCommands, NoReadyAssetNamesTheStrongestSkipReason) {
  // Submitted and blocked by the policy: the submission wins.
  const json::Value ss = preview(R"(["sent","notes"])", fmt::format(R"(["{}"])", ss_), "upload").as_array()[0];
  // "sent" comes first in this request, but in the depositphotos case below the winning reason
  // belongs to the second asset, so the choice goes by strength and not by position.
  EXPECT_EQ(blocking(ss), "quillet:destinationAlreadySubmitted");
  // Excluded assets keep the request's order, and details appears only on the policy refusal.
  EXPECT_EQ(json::write_compact(*ss.find("excluded")),
            R"([{"assetId":"sent","fileName":"sent.jpg","reason":"skipped_submitted"},)"
            R"({"assetId":"notes","fileName":"notes.txt","reason":"skipped_stock_policy",)"
            R"("details":["stock_policy_extension"]}])");

  // Blocked by the policy and waiting for a transfer login: the transfer wins.
  const json::Value dp = preview(R"(["notes","fresh"])", fmt::format(R"(["{}"])", dp_), "upload").as_array()[0];
  // The connector and destination are still named although the group is blocked, because the
  // missing login is found after they are resolved.
  EXPECT_EQ(text(dp, "connectorId"), "dp-test");
  EXPECT_EQ(text(dp, "destinationId"), "depositphotos");
  EXPECT_EQ(blocking(dp), "quillet:destinationTransferNotConfigured");

  // One ready asset: no blocking error at all, every exclusion kept.
  const json::Value mixed =
      preview(R"(["sent","fresh","notes"])", fmt::format(R"(["{}"])", ss_), "upload").as_array()[0];
  EXPECT_EQ(keys(mixed), (std::vector<std::string>{"accountId", "connectorId", "destinationId", "eligibleCount",
                                                   "excluded", "warnings"}));
  // Three assets were asked for: "fresh" is eligible, "sent" and "notes" are excluded.
  EXPECT_EQ(mixed.find("eligibleCount")->as_u64(), 1u);
  EXPECT_EQ(mixed.find("excluded")->as_array().size(), 2u);
}

TEST_F(DestinationPreviewCommands, OnlyTheAssetLoadFailsTheCommand) {
  // One unknown id is enough to fail the whole command, even beside an asset that exists.
  EXPECT_EQ(error_of(call("preview_destination_jobs",
                          fmt::format(R"({{"assetIds":["fresh","nope"],"accountIds":["{}"],"operation":"upload"}})",
                                      ss_))),
            "quillet:assetNotInCatalog");
  // With no targets there is no group to hold the error, so the asset check must happen before any
  // group is built.
  EXPECT_EQ(error_of(call("preview_transfer_jobs", R"({"assetIds":["nope"],"targets":[]})")),
            "quillet:assetNotInCatalog");

  // Account problems stay in their group; the others are previewed.
  const json::Value groups =
      preview(R"(["fresh"])", fmt::format(R"(["no-such-account","{}"])", ss_), "submit");
  ASSERT_EQ(groups.as_array().size(), 2u);
  EXPECT_EQ(text(groups.as_array()[0], "accountId"), "no-such-account");
  EXPECT_EQ(text(groups.as_array()[0], "connectorId"), "");
  EXPECT_EQ(blocking(groups.as_array()[0]), "quillet:destinationAccountNotFound");
  EXPECT_EQ(groups.as_array()[1].find("eligibleCount")->as_u64(), 1u);
  EXPECT_EQ(blocking(groups.as_array()[1]), std::nullopt);

  EXPECT_TRUE(preview(R"(["fresh"])", "[]", "upload").as_array().empty());
  EXPECT_TRUE(transfer_preview(R"(["fresh"])", "[]").as_array().empty());
}

TEST_F(DestinationPreviewCommands, UnreadableStockDefinitionsBlockOnlyGroupsThatJudgeAssets) {
  // Any read of the definitions now fails, while accounts and connectors can still be resolved.
  exec_ok(db_, "DROP TABLE stock_definitions");
  const json::Value groups =
      preview(R"(["fresh"])", fmt::format(R"(["{}","no-such-account"])", ss_), "upload");
  ASSERT_EQ(groups.as_array().size(), 2u);
  const json::Value& judged = groups.as_array()[0];
  EXPECT_EQ(text(judged, "connectorId"), "ss-test");
  EXPECT_EQ(judged.find("eligibleCount")->as_u64(), 0u);
  ASSERT_TRUE(blocking(judged).has_value());
  // The database's own message is passed on, so only the table name in it is checked.
  EXPECT_NE(blocking(judged)->find("stock_definitions"), std::string::npos) << *blocking(judged);
  // The account's own problem is what its group shows.
  EXPECT_EQ(blocking(groups.as_array()[1]), "quillet:destinationAccountNotFound");
  // With nothing to judge there is nothing to block.
  EXPECT_EQ(blocking(preview("[]", fmt::format(R"(["{}"])", ss_), "upload").as_array()[0]), std::nullopt);
}

TEST_F(DestinationPreviewCommands, TransferTargetsPairAnAccountWithItsOwnProfile) {
  give_login(dp_profile_);
  const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
  // "loose" is a complete profile with a login, so its refusal below can only come from not being
  // linked to the account.
  ok(transfer::host_transfer::upsert_host_transfer_profile(
      pool(), store, models::HostTransferProfileInput{"loose", "Loose", "ftp", "localhost", 2121, "/in", {}, {}}));
  give_login("loose");

  const json::Value groups = transfer_preview(
      R"(["fresh","notes"])",
      fmt::format(R"([{{"accountId":" {0} ","profileId":" {1} "}},["{0}","loose"],["{2}","{1}"]])", dp_,
                  dp_profile_, ss_));
  ASSERT_EQ(groups.as_array().size(), 3u);
  const json::Value& linked = groups.as_array()[0];
  EXPECT_EQ(text(linked, "accountId"), dp_);
  // The connector id is built from the profile, so a transfer group names neither dp-test nor any
  // other placed connector.
  EXPECT_EQ(text(linked, "connectorId"), "host-transfer--" + dp_profile_);
  EXPECT_EQ(text(linked, "destinationId"), "depositphotos");
  EXPECT_EQ(linked.find("eligibleCount")->as_u64(), 1u);
  EXPECT_EQ(linked.find("excluded")->as_array().size(), 1u);
  EXPECT_EQ(blocking(linked), std::nullopt);
  // A profile that is not the account's, whoever it belongs to.
  for (std::size_t i : {1u, 2u}) {
    // Target 1 pairs dp_ with the unlinked "loose"; target 2 pairs ss_ with the profile that
    // belongs to dp_. Both stop before a connector is named.
    EXPECT_EQ(text(groups.as_array()[i], "connectorId"), "") << i;
    EXPECT_EQ(blocking(groups.as_array()[i]), "quillet:destinationAccountIntegrationMissing") << i;
  }
}

TEST_F(DestinationPreviewCommands, PreviewsWriteNothing) {
  // The login is itself a write, so it has to be stored before the baseline is read.
  give_login(dp_profile_);
  // SQLite changes data_version only for commits made by other connections, and values compare
  // only within one connection, so both readings must go through db_.
  const auto data_version = [&] { return int_of(db_, "PRAGMA data_version"); };
  const std::int64_t before = data_version();
  preview(R"(["fresh","sent","notes"])", fmt::format(R"(["{}","{}"])", ss_, dp_), "upload");
  transfer_preview(R"(["fresh","sent","notes"])", fmt::format(R"([["{}","{}"]])", dp_, dp_profile_));
  // No other connection committed anything to the catalog.
  EXPECT_EQ(data_version(), before);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM destination_jobs"), 0);
  // Even the folder that would hold the job files must not have been created.
  EXPECT_FALSE(std::filesystem::exists(services().profile().destination_jobs_dir()));
}

}  // namespace
}  // namespace quillet
