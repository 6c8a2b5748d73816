/*
 * Prepares the input files of automation jobs over the repository fixture's catalog, then checks
 * the job that comes back, the files left in its folder and the order of the steps on disk. Each
 * fixture test follows one path: an asset row and a matching record are made,
 * insert_validated_automation_job stores the job, and prepare_automation_inputs takes the stored
 * job with its assets. A failed item or a cancel is reported in the returned job's state and
 * error, while the call itself still succeeds. The first two tests need no catalog and compare
 * only built text and arguments.
 */
#include "ai/automation_jobs/input_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/jobs_test_support.h"
#include "ai/automation_jobs/manifest.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/parse.h"
#include "media/media_test_support.h"
#include "support/recording_file_io.h"

namespace quillet::ai::automation_jobs {
namespace {

namespace fs = std::filesystem;
using db::testing::asset_at;
using db::testing::ok;

TEST(IdentityInstruction, ListsTheAttachmentsInUploadOrder) {
  // The first name holds quotes, which have to reach the text escaped: a "b".jpg is listed as "a
  // \"b\".jpg", so the end of a name stays clear.
  const std::string text =
      build_identity_instruction("Describe.", {{"a \"b\".jpg", "QL-AI-1"}, {"c.mp4", "QL-AI-2"}});
  const std::string expected =
      "Describe.\n\nFiles attached: 2.\n" + std::string(kIdentityPromptRequirement) +
      "\nAccepted identities in attachment upload order:\n"
      "1. attachment \"a \\\"b\\\".jpg\" -> filename \"QL-AI-1\"\n"
      "2. attachment \"c.mp4\" -> filename \"QL-AI-2\"\n"
      "Return exactly one row for every attached file.";
  EXPECT_TRUE(text.starts_with(expected)) << text;
  EXPECT_TRUE(text.ends_with("in this exact shape:\n" + std::string(kAnswerShape))) << text;
}

TEST(JobVideoProxyArgs, PathsAndFilterAsTheEncoderNeedsThem) {
  const std::vector<std::string> args = job_video_proxy_args("/in/a b.mov", "/out/x.preparing.mp4");
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_EQ(args.size(), 26u);
  EXPECT_EQ(args[2], "/in/a b.mov");
  // Commas separate filters in an ffmpeg filter chain, so those inside min() carry a backslash and
  // only the one before fps stays bare. The min() calls keep small videos from being enlarged:
  // 1920x1080 becomes 1280x720, while 640x480 keeps its size.
  EXPECT_EQ(args[6], "scale=w=min(1280\\,iw):h=min(720\\,ih):force_original_aspect_ratio=decrease:"
                     "force_divisible_by=2,fps=30");
  EXPECT_EQ(args.back(), "/out/x.preparing.mp4");
}

class AutomationInputPreparation : public db::testing::RepositoryFixture {};

TEST_F(AutomationInputPreparation, ItemsThatCannotBeMadeFailTheJobLineByLine) {
  const fs::path media = dir_ / "media";
  // A folder with a photo's name: the path exists but is no regular file, and it has to be
  // reported like a missing source.
  fs::create_directories(media / "folder.jpg");
  quillet::test::write_text(media / "drawing.svg", "<svg/>");
  quillet::test::write_text(media / "notes.txt", "x");
  add_asset("gone", {.path = (media / "gone.jpg").string()});
  add_asset("dir", {.path = (media / "folder.jpg").string()});
  // The row holds the type as a number; 3 and 0 go with the Vector and Unknown records built
  // below.
  add_asset("svg", {.path = (media / "drawing.svg").string(), .type = 3});
  add_asset("txt", {.path = (media / "notes.txt").string(), .type = 0});
  const std::vector<models::Asset> assets = {
      asset_at("gone", media.string(), (media / "gone.jpg").string()),
      asset_at("dir", media.string(), (media / "folder.jpg").string()),
      asset_at("svg", media.string(), (media / "drawing.svg").string(), models::AssetType::Vector),
      asset_at("txt", media.string(), (media / "notes.txt").string(), models::AssetType::Unknown)};
  // The batch size equals the number of ids, so all four assets become items.
  const CreatedJob created =
      ok(insert_validated_automation_job(services(), {{"gone", "dir", "svg", "txt"}, 4, "fixture"}, assets));
  // The empty stop token can never ask for a stop, so this run ends by its items alone.
  const AutomationJob job = ok(prepare_automation_inputs(services(), created.job, created.assets, {}));
  EXPECT_EQ(job.state, "failed");
  // One line per item, in item order, each led by the file name. A missing source also gives its
  // full path; the two type errors do not.
  EXPECT_EQ(job.error, "gone.jpg: automation.source_missing: " + (media / "gone.jpg").string() +
                           "\nfolder.jpg: automation.source_missing: " + (media / "folder.jpg").string() +
                           "\ndrawing.svg: automation.vector_not_supported"
                           "\nnotes.txt: automation.unknown_media_type");
  for (const AutomationJobItem& item : job.items) {
    EXPECT_EQ(item.state, "failed");
    EXPECT_FALSE(item.proxy_path);
  }
  // Only the manifest is left in the job's folder.
  const fs::path folder = services().profile().automation_inputs_dir() / job.id;
  std::vector<std::string> names;
  // The whole listing is compared, so a leftover file of any other name fails the test. Iteration
  // order is unspecified, which does not matter while one name is expected.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"job.json"});
  EXPECT_TRUE(fs::is_directory(services().profile().connectors_dir()));
}

TEST_F(AutomationInputPreparation, ACancelledPreparationRemovesTheJobsFolder) {
  // No a1.jpg is written. Without the cancel this item would end as automation.source_missing, so
  // the result below also shows that a cancel wins over a missing source.
  add_asset("a1", {.path = (dir_ / "a1.jpg").string()});
  const models::Asset a = asset_at("a1", dir_.path().string(), (dir_ / "a1.jpg").string());
  const CreatedJob created = ok(insert_validated_automation_job(services(), {{"a1"}, 1, "fixture"}, {a}));
  std::stop_source cancel;
  // Stopped before the call, so the outcome does not depend on timing.
  cancel.request_stop();
  const AutomationJob job = ok(prepare_automation_inputs(services(), created.job, created.assets, cancel.get_token()));
  EXPECT_EQ(job.state, "cancelled");
  EXPECT_EQ(job.items.at(0).state, "cancelled");
  EXPECT_EQ(job.items.at(0).error, "quillet:automationPreparationCancelled");
  // Unlike a failed job, which keeps its folder with the manifest, a cancelled one leaves no
  // folder.
  EXPECT_FALSE(fs::exists(services().profile().automation_inputs_dir() / job.id));
}

TEST_F(AutomationInputPreparation, ATitleThatDoesNotReadBackLeavesNoProxy) {
  const fs::path photo = dir_ / "a1.jpg";
  // The photo has to be a real JPEG, or preparation would fail before it reaches the title check.
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(1000, 800, {1, 2, 3}), photo, 80).ok());
  add_asset("a1", {.path = photo.string()});
  models::Asset a = media::test::asset_record("a1", photo, models::AssetType::Image);
  // Writes nothing and reads back another name, with blank lines around it.
  const fs::path fake = media::test::write_script(dir_ / "bin" / "exiftool",
                                                  "case \"$1\" in -s3) printf '\\n QL-AI-other \\n\\n';; esac\nexit 0");
  // Only the exiftool path is replaced; other names still come from the real environment. The
  // lambda holds its own copy of the path, because the services keep it after this statement. The
  // script exits with 0 whatever it is asked, so a title write looks successful and only reading
  // it back shows the mismatch.
  services().tools().get_env = [fake](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLET_EXIFTOOL_PATH") return fake.string();
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const CreatedJob created = ok(insert_validated_automation_job(services(), {{"a1"}, 1, "fixture"}, {a}));
  const AutomationJob job = ok(prepare_automation_inputs(services(), created.job, created.assets, {}));
  EXPECT_EQ(job.state, "failed");
  // The title is trimmed before it is compared and quoted: the script prints blank lines and
  // spaces around QL-AI-other, and none of them appear here.
  EXPECT_EQ(job.items.at(0).error,
            "automation.xmp_verify_failed: expected " + job.items.at(0).identity_token + ", got QL-AI-other");
  const fs::path folder = services().profile().automation_inputs_dir() / job.id;
  // Neither the final name nor the working name may remain, or a proxy with the wrong identity
  // could be taken for a finished one.
  EXPECT_FALSE(fs::exists(folder / (job.items.at(0).id + ".jpg")));
  EXPECT_FALSE(fs::exists(folder / (job.items.at(0).id + ".preparing.jpg")));
}

class AutomationInputPreparationThroughTheSeam : public db::testing::RecordingSeam<AutomationInputPreparation> {
 protected:
};

// The item's proxy is renamed into the job's folder, then the manifest written
// beside it, every step through the context's seam with the replace grade.
TEST_F(AutomationInputPreparationThroughTheSeam, TheProxyThenTheManifestReachTheContextsSeamInOrder) {
  const fs::path photo = dir_ / "a1.jpg";
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(600, 400, {1, 2, 3}), photo, 80).ok());
  add_asset("a1", {.path = photo.string()});
  const models::Asset a = media::test::asset_record("a1", photo, models::AssetType::Image);
  const CreatedJob created = ok(insert_validated_automation_job(services(), {{"a1"}, 1, "fixture"}, {a}));
  // Drops the steps recorded so far, so that the list starts with the preparation.
  io_->clear();
  const AutomationJob job = ok(prepare_automation_inputs(services(), created.job, created.assets, {}));
  ASSERT_EQ(job.state, "ready") << job.error.value_or("");
  const fs::path folder = services().profile().automation_inputs_dir() / job.id;
  const std::vector<quillet::test::FileStep> steps = io_->steps_under(folder);
  const Durability replace = Durability::replace;
  // The manifest's content is flushed before the rename, so job.json never names content that is
  // not yet on disk; the folder is flushed last to make the rename itself last.
  EXPECT_EQ(steps, (std::vector<quillet::test::FileStep>{
                       {"create_folders", folder, replace},
                       {"rename", folder / (job.items.at(0).id + ".jpg"), replace},
                       {"write", folder / "job.json.tmp", replace},
                       {"flush_file", folder / "job.json.tmp", replace},
                       {"rename", folder / "job.json", replace},
                       {"flush_folder", folder, replace},
                   }));
  EXPECT_TRUE(fs::is_regular_file(folder / "job.json"));
}

