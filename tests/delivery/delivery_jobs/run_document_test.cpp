/*
 * Pins down the run document handed to a connector: its JSON text, the way its file is replaced on
 * disk, and how it is built from a stored job. The JSON tests compare hand-made documents with
 * exact text, so names, order and layout of the members all count. The build tests store a job row
 * first, load the assets, run the build, and then look at run.json, the job's folder and the row,
 * because a successful build leaves its mark in all three. The last fixture swaps in a recording
 * file layer to check the order of the disk steps.
 */
#include "delivery/delivery_jobs/run_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/destination/destination_jobs.h"
#include "delivery/delivery_jobs/asset_evaluation.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/file_io.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/uuid.h"
#include "support/placed_file.h"
#include "support/recording_file_io.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// Sets just the id, the type and the main file. Whatever else shows up in the JSON of this asset
// is a default that is written even when nobody set it.
RunAsset bare_asset() {
  RunAsset a;
  a.asset_id = "a";
  a.asset_type = "photo";
  a.files.main = RunFileRef{"/r/a.jpg"};
  return a;
}

// Schema and version are not set here, yet they are expected in the JSON, so they do not depend on
// the code that fills in a document.
RunDocument bare_document() {
  RunDocument d;
  d.job_id = "j";
  d.destination_id = "shutterstock";
  d.account_id = "acc";
  d.operation = "upload";
  d.submit_mode = "manual";
  d.result_path = "/p/result.json";
  d.assets.push_back(bare_asset());
  return d;
}

// Empty strings, empty lists and false flags are written; what disappears is an optional without a
// value, such as batchName, country, the preview file or transfer. A reader can thus tell "not
// stated" from "stated as empty".
TEST(RunDocumentJson, UnsetOptionalsAreLeftOut) {
  EXPECT_EQ(json::to_json_pretty(bare_document()), R"({
  "schema": "quillet-destination-run",
  "version": 2,
  "jobId": "j",
  "destinationId": "shutterstock",
  "accountId": "acc",
  "operation": "upload",
  "submitMode": "manual",
  "resultPath": "/p/result.json",
  "assets": [
    {
      "assetId": "a",
      "assetType": "photo",
      "destinationState": {
        "uploaded": false,
        "submitted": false
      },
      "files": {
        "main": {
          "path": "/r/a.jpg"
        }
      },
      "metadata": {
        "title": "",
        "description": "",
        "keywords": [],
        "categories": [],
        "editorial": false,
        "mature": false,
        "aiGenerated": false,
        "aiGeneratedPeople": false,
        "loopedVideo": false,
        "alphaChannel": false,
        "asIllustration": false,
        "render3d": false,
        "extra": {
          "fictionalModels": false,
          "includesAudio": false,
          "looped": false,
          "licenseWEl": false,
          "licensePEl": false,
          "licenseSREl": false
        }
      },
      "releases": []
    }
  ]
})");
}

