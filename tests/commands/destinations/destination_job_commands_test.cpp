// Creating delivery jobs over the bridge: the stored job as the front end gets it,
// its run document on disk, the refusals that store nothing, and a transfer-host
// job whose remote names clash.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/command_test_support.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/write.h"
#include "lib/text.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Keeps the object's own order, so comparing the result with a list checks the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.first);
  return keys;
}

// The ids go through the JSON writer and may contain any text. The account and extra are pasted in
// as they are, so the account must need no escaping, and extra must be empty or start with a
// comma.
std::string request_args(const std::vector<std::string>& ids, const std::string& account, const std::string& extra) {
  json::Writer w;
  w.begin_array();
  for (const std::string& id : ids) w.string_value(id);
  w.end_array();
  // Doubled braces come out as single ones. The id a, the account x and the default extra of
  // create give {"request":{"assetIds":["a"],"accountId":"x","operation":"upload"}}.
  return fmt::format(R"({{"request":{{"assetIds":{},"accountId":"{}"{}}}}})", w.take(), account, extra);
}

class DestinationJobCommands : public quillet::testing::CommandFixture<test::DeliveryJobFixture> {
 protected:
  void SetUp() override {
    // Runs the delivery fixture's SetUp and then builds the App, so it has to come before the
    // calls that add to that fixture.
    CommandFixture::SetUp();
    // Jobs for shutterstock report this connector's id, sstk, as their connectorId.
    place_connector("sstk", "shutterstock", {"upload"});
    shutterstock_ = seeded_account("shutterstock");
  }
  // The operation is part of extra, not a parameter of its own, so a test can send an unsupported
  // one or add further fields. A caller that passes extra must therefore include the operation
  // itself.
  shell::Reply create(const std::vector<std::string>& ids, const std::string& account,
                      const std::string& extra = R"(,"operation":"upload")") {
    return call("create_destination_job", request_args(ids, account, extra));
  }
  std::int64_t job_count() { return count("SELECT COUNT(*) FROM destination_jobs"); }
  std::string shutterstock_;
};