// The manifest is written, with the job's final state, while the job still reads
// preparing: a start never meets a ready job without its manifest, and a kill
// between the two leaves a preparing job for the start-up repair.
TEST_F(AutomationInputPreparationThroughTheSeam, TheJobReadsReadyOnlyOnceItsManifestIsInPlace) {
  const fs::path photo = dir_ / "a1.jpg";
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(600, 400, {1, 2, 3}), photo, 80).ok());
  add_asset("a1", {.path = photo.string()});
  const models::Asset a = media::test::asset_record("a1", photo, models::AssetType::Image);
  const CreatedJob created = ok(insert_validated_automation_job(services(), {{"a1"}, 1, "fixture"}, {a}));
  // Taken from the created job, because the callback needs the folder before preparation returns.
  const fs::path folder = services().profile().automation_inputs_dir() / created.job.id;
  std::vector<std::string> seen;
  io_->before_each_step([&](const quillet::test::FileStep& step) {
    // The folder itself is let through as well as its direct children, since create_folders and
    // flush_folder name the folder.
    if (step.path.parent_path() != folder && step.path != folder) return;
    // Read from the catalog and not from the job in memory: this is the state another reader would
    // see just before the step.
    const AutomationJob now = quillet::test::stored_job(pool(), created.job.id);
    seen.push_back(step.op + " " + step.path.filename().string() + ": " + now.state);
  });
  const AutomationJob job = ok(prepare_automation_inputs(services(), created.job, created.assets, {}));
  // The callback refers to locals of this test, so it is taken out before they go.
  io_->before_each_step({});
  ASSERT_EQ(job.state, "ready") << job.error.value_or("");
  // Even the last flush still sees preparing, so ready is stored only after every step listed
  // here.
  EXPECT_EQ(seen, (std::vector<std::string>{"create_folders " + job.id + ": preparing",
                                            "rename " + job.items.at(0).id + ".jpg: preparing",
                                            "write job.json.tmp: preparing", "flush_file job.json.tmp: preparing",
                                            "rename job.json: preparing", "flush_folder " + job.id + ": preparing"}));
  const json::Value manifest = *json::parse_json_value(quillet::test::read_text(folder / "job.json"));
  EXPECT_EQ(manifest.find("job")->find("state")->as_string(), "ready");
  EXPECT_TRUE(manifest.find("job")->find("error")->is_null());
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