// Fills in the optional members too, so that each one's JSON name and position is fixed by the
// text below.
TEST(RunDocumentJson, EveryMemberInItsPlace) {
  RunDocument d = bare_document();
  d.batch_name = "Spring";
  d.use_description_as_title = false;  // stated false is written, unlike not stated
  RunAsset& a = d.assets.front();
  a.retry_existing_only = true;
  a.retry_upload_id = "u-1";
  // The order is uploaded, then submitted.
  a.destination_state = {true, false};
  a.files.preview = RunFileRef{"/r/a.png"};
  a.files.xmp = RunFileRef{"/r/a.xmp"};
  a.files.ims_props = RunFileRef{"/r/a.ims-props"};
  a.metadata.title = "T";
  a.metadata.keywords = {"k"};
  a.metadata.country = "UA";
  a.metadata.categories = {"Nature"};
  a.metadata.date_taken = "2024-05-01";
  a.metadata.ai_generated = true;
  a.metadata.extra.case_number = 12;
  a.metadata.extra.price = 30;
  // The JSON name is licenseSRElPrice, with capitals that do not follow from the member's name, so
  // the expected text spells it out.
  a.metadata.extra.license_sr_el_price = 99;
  a.releases.push_back(RunRelease{"r", "Model", "model", RunFileRef{"/r/r.pdf"}});
  a.transfer = RunTransfer{"/r/a.jpg", "a.jpg"};
  // The members come out in the document's own order, not in the order of the assignments above:
  // batchName, for instance, stands before resultPath.
  EXPECT_EQ(json::to_json_pretty(d), R"({
  "schema": "quillet-destination-run",
  "version": 2,
  "jobId": "j",
  "destinationId": "shutterstock",
  "accountId": "acc",
  "operation": "upload",
  "submitMode": "manual",
  "batchName": "Spring",
  "useDescriptionAsTitle": false,
  "resultPath": "/p/result.json",
  "assets": [
    {
      "assetId": "a",
      "assetType": "photo",
      "retryExistingOnly": true,
      "retryUploadId": "u-1",
      "destinationState": {
        "uploaded": true,
        "submitted": false
      },
      "files": {
        "main": {
          "path": "/r/a.jpg"
        },
        "preview": {
          "path": "/r/a.png"
        },
        "xmp": {
          "path": "/r/a.xmp"
        },
        "imsProps": {
          "path": "/r/a.ims-props"
        }
      },
      "metadata": {
        "title": "T",
        "description": "",
        "keywords": [
          "k"
        ],
        "country": "UA",
        "categories": [
          "Nature"
        ],
        "dateTaken": "2024-05-01",
        "editorial": false,
        "mature": false,
        "aiGenerated": true,
        "aiGeneratedPeople": false,
        "loopedVideo": false,
        "alphaChannel": false,
        "asIllustration": false,
        "render3d": false,
        "extra": {
          "fictionalModels": false,
          "caseNumber": 12,
          "price": 30,
          "includesAudio": false,
          "looped": false,
          "licenseWEl": false,
          "licensePEl": false,
          "licenseSREl": false,
          "licenseSRElPrice": 99
        }
      },
      "releases": [
        {
          "assetId": "r",
          "title": "Model",
          "releaseType": "model",
          "file": {
            "path": "/r/r.pdf"
          }
        }
      ],
      "transfer": {
        "localPath": "/r/a.jpg",
        "remoteFilename": "a.jpg"
      }
    }
  ]
})");
  // A retry reads the document back as it was written.
  EXPECT_EQ(*json::from_text<RunDocument>(json::to_json(d)), d);
}

TEST(WriteRunDocument, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  test::TempDir dir;
  const std::filesystem::path target = dir.path() / "run.json";
  // The temporary name is the target's name with ".tmp" added. It is spelled out here so that the
  // test can look for a leftover and put a folder in its way.
  const std::filesystem::path temp = dir.path() / "run.json.tmp";
  RunDocument d = bare_document();
  RealFileIo io;
  ASSERT_TRUE(write_run_document(io, target, d).ok());
  // The second document is shorter than the first, so any bytes left over from the first would
  // show up in the exact comparison.
  d.assets.clear();
  ASSERT_TRUE(write_run_document(io, target, d).ok());
  EXPECT_EQ(test::read_text(target), json::to_json_pretty(d));
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The connector writes in the job's folder too: a folder it left at either name
  // goes with what it holds, and the document is written; what the links in it
  // lead to stays.
  const std::filesystem::path elsewhere = dir.path() / "notes.txt";
  // The temporary name is blocked first, then the target. The document has to come out whole in
  // both rounds.
  for (const std::filesystem::path& placed : {temp, target}) {
    SCOPED_TRACE(placed.filename().string());
    // A folder at the temporary name cannot be opened as a file, and a file cannot be renamed over
    // a folder at the target, so the writer has to clear either one away before that step.
    ASSERT_TRUE(test::place(test::PlacedKind::folder, placed, elsewhere, "my notes"));
    const Status st = write_run_document(io, target, d);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(test::is_own_regular_file(target));
    EXPECT_EQ(test::read_text(target), json::to_json_pretty(d));
    // symlink_status does not follow links, so even a link that leads nowhere would be noticed at
    // the temporary name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    // Clearing the folder has to remove a link itself and not reach through it to the file
    // outside.
    EXPECT_EQ(test::read_text(elsewhere), "my notes");
  }

  // The parent folder does not exist, and the writer reports that instead of creating it. Only the
  // code up to "|" is compared; the detail after it is left open.
  const Status missing = write_run_document(io, dir.path() / "gone" / "run.json", d);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("quillet:destinationRunWrite|", 0), 0u) << missing.error();
}

