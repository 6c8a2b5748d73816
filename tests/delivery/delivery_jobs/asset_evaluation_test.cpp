/*
 * Checks how one asset is judged for one destination: which markers count, which metadata goes
 * out, and whether the asset is ready or skipped. The first three tests call plain functions on
 * values built in memory. The fixture tests store assets and markers in a catalog, build a
 * destination context by hand, and run the evaluation on an asset loaded from there. Their
 * expected outcomes fix an order of precedence: markers first, then the stock policy, then the
 * transfer login. Kept markers live in the shared services, so a test that adds them sees them in
 * later evaluations until it forgets them.
 */
#include "delivery/delivery_jobs/asset_evaluation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "delivery/delivery_jobs/kept_markers.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// The title repeats the name, so the current subject and the aliases are the only further
// spellings a marker can match.
models::StockDefinition definition(const std::string& name, const std::string& subject,
                                   std::vector<std::string> aliases = {}) {
  models::StockDefinition d;
  d.name = name;
  d.title = name;
  d.current_subject = subject;
  d.aliases = std::move(aliases);
  return d;
}

// A subject of nullopt makes a marker that names no agency, which differs from one with a blank
// subject; the table below covers both.
models::ImsMarker marker(const std::string& name, std::optional<std::string> subject) {
  models::ImsMarker m;
  m.name = name;
  m.subject = std::move(subject);
  return m;
}

