// What killed runs leave in the profile, planted as a kill leaves it, and the
// real program started on that profile: a run's own end would have removed the
// keyword runs' request folders, a Getty run's stills and a connector download's
// file, so the start does; what a failed run keeps for a look, what an interrupted
// Gemini Web job keeps for its retry and names the program never writes stay.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ai/getty_keywords/candidate_collection.h"
#include "ai/keyword_sources/web_requests.h"
#include "cloud/endpoint.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// The first start on `env`'s profile, which makes the profile and its catalog.
void start_once(const std::map<std::string, std::string>& env) {
  Child first(QUILLET_BINARY, {}, env);
  ASSERT_TRUE(first.started());
  testing::ok_value(first.call(1, "get_app_info"));
  first.close_stdin();
  ASSERT_EQ(first.wait(), 0);
}

TEST(StartupSweepEndToEnd, TheNextStartTakesBackWhatKilledRunsKeptOnlyWhileTheyWorked) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile.string()}};
  ASSERT_NO_FATAL_FAILURE(start_once(env));

  const ProfileLayout layout(profile);
  const fs::path browser_runs = layout.browser_runs_dir();
  // A Motion Array run killed with two requests out, each with its job and stream.
  const std::string keyword_run = "0b7e3c52-6f1d-4c8a-9e2b-5d4a3f1e7c90";
  std::vector<fs::path> gone, kept;
  for (std::uint64_t number : {1, 12}) {
    const auto request = ai::keyword_sources::gemini_web_request_files(browser_runs, keyword_run, number);
    test::write_text(request.job, "{}");
    test::write_text(request.result, "");
    fs::create_directories(request.diagnostics);
    gone.push_back(request.folder);
  }
  gone.push_back(browser_runs / keyword_run);
  // A Gemini Web job cut off: its batch folder waits for the retry.
  const fs::path web_job = browser_runs / "5f2a9d14-8b3e-4e67-a1c0-2d9b7e4f6a35";
  test::write_text(web_job / "batch-0001" / "job.json", "{}");
  kept.push_back(web_job / "batch-0001" / "job.json");
  // Names a keyword run never writes.
  const fs::path other_run = browser_runs / "9d8c7b6a-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  for (const char* name : {"request-001", "request-00012", "request-x"}) {
    test::write_text(other_run / name / "job.json", "{}");
    kept.push_back(other_run / name / "job.json");
  }

  // A Getty run killed while it collected: its stills go, the rest is kept as a
  // failed run's.
  const fs::path getty_run = layout.automation_inputs_dir() / "getty-keywords" / "7c4d2e1f-3a5b-4c6d-8e9f-0a1b2c3d4e5f";
  test::write_text(getty_run / "stills" / "token-1.jpg", "jpeg");
  gone.push_back(getty_run / "stills");
  const fs::path source = getty_run / ai::getty_keywords::getty_source_folder_name(1);
  for (const char* name : {"job.json", "result.json", "diagnostics/log.txt"}) {
    test::write_text(source / name, "{}");
    kept.push_back(source / name);
  }

  // A connector download cut off after its file was written.
  const Result<fs::path> download = cloud::connector_download_path(profile, "didazuze-darurede", "1.4.0-beta.2");
  ASSERT_TRUE(download.ok()) << download.error();
  test::write_text(*download, "package bytes");
  gone.push_back(*download);
  // Names no download is given: an upper-case UUID, no id and version.
  for (const char* name : {"notes.quillet-connector",
                           "didazuze-darurede-1.4.0-0B7E3C52-6F1D-4C8A-9E2B-5D4A3F1E7C90.quillet-connector"}) {
    test::write_text(download->parent_path() / name, "user's");
    kept.push_back(download->parent_path() / name);
  }

  Child next(QUILLET_BINARY, {}, env);
  ASSERT_TRUE(next.started());
  // Answered once the start-up is done.
  testing::ok_value(next.call(1, "get_app_info"));
  for (const fs::path& path : gone) EXPECT_FALSE(fs::exists(path)) << path << " outlived the start";
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path << " was removed";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
}

// A swept folder reached through a link at some step from the profile root down
// is another's (another profile's downloads with a package in the middle of its
// install, say): nothing in it is removed, while the profile's own swept folders
// are swept as ever.
TEST(StartupSweepEndToEnd, AFolderReachedThroughALinkIsLeftAlone) {
  const std::vector<fs::path> linked_steps{"cloud",
                                           "cloud/downloads",
                                           "automation",
                                           "automation/browser-runs",
                                           "cache",
                                           "cache/automation-inputs",
                                           "cache/automation-inputs/getty-keywords"};
  for (const fs::path& step : linked_steps) {
    SCOPED_TRACE(step.native());
    test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    const std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile.string()}};
    ASSERT_NO_FATAL_FAILURE(start_once(env));
    // The folder at the step becomes another profile's, and a link to it takes its place.
    const fs::path other = dir.path() / "other" / step;
    fs::create_directories(other.parent_path());
    if (fs::exists(profile / step))
      fs::rename(profile / step, other);
    else
      fs::create_directories(other);
    fs::create_directories((profile / step).parent_path());
    fs::create_symlink(other, profile / step);

    // One leftover of each swept folder, planted through the profile's paths.
    const ProfileLayout layout(profile);
    const Result<fs::path> download = cloud::connector_download_path(profile, "didazuze-darurede", "1.4.0");
    ASSERT_TRUE(download.ok()) << download.error();
    const std::vector<fs::path> leftovers{
        *download, layout.browser_runs_dir() / "0b7e3c52-6f1d-4c8a-9e2b-5d4a3f1e7c90" / "session" / "Cookies",
        layout.automation_inputs_dir() / "getty-keywords" / "7c4d2e1f-3a5b-4c6d-8e9f-0a1b2c3d4e5f" / "stills" /
            "token-1.jpg"};
    for (const fs::path& file : leftovers) test::write_text(file, "another's");

    Child next(QUILLET_BINARY, {}, env);
    ASSERT_TRUE(next.started());
    testing::ok_value(next.call(1, "get_app_info"));
    for (const fs::path& file : leftovers) {
      const bool through_link = file.lexically_relative(profile).native().starts_with(step.native() + "/");
      if (through_link)
        EXPECT_EQ(test::read_text(file), "another's") << file << " was removed through the link";
      else
        EXPECT_FALSE(fs::exists(file)) << file << " outlived the start";
    }
    next.close_stdin();
    EXPECT_EQ(next.wait(), 0);
  }
}

}  // namespace
}  // namespace quillet