// Returns the names in the order the parsed object holds them, so the callers check the order of
// members as well as their presence.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.first);
  return keys;
}

// Shutterstock jobs under the built-in account through connector "ss"; a vecteezy
// job through the built-in transfer connector of the account's transfer profile.
class BuildDestinationRunTest : public test::DeliveryJobFixture {
 protected:
  void SetUp() override {
    DeliveryJobFixture::SetUp();
    place_connector("ss", "shutterstock", {"upload", "submit", "inspect"});
  }
  models::DestinationJob job(const std::string& destination, const std::string& connector,
                             const std::string& operation,
                             const std::vector<std::pair<std::string, std::string>>& items) {
    models::DestinationJob j;
    // Each job gets a fresh UUID and with it a folder of its own, so several jobs in one test
    // cannot see each other's run.json.
    j.id = new_uuid_v4();
    j.destination_id = destination;
    j.account_id = seeded_account(destination);
    j.account_label = "Main";
    j.connector_id = connector;
    j.connector_version = "1.0.0";
    j.operation = operation;
    j.submit_mode = "manual";
    j.state = "queued";
    j.created_at_utc = j.updated_at_utc = "2026-01-02T03:04:05.678Z";
    for (const auto& [asset, state] : items) {
      models::DestinationJobItem item;
      item.id = new_uuid_v4();
      item.job_id = j.id;
      item.asset_id = asset;
      item.state = state;
      j.items.push_back(item);
    }
    // The row has to exist before the build, which records the paths of the run in it.
    ok(db::insert_destination_job_row(pool(), j));
    return j;
  }
  std::vector<models::Asset> assets(const std::vector<std::string>& ids) {
    return ok(load_assets_for_jobs(services(), ids));
  }
  std::filesystem::path job_dir(const models::DestinationJob& j) {
    return services().profile().destination_jobs_dir() / j.id;
  }
  // A release is an ordinary asset switched to type 'release'. It has two ids, its own and the
  // imstocker one, and a reference may use either. Its title is stored apart from the release
  // JSON, so tests can vary the two separately.
  void release_asset(const std::string& id, const std::string& file_name, const std::string& ims_id,
                     const std::string& release_json, const std::string& title) {
    photo(id, file_name);
    db::testing::exec_ok(db_, "UPDATE assets SET imstocker_switched_type='release', imstocker_asset_id='" + ims_id +
                                  "' WHERE id='" + id + "'");
    db::testing::exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, release_json) VALUES('" + id + "', '" +
                                  release_json + "')");
    db::testing::exec_ok(db_, "INSERT INTO asset_metadata(asset_id, title) VALUES('" + id + "', '" + title + "')");
  }
  // The release references go in as raw JSON, which lets a test include repeated, blank or
  // malformed entries.
  void common(const std::string& id, const std::string& releases_json, bool as_illustration = false) {
    db::testing::exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, releases_json, as_illustration) VALUES('" +
                                  id + "', '" + releases_json + "', " + (as_illustration ? "1" : "0") + ")");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a failed parse the caller gets a default value.
  json::Value run_json(const std::filesystem::path& path) {
    Result<json::Value> parsed = json::parse_json_value(test::read_text(path));
    EXPECT_TRUE(parsed.ok()) << path;
    return parsed.ok() ? *parsed : json::Value();
  }
};