TEST(DestinationMarkerStatus, CountsOnlyDeliveryMarkersOfTheAgencyByAlias) {
  const std::vector<models::StockDefinition> definitions{definition("shutterstock", "Shutterstock", {"sstk"}),
                                                         definition("adobestock", "Adobe Stock")};
  // The map resolves a marker's subject to a definition name before it is compared with the
  // destination: "sstk" and " SHUTTERSTOCK " both lead to "shutterstock".
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  struct Row {
    const char* name;
    std::vector<models::ImsMarker> markers;
    // The pair reads uploaded, then submitted. Both accept and reject imply that the file arrived
    // and was submitted, so they expect {true, true} without any upload marker.
    DestinationMarkerStatus expected;
  };
  const std::vector<Row> rows{
      {"reject under an alias is uploaded and submitted", {marker("reject", "sstk")}, {true, true}},
      {"accept under the subject, case and spaces aside", {marker("accept", " SHUTTERSTOCK ")}, {true, true}},
      {"submit by the definition name", {marker("submit", "shutterstock")}, {true, true}},
      {"upload alone is not a submission", {marker("upload", "Shutterstock")}, {true, false}},
      {"another agency's markers", {marker("submit", "Adobe Stock"), marker("upload", "adobestock")}, {false, false}},
      {"no subject", {marker("upload", std::nullopt), marker("submit", std::nullopt)}, {false, false}},
      {"blank subject", {marker("submit", "  ")}, {false, false}},
      {"names match exactly", {marker("Upload", "shutterstock"), marker("submitted", "shutterstock")}, {false, false}},
      {"other marker names", {marker("star", "shutterstock")}, {false, false}},
      {"upload then submit", {marker("upload", "sstk"), marker("submit", "sstk")}, {true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(marker_status_at(row.markers, aliases, "shutterstock"), row.expected);
  }
  // An unknown subject is its own name, compared byte for byte.
  EXPECT_EQ(marker_status_at({marker("submit", "pond5")}, aliases, "pond5"), (DestinationMarkerStatus{true, true}));
  // No definition covers pond5 here, so the case folding that lets " SHUTTERSTOCK " match does not
  // apply, and "Pond5" yields an empty status.
  EXPECT_EQ(marker_status_at({marker("submit", "Pond5")}, aliases, "pond5"), (DestinationMarkerStatus{}));
}

TEST(DestinationMetadataSetName, CurrentSubjectTrimmedElseDestinationId) {
  // The subjects carry Unicode blanks as well as a tab: U+3000 in front of "Getty Images" and
  // U+00A0 inside the pond5 subject. Trimming has to remove these too, while the space between the
  // two words stays.
  const std::vector<models::StockDefinition> definitions{definition("getty", "\u3000Getty Images \t"),
                                                         definition("pond5", " \u00a0 "),
                                                         definition("Getty", "Other")};
  // The id is matched with its case, so "getty" takes the first definition and not "Getty", whose
  // subject is "Other".
  EXPECT_EQ(destination_metadata_set_name(definitions, "getty"), "Getty Images");
  // The pond5 subject is nothing but blanks and trims to empty, so the id itself becomes the name.
  EXPECT_EQ(destination_metadata_set_name(definitions, "pond5"), "pond5");
  // "GETTY" equals neither "getty" nor "Getty", so it falls back to the id as passed in, with its
  // case kept.
  EXPECT_EQ(destination_metadata_set_name(definitions, "GETTY"), "GETTY");
  EXPECT_EQ(destination_metadata_set_name({}, "getty"), "getty");
}


TEST(BuildDeliveryMetadata, AgencyAndKindRules) {
  models::EffectiveMetadataSet set;
  set.title.value = "Title";
  set.keywords.value = {"a", "b"};
  // The set turns both flags on, so a false in the fictional_models or looped column shows that a
  // rule for the agency or the kind switched it off.
  set.extra.fictional_models = true;
  set.extra.looped = true;
  set.extra.price = 7;
  // The two common sets share no flag: one carries the loop and alpha flags, the other only the AI
  // people flag. Each expected value can thus be traced to one source.
  models::CommonMetadata loops;
  loops.looped_video = true;
  loops.alpha_channel = true;
  models::CommonMetadata people;
  people.ai_generated_people = true;
  struct Row {
    const char* name;
    // A reference, so loops and people must outlive the rows; both are locals declared before the
    // table.
    const models::CommonMetadata& common;
    const char* destination;
    models::AssetType kind;
    bool ai_generated, looped_video, alpha_channel, fictional_models, looped;
  };
  // Looping depends on kind and agency. An image gets neither loop flag. A pond5 video copies
  // looped_video into extra.looped, so it is false for people although the set says true. A
  // shutterstock video keeps the set's true even though looped_video is false.
  const std::vector<Row> rows{
      {"an image never loops", loops, "pond5", models::AssetType::Image, false, false, false, true, false},
      {"pond5 video loops by the common flag", loops, "pond5", models::AssetType::Video, false, true, true, true, true},
      {"pond5 video without the flag", people, "pond5", models::AssetType::Video, true, false, false, true, false},
      {"other agencies take the set's loop", people, "shutterstock", models::AssetType::Video, true, false, false,
       true, true},
      {"adobestock's fictional models follow AI people", people, "adobestock", models::AssetType::Image, true,
       false, false, true, false},
      {"adobestock without AI people", loops, "adobestock", models::AssetType::Image, false, false, false, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunAssetMetadata m = build_delivery_metadata(set, row.common, row.destination, row.kind);
    EXPECT_EQ(m.ai_generated, row.ai_generated);
    // One column serves two fields: people sets only ai_generated_people, and the result must
    // report ai_generated as well, while loops leaves both false.
    EXPECT_EQ(m.ai_generated_people, row.ai_generated);
    EXPECT_EQ(m.looped_video, row.looped_video);
    EXPECT_EQ(m.alpha_channel, row.alpha_channel);
    EXPECT_EQ(m.extra.fictional_models, row.fictional_models);
    EXPECT_EQ(m.extra.looped, row.looped);
    EXPECT_EQ(m.title, "Title");
    // Title, keywords and price come from the set unchanged in every row, whatever the agency or
    // kind.
    EXPECT_EQ(m.keywords, set.keywords.value);
    EXPECT_EQ(m.extra.price, 7);
  }
}

// Assets of a vecteezy job: "fresh" (a large photo nothing has happened to),
// "uploaded" (an upload marker), "rejected" (a reject marker under the agency's
// title), "text" (a file the agency does not take).
class AssetEvaluationTest : public db::testing::RepositoryFixture {
 protected:
  // The base fixture must be set up first, because adding assets and recording markers both need
  // its database. The two markers spell the agency differently, "vecteezy" and "Vecteezy", and
  // both have to count for the destination "vecteezy".
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"fresh", "uploaded", "rejected"}) photo(id);
    add_asset("text", {"/r/notes.txt"});
    ok(db::record_asset_marker(pool(), "uploaded", "upload", {models::MarkerEntry{"vecteezy", {}, {}}},
                               std::nullopt));
    ok(db::record_asset_marker(pool(), "rejected", "reject", {models::MarkerEntry{"Vecteezy", {}, {}}},
                               std::nullopt));
  }
  // The asset is added before the update, which fills in the measures by id. At 5000 by 4000
  // pixels, or 20 megapixels, and 8000000 bytes the photo passes the stock policy, so other
  // reasons decide its outcome.
  void photo(const std::string& id) {
    add_asset(id, {"/r/" + id + ".jpg"});
    db::testing::exec_ok(db_, "UPDATE assets SET width=5000, height=4000, file_size=8000000 WHERE id='" + id + "'");
  }
  // Reads the asset from the catalog on every call. If it is not found, the expectation fails and
  // an empty asset is returned, since front() on an empty vector is undefined.
  models::Asset asset(const std::string& id) {
    std::vector<models::Asset> assets = ok(db::load_assets_with_members(pool(), {id}));
    EXPECT_EQ(assets.size(), 1u);
    return assets.empty() ? models::Asset{} : assets.front();
  }
  // Fills in the context directly instead of resolving an account and connector, so a test can
  // combine any mode, route and profile. The account is left at its default.
  static DestinationContext context(UploadMode mode, FileRoute route, std::optional<std::string> profile = {},
                                    const std::string& destination = "vecteezy",
                                    const std::string& connector = "c") {
    DestinationContext c;
    c.destination_id = destination;
    c.connector.id = connector;
    // The first field of the plan follows from the route: it is true for host_transfer and false
    // for connector and none, which keeps the two consistent.
    c.plan = {route == FileRoute::host_transfer, mode, route};
    c.transfer_profile_id = std::move(profile);
    return c;
  }
  Result<DestinationAssetEvaluation> evaluate(const DestinationContext& c, const std::string& operation,
                                              const std::string& id) {
    return evaluate_destination_asset(services(), c, operation, asset(id));
  }
  // Saves the profile first, then stores the login under the same id. Passing false for with_login
  // leaves a profile that exists but has no credentials, which is a different case from an unknown
  // profile.
  void save_profile(const std::string& id, bool with_login) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(transfer::host_transfer::upsert_host_transfer_profile(
        pool(), store, models::HostTransferProfileInput{id, id, "ftp", "localhost", 2121, "/in", {}, {}}));
    if (with_login) ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, id, "u", "pw"));
  }
};