TEST_F(DestinationJobCommands, CreatesAQueuedJobWithItsRunDocument) {
  photo("a", "a.jpg");
  photo("b", "b.jpg");
  // Four ids make two items: " a " is trimmed to a, the second a is dropped as a duplicate, the
  // empty one is skipped, and b stays. The operation is trimmed as well.
  const json::Value job = ok_value(create({" a ", "a", "", "b"}, shutterstock_, R"(,"operation":" upload ")"));
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(keys_of(job), (std::vector<std::string>{"id", "destinationId", "accountId", "accountLabel", "connectorId",
                                                    "connectorVersion", "operation", "submitMode", "batchName",
                                                    "useDescriptionAsTitle", "sendGroupId", "state", "attempt",
                                                    "createdAtUtc", "updatedAtUtc", "runPath", "resultPath",
                                                    "diagnosticsDir", "error", "items"}));
  const std::string id = job.find("id")->as_string();
  EXPECT_TRUE(is_uuid_text(id));
  EXPECT_EQ(job.find("destinationId")->as_string(), "shutterstock");
  EXPECT_EQ(job.find("accountId")->as_string(), shutterstock_);
  EXPECT_EQ(job.find("accountLabel")->as_string(), "Main");
  EXPECT_EQ(job.find("connectorId")->as_string(), "sstk");
  EXPECT_EQ(job.find("operation")->as_string(), "upload");
  // The request names no submit mode, so manual is the default.
  EXPECT_EQ(job.find("submitMode")->as_string(), "manual");
  EXPECT_EQ(job.find("state")->as_string(), "queued");
  EXPECT_EQ(job.find("attempt")->as_u64(), 1u);
  // Optional fields with no value are sent as null, not left out, which is why they also appear in
  // the key list above.
  EXPECT_TRUE(job.find("useDescriptionAsTitle")->is_null());
  EXPECT_TRUE(job.find("batchName")->is_null());
  EXPECT_TRUE(job.find("error")->is_null());
  std::vector<std::string> items;
  for (const json::Value& item : job.find("items")->as_array())
    items.push_back(item.find("assetId")->as_string() + ":" + item.find("state")->as_string());
  // Joining id and state into one text lets a single comparison check the number of items, their
  // order and their states.
  EXPECT_EQ(items, (std::vector<std::string>{"a:queued", "b:queued"}));

  // The three paths are derived from the job id. The diagnostics folder must exist as soon as the
  // job is created, while for result.json only the path is checked.
  const fs::path folder = services().profile().destination_jobs_dir() / id;
  EXPECT_EQ(job.find("runPath")->as_string(), (folder / "run.json").string());
  EXPECT_EQ(job.find("resultPath")->as_string(), (folder / "result.json").string());
  EXPECT_EQ(job.find("diagnosticsDir")->as_string(), (folder / "diagnostics").string());
  EXPECT_TRUE(fs::is_directory(folder / "diagnostics"));

  // The raw text is kept beside the parsed value because the layout is checked too: writing the
  // value out again must give the same bytes.
  const std::string text = test::read_text(folder / "run.json");
  const json::Value run = *json::parse_json_value(text);
  EXPECT_EQ(text, json::write_pretty(run));  // two-space pretty, nothing after the last brace
  EXPECT_EQ(keys_of(run), (std::vector<std::string>{"schema", "version", "jobId", "destinationId", "accountId",
                                                    "operation", "submitMode", "resultPath", "assets"}));
  EXPECT_EQ(run.find("schema")->as_string(), "quillet-destination-run");
  EXPECT_EQ(run.find("version")->as_u64(), 2u);
  EXPECT_EQ(run.find("jobId")->as_string(), id);
  const json::Array& assets = run.find("assets")->as_array();
  // ASSERT, not EXPECT, because the lines below index into the array.
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(keys_of(assets[0]), (std::vector<std::string>{"assetId", "assetType", "destinationState", "files",
                                                          "metadata", "releases"}));
  EXPECT_EQ(keys_of(*assets[0].find("metadata")),
            (std::vector<std::string>{"title", "description", "keywords", "categories", "editorial", "mature",
                                      "aiGenerated", "aiGeneratedPeople", "loopedVideo", "alphaChannel",
                                      "asIllustration", "render3d", "extra"}));
  EXPECT_EQ(assets[1].find("assetId")->as_string(), "b");

  // Two assets still make one event, and comparing the whole list means an extra event would fail
  // as well.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"destination_job_created", 1, std::nullopt}}));
}