TEST_F(BuildDestinationRunTest, WritesTheActiveItemsWithFilesMetadataAndReleases) {
  photo("a", "a.jpg");
  photo("done", "done.jpg");
  const std::filesystem::path b_path = photo("b", "b.jpg");
  // An empty props path counts as no file: the expected files are main and xmp, without imsProps.
  // The xmp path is passed on although the test creates nothing there.
  db::testing::exec_ok(db_, "UPDATE assets SET ims_xmp_path='/r/b.xmp', ims_props_path='' WHERE id='b'");
  // Marked under "Shutterstock" while the job says "shutterstock"; the entry must still say that
  // the asset is uploaded.
  mark("b", "upload", "Shutterstock");
  // The three releases cover where a title comes from. For r1 the name in the reference wins over
  // the asset's own title. For r2 both titles are blank, so the file name without its extension,
  // "house", is used. r3 has no title in its reference and takes its own, trimmed to "Signed by
  // Ann".
  release_asset("r1", "model one.pdf", "IMS-1", R"({"releaseType":"MR"})", "Not this one");
  release_asset("r2", "house.pdf", "IMS-2", R"({"releaseType":"PR"})", "  ");
  release_asset("r3", "r3.pdf", "IMS-3", "{}", " Signed by Ann ");
  // Six entries become three releases. " r1 " is trimmed to r1, and the later "r1" and "r1 " are
  // repeats of it and dropped; the plain string is passed over; "IMS-2" finds r2 by its imstocker
  // id; r3 is found by its own id. The first mention decides both place and title.
  common("b",
         R"([{"assetId":" r1 ","name":"From the reference"},{"assetId":"r1"},"not an object",)"
         R"({"assetId":"IMS-2","title":" "},{"assetId":"r3"},{"assetId":"r1 "}])",
         /*as_illustration=*/true);
  const models::DestinationJob j = job("shutterstock", "ss", "submit",
                                       {{"a", "queued"}, {"done", "skipped_submitted"}, {"b", "queued"}});

  // "done" is handed over with the others, so it is the state of its item, not a missing asset,
  // that keeps it out of the document.
  Result<std::filesystem::path> built = build_destination_run(services(), j, assets({"a", "done", "b"}));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(*built, job_dir(j) / "run.json");
  EXPECT_TRUE(std::filesystem::is_directory(job_dir(j) / "diagnostics"));
  EXPECT_FALSE(std::filesystem::exists(job_dir(j) / "run.json.tmp"));

  const json::Value doc = run_json(*built);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"schema", "version", "jobId", "destinationId", "accountId",
                                                    "operation", "submitMode", "resultPath", "assets"}));
  // The build only names this path; the steps expected in the last test include none that creates
  // result.json.
  EXPECT_EQ(doc.find("resultPath")->as_string(), (job_dir(j) / "result.json").string());
  const json::Array& entries = doc.find("assets")->as_array();
  ASSERT_EQ(entries.size(), 2u);  // the skipped item has no entry
  EXPECT_EQ(entries[0].find("assetId")->as_string(), "a");
  // An asset without releases gets an empty list, not a missing member.
  EXPECT_EQ(json::write_pretty(*entries[0].find("releases")), "[]");
  EXPECT_EQ(entries[0].find("transfer"), nullptr);  // the connector carries the files itself

  const json::Value& b = entries[1];
  EXPECT_EQ(b.find("assetId")->as_string(), "b");
  // Delivered as an illustration, still a photo to the connector.
  EXPECT_EQ(b.find("assetType")->as_string(), "photo");
  EXPECT_TRUE(b.find("metadata")->find("asIllustration")->as_bool());
  EXPECT_EQ(json::write_pretty(*b.find("destinationState")), "{\n  \"uploaded\": true,\n  \"submitted\": false\n}");
  EXPECT_EQ(keys_of(*b.find("files")), (std::vector<std::string>{"main", "xmp"}));
  EXPECT_EQ(b.find("files")->find("main")->find("path")->as_string(), b_path.string());
  // The types come from the release JSON: MR gives "model", PR gives "property", and r3, whose
  // JSON states no type, is written as "model".
  EXPECT_EQ(json::to_json(*b.find("releases")),
            json::to_json(std::vector<RunRelease>{
                {"r1", "From the reference", "model", RunFileRef{(files_.path() / "r1" / "model one.pdf").string()}},
                {"r2", "house", "property", RunFileRef{(files_.path() / "r2" / "house.pdf").string()}},
                {"r3", "Signed by Ann", "model", RunFileRef{(files_.path() / "r3" / "r3.pdf").string()}},
            }));

  // The job passed in is const, so the paths can only be seen by loading the row again.
  const std::optional<models::DestinationJob> stored = ok(db::load_destination_job(pool(), j.id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->run_path, (job_dir(j) / "run.json").string());
  EXPECT_EQ(stored->result_path, (job_dir(j) / "result.json").string());
  EXPECT_EQ(stored->diagnostics_dir, (job_dir(j) / "diagnostics").string());
}