TEST_F(AssetEvaluationTest, MarkersDecideBeforeThePolicy) {
  using enum EvaluationOutcome;
  // None of the three contexts names a transfer profile, so an asset that gets past the markers
  // and the policy and still has to be sent ends as skipped_transfer_not_configured.
  const DestinationContext upload = context(UploadMode::always, FileRoute::host_transfer);
  const DestinationContext submit = context(UploadMode::when_not_uploaded, FileRoute::host_transfer);
  const DestinationContext inspect = context(UploadMode::none, FileRoute::none);
  struct Row {
    const char* asset;
    const char* operation;
    const DestinationContext& context;
    EvaluationOutcome outcome;
  };
  // The upload mode decides what an upload marker means: with always, "uploaded" is skipped, and
  // with when_not_uploaded it is ready because the file need not go out again. Inspect is ready
  // even for the rejected photo and the text file.
  const std::vector<Row> rows{
      {"rejected", "inspect", inspect, ready},
      {"text", "inspect", inspect, ready},
      {"rejected", "submit", submit, skipped_submitted},
      {"rejected", "upload", upload, skipped_submitted},
      {"uploaded", "upload", upload, skipped_uploaded},
      // Already at the agency: no file goes out, so neither file checks nor a login apply.
      {"uploaded", "submit", submit, ready},
      {"uploaded", "prepare", submit, ready},
      // The file goes out through a host without a profile.
      {"fresh", "submit", submit, skipped_transfer_not_configured},
      {"fresh", "upload", upload, skipped_transfer_not_configured},
      // A blocked asset is reported as blocked, not as waiting for a login.
      {"text", "upload", upload, skipped_stock_policy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.asset) + " " + row.operation);
    Result<DestinationAssetEvaluation> got = evaluate(row.context, row.operation, row.asset);
    // Stops the test here on an error, because the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->outcome, row.outcome);
    // Details are expected for a policy skip and for no other outcome; here they hold the one code
    // for the file extension.
    EXPECT_EQ(got->details.empty(), row.outcome != skipped_stock_policy);
    if (row.outcome == skipped_stock_policy) {
      EXPECT_EQ(got->details, std::vector<std::string>{"stock_policy_extension"});
    } else {
      EXPECT_TRUE(got->warnings.empty());
    }
  }
}

