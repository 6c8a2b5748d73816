/*
 * Checks the job.json manifest that a browser connector reads, and the browser mode that goes into
 * it. The mode is worked out from the settings, and a separate check compares its reasoning level
 * with the connector's capabilities. The manifest tests write through real file I/O into a
 * temporary folder and read the result back, covering the layout, both ways a write can fail, and
 * folders standing at the names it uses. A write goes to job.json.tmp first and is then renamed,
 * so those two names are what the tests look at.
 */
#include "ai/automation_jobs/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/placed_file.h"
#include "support/temp_dir.h"

namespace quillet::ai::automation_jobs {
namespace {

namespace fs = std::filesystem;
using quillet::test::read_text;
using quillet::test::TempDir;
using quillet::test::write_text;

// The connector version, the errors and the item's result stay unset, so that the manifest has
// absent values to show.
AutomationJob small_job() {
  AutomationJob job;
  job.id = "5f0c2b1a-8d3e-4f6a-9b7c-1e2d3c4b5a69";
  job.kind = "metadata";
  job.connector_id = "gemini-web";
  job.state = "ready";
  job.batch_size = 1;
  job.created_at_utc = "2026-01-01T00:00:00.000Z";
  job.updated_at_utc = job.created_at_utc;
  AutomationJobItem item;
  item.id = "i1";
  item.job_id = job.id;
  item.asset_id = "a1";
  // The quotes have to survive being escaped in the JSON and read back.
  item.file_name = "sea \"blue\".jpg";
  item.asset_type = models::AssetType::Image;
  item.state = "ready";
  item.identity_token = "QL-AI-0123456789abcdef0123456789abcdef";
  item.proxy_path = "/cache/i1.jpg";
  job.items.push_back(item);
  return job;
}

// Comparing this list with the expected one checks the order of the keys, and that none is missing
// or added.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

TEST(ConnectorBrowserMode, ComesFromTheSessionSettings) {
  struct Case {
    std::optional<std::string> level;
    bool extended;
    std::string want_level;
    bool want_thinking;
  };
  // A level that is set wins over the extended flag; without one the flag chooses high or low.
  // Thinking then follows the level: it is off for low, even with the flag set, and on for the
  // others here.
  const std::vector<Case> cases = {
      {std::nullopt, false, "low", false},
      {std::nullopt, true, "high", true},
      {"medium", false, "medium", true},
      {"low", true, "low", false},
  };
  for (const Case& c : cases) {
    GeminiAutomationSettings settings;
    settings.browser_model = "pro";
    settings.browser_reasoning_level = c.level;
    settings.browser_extended_thinking = c.extended;
    settings.browser_temporary_chat = false;
    const ConnectorBrowserMode mode = connector_browser_mode(settings);
    // The model and the temporary chat setting pass through unchanged.
    EXPECT_EQ(mode, (ConnectorBrowserMode{"pro", c.want_thinking, c.want_level, false})) << c.level.value_or("-");
  }
}

TEST(ConnectorBrowserMode, OnlyMediumNeedsTheConnectorCapability) {
  const std::vector<std::string> plain = {"browser-session-v1"};
  // The capability stands second, so the whole list has to be searched and not just its first
  // entry.
  const std::vector<std::string> capable = {"other", std::string(kReasoningLevelCapability)};
  for (const char* level : {"low", "high", "xhigh"})
    EXPECT_TRUE(check_browser_reasoning_support({"m", true, level, true}, plain).ok()) << level;
  const Status refused = check_browser_reasoning_support({"m", true, "medium", true}, plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "quillet:geminiBrowserReasoningUnsupported");
  EXPECT_TRUE(check_browser_reasoning_support({"m", true, "medium", true}, capable).ok());
}

TEST(BrowserJobManifest, HoldsItsMembersInOrderWithNullsForAbsentValues) {
  TempDir dir;
  RealFileIo io;
  const AutomationJob job = small_job();
  ASSERT_TRUE(write_browser_job_manifest(io, dir.path(), job, {"photo text", "video text"},
                                         {"flash", true, "high", true})
                  .ok());
  // The working name is gone after a successful write, because the rename moved it.
  EXPECT_FALSE(fs::exists(dir.path() / "job.json.tmp"));
  const std::string text = read_text(dir.path() / "job.json");
  // Two-space indentation.
  EXPECT_TRUE(text.starts_with("{\n  \"protocolVersion\": 1,\n  \"job\": {\n    \"id\": ")) << text.substr(0, 80);
  const json::Value doc = *json::parse_json_value(text);
  // The order is part of the comparison, so moving a member in the writer fails here even if the
  // values stay the same.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"protocolVersion", "job", "resultPath", "identity", "result",
                                                    "photoPrompt", "videoPrompt", "browserMode"}));
  const json::Value& stored_job = *doc.find("job");
  EXPECT_EQ(keys_of(stored_job), (std::vector<std::string>{"id", "kind", "connectorId", "connectorVersion", "state",
                                                           "batchSize", "createdAtUtc", "updatedAtUtc", "error",
                                                           "items"}));
  // The key is kept with a JSON null, so a reader can tell an absent value from a member it does
  // not know.
  EXPECT_TRUE(stored_job.find("connectorVersion")->is_null());
  EXPECT_TRUE(stored_job.find("error")->is_null());
  const json::Value& item = stored_job.find("items")->as_array().at(0);
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "jobId", "assetId", "fileName", "assetType", "state",
                                                     "identityToken", "proxyPath", "result", "error"}));
  EXPECT_EQ(item.find("fileName")->as_string(), "sea \"blue\".jpg");
  // The result path is built from the folder passed to the writer, in full, and the file itself
  // need not exist yet.
  EXPECT_EQ(doc.find("resultPath")->as_string(), (dir.path() / "result.ndjson").string());
  // Adjacent raw strings join into one, so the space before each closing bracket belongs to the
  // text.
  EXPECT_EQ(json::write_compact(*doc.find("identity")),
            R"({"metadataTag":"XMP-dc:Title","responseField":"filename","promptRequirement":"Return each uploaded )"
            R"(file's opaque Quillet identity unchanged as filename. XMP Title and the attachment filename contain )"
            R"(the same identity."})");
  // The same constant ends the identity instruction, so the prompt and the manifest describe one
  // answer shape.
  EXPECT_EQ(doc.find("result")->find("shape")->as_string(), kAnswerShape);
  EXPECT_EQ(json::write_compact(*doc.find("browserMode")),
            R"({"model":"flash","extendedThinking":true,"reasoningLevel":"high","temporaryChat":true})");
  // Other checks use these constants on both sides and would follow an edit; the fixed lengths
  // make a change in their size show up.
  EXPECT_EQ(kIdentityPromptRequirement.size(), 139u);
  EXPECT_EQ(kAnswerShape.size(), 82u);
}