// A build is all or nothing: one unusable asset or release leaves the job without a document, even
// when the other items are in order.
TEST_F(BuildDestinationRunTest, TheFirstFailureEndsTheBuildBeforeRunJson) {
  photo("a", "a.jpg");
  photo("ai", "ai.jpg");  // shutterstock takes no AI-made pictures
  db::testing::exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, ai_generated) VALUES('ai', 1)");
  // Only the catalog row is added; no file is put at this path, which is what the build must
  // notice.
  add_asset("gone", {.path = (files_.path() / "gone.jpg").string(), .size = 8000000});
  photo("blank", "blank.jpg");
  // The id is blank once trimmed, so there is nothing to look up. The id "zz" below can be looked
  // up but matches no asset; the two cases differ in the detail after "|".
  common("blank", R"([{"assetId":"  "}])");
  photo("lost", "lost.jpg");
  common("lost", R"([{"assetId":"zz"}])");
  struct Row {
    const char* name;
    const char* operation;
    std::vector<std::string> items;
    std::vector<std::string> given;
    std::string error;  // empty: built
  };
  // The same error code covers four cases, told apart by its detail: none when the asset was not
  // given, the file name when the file is missing, and the release when that is the trouble. In
  // the policy row "a" alone would pass, but "ai" stops the whole job.
  const std::vector<Row> rows{
      {"an item's asset not given", "upload", {"a"}, {}, "quillet:destinationAssetFileMissing"},
      {"main file missing", "upload", {"gone"}, {"gone"}, "quillet:destinationAssetFileMissing|gone.jpg"},
      {"release without id", "upload", {"blank"}, {"blank"}, "quillet:destinationAssetFileMissing|release assetId"},
      {"unknown release", "upload", {"lost"}, {"lost"}, "quillet:destinationAssetFileMissing|release zz"},
      {"blocked by the policy", "upload", {"a", "ai"}, {"a", "ai"}, "quillet:destinationStockPolicyBlocked"},
      // Looking at assets at the agency sends no file: no policy applies.
      {"inspect skips the policy", "inspect", {"ai"}, {"ai"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& id : row.items) items.emplace_back(id, "queued");
    const models::DestinationJob j = job("shutterstock", "ss", row.operation, items);
    Result<std::filesystem::path> built = build_destination_run(services(), j, assets(row.given));
    EXPECT_EQ(built.ok() ? "" : built.error(), row.error);
    // The diagnostics folder is made before the checks that fail here, so it exists whether or not
    // the build succeeds.
    EXPECT_TRUE(std::filesystem::is_directory(job_dir(j) / "diagnostics"));
    // run.json exists exactly when the row expects no error.
    EXPECT_EQ(std::filesystem::exists(job_dir(j) / "run.json"), row.error.empty());
    // The row gets its run path only on success, so a stored path means that the document was
    // written.
    EXPECT_EQ(ok(db::load_destination_job(pool(), j.id))->run_path.has_value(), row.error.empty());
  }

  models::DestinationJob odd = job("shutterstock", "ss", "upload", {{"a", "queued"}});
  // Only the copy in memory changes; the stored row keeps its UUID. The build answers as it would
  // for a job that does not exist.
  odd.id = "not-a-uuid";
  Result<std::filesystem::path> built = build_destination_run(services(), odd, assets({"a"}));
  EXPECT_EQ(built.ok() ? "" : built.error(), "quillet:destinationJobNotFound");
}