// A marker the catalog refused and that is kept to be written again counts as the
// catalog's would, in the evaluation and in the asset's status alike.
TEST_F(AssetEvaluationTest, KeptMarkersCountAsRecorded) {
  using enum EvaluationOutcome;
  const DestinationContext upload = context(UploadMode::always, FileRoute::host_transfer);
  // This is the instance held by the services that evaluate() passes on, so whatever is kept here
  // is visible to the evaluation without touching the catalog.
  KeptDeliveryMarkers& kept = services().shared<KeptDeliveryMarkers>();
  kept.keep({"j", "fresh", "vecteezy", "upload", json::Value(), "Main"});
  EXPECT_EQ(ok(evaluate(upload, "upload", "fresh")).outcome, skipped_uploaded);
  EXPECT_EQ(ok(destination_marker_status(services(), "fresh", "vecteezy")), (DestinationMarkerStatus{true, false}));
  // A kept marker counts for its own agency only: the vecteezy upload leaves the pond5 status
  // empty.
  EXPECT_EQ(ok(destination_marker_status(services(), "fresh", "pond5")), (DestinationMarkerStatus{}));
  kept.keep({"j", "fresh", "vecteezy", "submit", json::Value(json::Object{}), "Main"});
  // With both markers kept, submitted outranks uploaded, the same order as for recorded markers.
  EXPECT_EQ(ok(evaluate(upload, "upload", "fresh")).outcome, skipped_submitted);
  // Markers are forgotten one by one, by job, asset and marker name. Once both are gone, "fresh"
  // is back to the outcome it has without markers and without a profile.
  kept.forget("j", "fresh", "upload");
  kept.forget("j", "fresh", "submit");
  EXPECT_EQ(ok(evaluate(upload, "upload", "fresh")).outcome, skipped_transfer_not_configured);
}

TEST_F(AssetEvaluationTest, TransferLoginDecidesAfterThePolicy) {
  save_profile("with", true);
  save_profile("without", false);
  const auto outcome = [&](std::optional<std::string> profile, const std::string& id) {
    Result<DestinationAssetEvaluation> got =
        evaluate(context(UploadMode::always, FileRoute::host_transfer, std::move(profile)), "upload", id);
    return got.ok() ? got->outcome : EvaluationOutcome::ready;
  };
  EXPECT_EQ(outcome("with", "fresh"), EvaluationOutcome::ready);
  EXPECT_EQ(outcome("without", "fresh"), EvaluationOutcome::skipped_transfer_not_configured);
  // Both obstacles apply here, a blocked extension and a missing login, and the policy is the one
  // reported.
  EXPECT_EQ(outcome("without", "text"), EvaluationOutcome::skipped_stock_policy);
  // On the connector route no host login is needed, so the missing profile does not hold the asset
  // back.
  EXPECT_EQ(evaluate(context(UploadMode::always, FileRoute::connector), "upload", "fresh")->outcome,
            EvaluationOutcome::ready);

  // A profile id that does not exist fails the whole evaluation with an error, while a profile
  // without a login is an ordinary skip outcome.
  Result<DestinationAssetEvaluation> unknown =
      evaluate(context(UploadMode::always, FileRoute::host_transfer, "gone"), "upload", "fresh");
  EXPECT_EQ(unknown.ok() ? "(ok)" : unknown.error(), "quillet:automationHostTransferInvalid");
}

// The warning needs the getty-esp connector and an operation that evaluates the asset. It does not
// block: the outcome stays ready. The same context with inspect, or the same agency through the
// connector "other", gives no warning.
TEST_F(AssetEvaluationTest, GettyKeywordsNotRefinedIsAWarningOfEvaluatedAssets) {
  const DestinationContext getty = context(UploadMode::when_not_uploaded, FileRoute::connector, {}, "getty", "getty-esp");
  Result<DestinationAssetEvaluation> blank = evaluate(getty, "submit", "fresh");
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_EQ(blank->outcome, EvaluationOutcome::ready);
  EXPECT_EQ(blank->warnings, std::vector<std::string>{std::string(kGettyKeywordsNotRefined)});
  EXPECT_TRUE(evaluate(getty, "inspect", "fresh")->warnings.empty());
  EXPECT_TRUE(evaluate(context(UploadMode::when_not_uploaded, FileRoute::connector, {}, "getty", "other"), "submit",
                       "fresh")
                  ->warnings.empty());
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