TEST_F(DestinationJobCommands, RefusalsStoreNothing) {
  photo("a", "a.jpg");
  photo("queued", "queued.jpg");
  // This job is what makes the asset "queued" unavailable later. It is also the one job, with one
  // item, that the counts at the end must still find.
  ASSERT_TRUE(create({"queued"}, shutterstock_).ok());
  photo("s1", "s1.jpg");
  photo("s2", "s2.jpg");
  mark("s1", "submit", "shutterstock");
  mark("s2", "reject", "Shutterstock");
  std::vector<std::string> too_many;
  // The ids are distinct, so dropping duplicates cannot shrink the batch below 101. None of them
  // is in the catalog, yet the row expects the size error, so the size is checked before the
  // assets are looked up.
  for (int i = 0; i < 101; ++i) too_many.push_back(fmt::format("id{}", i));
  struct Row {
    std::vector<std::string> ids;
    std::string extra;
    const char* error;
  };
  // In the third and fourth rows "a" is a usable asset, so one bad id refuses the whole batch
  // instead of being left out of it. "Upload" is refused because the operation, though trimmed,
  // must match in case.
  const std::vector<Row> rows{
      {too_many, R"(,"operation":"upload")", "quillet:destinationBatchTooLarge"},
      {{"a"}, R"(,"operation":"Upload")", "quillet:destinationOperationUnsupported"},
      {{"a", "nowhere"}, R"(,"operation":"upload")", "quillet:assetNotInCatalog"},
      {{"a", "queued"}, R"(,"operation":"upload")", "quillet:destinationAssetAlreadyQueued"},
      {{"s1", "s2"}, R"(,"operation":"upload")", "quillet:destinationAlreadySubmitted"},
  };
  // Both counts are taken after the first job was stored, so they are the baseline that the
  // refusals must leave unchanged.
  const std::int64_t jobs = job_count();
  const std::size_t folders = std::distance(fs::directory_iterator(services().profile().destination_jobs_dir()),
                                            fs::directory_iterator());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(error_of(create(row.ids, shutterstock_, row.extra)), row.error);
  }
  EXPECT_EQ(job_count(), jobs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_job_items"), 1);
  // A refusal must not leave a job folder behind either. std::distance returns a signed number,
  // hence the cast of the earlier count.
  EXPECT_EQ(std::distance(fs::directory_iterator(services().profile().destination_jobs_dir()),
                          fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(folders));

  // A request of the wrong type fails while the arguments are being read. The wording is left
  // open; the message only has to name the field.
  const std::string refused = error_of(call("create_destination_job", R"({"request":"a"})"));
  EXPECT_NE(refused.find("request"), std::string::npos) << refused;
}

TEST_F(DestinationJobCommands, TransferHostJobNamesFilesAndFailsOnNamesEqualButForCase) {
  const std::string profile = seeded_profile_with_login("vecteezy");
  const std::string vecteezy = seeded_account("vecteezy");
  photo("spaced", "My photo.jpg");
  photo("plain", "Sunset.JPG");
  // The spaces around the profile id are deliberate: the connector id checked below contains it
  // without them.
  const std::string with_profile = fmt::format(R"(,"operation":"upload","transferProfileId":" {} ")", profile);

  const json::Value job = ok_value(create({"spaced", "plain"}, vecteezy, with_profile));
  // No connector is placed for this agency in the test; the job's connector id is made from the
  // transfer profile's id.
  EXPECT_EQ(job.find("connectorId")->as_string(), "host-transfer--" + profile);
  EXPECT_EQ(job.find("connectorVersion")->as_string(), "1.0.0");
  const json::Value run = *json::parse_json_value(test::read_text(job.find("runPath")->as_string()));
  const json::Array& assets = run.find("assets")->as_array();
  ASSERT_EQ(assets.size(), 2u);
  const std::string spaced = assets[0].find("transfer")->find("remoteFilename")->as_string();
  // The space becomes a hyphen and something is added after the name, of which the test fixes only
  // the hyphen before it. rfind with position 0 can match only at the start, so this is a prefix
  // check.
  EXPECT_EQ(spaced.rfind("My-photo-", 0), 0u) << spaced;
  // A name without spaces keeps its stem and gets no addition; only the extension is put in lower
  // case.
  EXPECT_EQ(assets[1].find("transfer")->find("remoteFilename")->as_string(), "Sunset.jpg");

  photo("upper", "Beach.jpg");
  photo("lower", "beach.JPG");
  // With the extensions in lower case the names are Beach.jpg and beach.jpg, which differ only in
  // the first letter's case. After the bar come the ids of the two assets, in the order they were
  // requested.
  const std::string collision = "quillet:destinationTransferFilenameCollision|upper vs lower";
  EXPECT_EQ(error_of(create({"upper", "lower"}, vecteezy, with_profile)), collision);
  // Unlike the refusals in the test above, a name clash does store a job, in state failed. Leaving
  // out the first job's id makes that row the only one the query should find.
  db::Statement st = *db_.prepare("SELECT state, error, run_path FROM destination_jobs WHERE id <> ?1");
  ASSERT_TRUE(st.bind(1, job.find("id")->as_string()).ok());
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), "failed");
  EXPECT_EQ(st.column_text(1), collision);
  // The failed job has no run document on record, so code that reads jobs must allow for a null
  // run_path.
  EXPECT_TRUE(st.column_is_null(2));
  // A second step that finds no row proves that the clash stored exactly one job.
  EXPECT_FALSE(*st.step());
}

}  // namespace
}  // namespace quillet