TEST_F(BuildDestinationRunTest, TransferHostNamesEachFileAndRefusesNamesEqualButForCase) {
  const std::string profile = seeded_profile_with_login("vecteezy");
  // The id of the built-in transfer connector is this prefix followed by the id of the profile.
  const std::string connector = "host-transfer--" + profile;
  const std::filesystem::path spaced = photo("spaced", "My photo.jpg");
  // Each photo lies in a folder named after its asset, so these two names do not meet on disk even
  // where the file system ignores case. They meet only as names on the transfer host.
  photo("upper", "Sunset.JPG");
  photo("lower", "sunset.jpg");

  const models::DestinationJob named = job("vecteezy", connector, "upload", {{"spaced", "queued"}, {"upper", "queued"}});
  Result<std::filesystem::path> built = build_destination_run(services(), named, assets({"spaced", "upper"}));
  ASSERT_TRUE(built.ok()) << built.error();
  const json::Value doc = run_json(*built);
  const json::Array& entries = doc.find("assets")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  const json::Value& first = *entries[0].find("transfer");
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"localPath", "remoteFilename"}));
  EXPECT_EQ(first.find("localPath")->as_string(), spaced.string());
  // Rebuilt to the agency's shape, with a suffix that keeps rebuilt names apart.
  const std::string remote = first.find("remoteFilename")->as_string();
  // The space in "My photo.jpg" becomes a hyphen and a suffix follows. The test fixes the
  // beginning and the extension and leaves the suffix itself open.
  EXPECT_EQ(remote.rfind("My-photo-", 0), 0u) << remote;
  EXPECT_EQ(remote.substr(remote.size() - 4), ".jpg") << remote;
  // "Sunset.JPG" needs no rebuilding: only its extension is put in lower case, and no suffix is
  // added.
  EXPECT_EQ(entries[1].find("transfer")->find("remoteFilename")->as_string(), "Sunset.jpg");

  // "Sunset.jpg" and "sunset.jpg" differ only in case, and on a host that ignores case the second
  // upload would replace the first. The error names the two assets, in job order, not their files.
  const models::DestinationJob clash = job("vecteezy", connector, "upload", {{"upper", "queued"}, {"lower", "queued"}});
  built = build_destination_run(services(), clash, assets({"upper", "lower"}));
  EXPECT_EQ(built.ok() ? "" : built.error(), "quillet:destinationTransferFilenameCollision|upper vs lower");
  EXPECT_FALSE(std::filesystem::exists(job_dir(clash) / "run.json"));
}

// The run folder and run.json are steps of the context's seam, in the order that
// leaves the old document or the new one whole.
class BuildDestinationRunSeamTest : public BuildDestinationRunTest {
 protected:
  // Keeps the options of the parent fixture and replaces only the file layer, so the build runs as
  // in the tests above while its steps are recorded.
  ServiceOptions service_options() override {
    ServiceOptions options = BuildDestinationRunTest::service_options();
    options.file_io = io_;
    return options;
  }
  // gtest constructs the fixture object before it calls SetUp, so the recorder already exists when
  // the services are set up. The test keeps this handle to read the steps back.
  std::shared_ptr<test::RecordingFileIo> io_ = std::make_shared<test::RecordingFileIo>();
};

TEST_F(BuildDestinationRunSeamTest, TheRunFolderAndDocumentAreStepsOfTheContextsSeam) {
  photo("a", "a.jpg");
  const models::DestinationJob j = job("shutterstock", "ss", "upload", {{"a", "queued"}});
  // Drops whatever was recorded while the fixture and the photo were set up, leaving the steps of
  // the build.
  io_->clear();
  ASSERT_TRUE(build_destination_run(services(), j, assets({"a"})).ok());
  const std::filesystem::path dir = job_dir(j);
  const std::vector<test::FileStep> in_job = io_->steps_under(dir);
  constexpr Durability kReplace = Durability::replace;
  // The temporary file is written and flushed before the rename, so run.json never stands for
  // half-written content. The folder is flushed after the rename, because until then a crash could
  // lose the new name. The rename is recorded under the name it leads to.
  EXPECT_EQ(in_job, (std::vector<test::FileStep>{{"create_folders", dir / "diagnostics", kReplace},
                                                 {"write", dir / "run.json.tmp", kReplace},
                                                 {"flush_file", dir / "run.json.tmp", kReplace},
                                                 {"rename", dir / "run.json", kReplace},
                                                 {"flush_folder", dir, kReplace}}));
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