TEST(BrowserJobManifest, AFailedWriteKeepsThePreviousManifest) {
  TempDir dir;
  RealFileIo io;
  // No folder: the content cannot be written.
  const Status missing = write_browser_job_manifest(io, dir.path() / "gone", small_job(), {}, {});
  // Failing to write the content and failing to rename it have separate error prefixes; this is
  // the first kind, the blocked rename below the second.
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("automation.job_manifest_write: ")) << missing.error();

  // A folder in the way of the rename that cannot be removed: the error names it,
  // and what it holds stays where it was. In a child process, so that root can
  // drop its rights first.
  const fs::path folder = dir.path() / "job";
  // Root is not held back by folder permissions, so the child has to give up its rights or the
  // folder would simply be removed.
  ASSERT_TRUE(quillet::test::place_unremovable_folder(folder / "job.json", dir.path()));
  const std::string expected =
      "automation.job_manifest_finalize: " + (folder / "job.json").string() + ": Permission denied (os error 13)";
  // The child reports by exit code: 0 for the expected error, 1 for any other outcome, 2 if it
  // could not drop its rights. It leaves through _exit, which skips the exit handlers inherited
  // from the test program.
  EXPECT_EXIT(
      {
        if (!quillet::test::become_nobody()) ::_exit(2);
        const Status blocked = write_browser_job_manifest(io, folder, small_job(), {}, {});
        ::_exit(!blocked.ok() && blocked.error() == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child changed the same disk, so its effects are checked here, once the folder can be
  // entered again.
  quillet::test::unlock_folder(folder / "job.json");
  EXPECT_TRUE(fs::exists(folder / "job.json" / "locked" / "kept"));
  // The finished temporary file is removed when the rename fails, so nothing half done stays
  // beside the old entry.
  EXPECT_FALSE(fs::exists(folder / "job.json.tmp"));
}

// The connector shares the job's folder: a folder it left at either name of the
// manifest goes with what it holds, and the manifest is written; what the links
// in it lead to stays.
TEST(BrowserJobManifest, AFolderLeftAtEitherNameGoes) {
  TempDir dir;
  RealFileIo io;
  const fs::path folder = dir.path() / "job";
  const fs::path elsewhere = dir.path() / "notes.txt";
  fs::create_directories(folder);
  // Both passes use the same folder, so the second begins with the manifest that the first one
  // wrote.
  for (const char* name : {"job.json.tmp", "job.json"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(quillet::test::place(quillet::test::PlacedKind::folder, folder / name, elsewhere, "my notes"));
    const Status written = write_browser_job_manifest(io, folder, small_job(), {}, {});
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(quillet::test::is_own_regular_file(folder / "job.json"));
    EXPECT_TRUE(read_text(folder / "job.json").starts_with("{\n  \"protocolVersion\": 1,"));
    // symlink_status does not follow links, so even a dangling link left at this name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "job.json.tmp")));
    // Clearing the folder has to remove the link itself and must not reach through it to the file
    // outside.
    EXPECT_EQ(read_text(elsewhere), "my notes");
  }
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
