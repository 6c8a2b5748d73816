// A profile whose cache folder is a link into another profile's, over the real
// program: its clean-ups, which remove what they find, leave the other profile's
// files where they are, since every removal under the profile reaches its folder
// without following a link.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinkedProfileFolders, CleanUpsThroughALinkedCacheFolderLeaveTheOtherProfilesFiles) {
  struct Case {
    const char* command;
    const char* args;
    fs::path planted;  // below the other profile's cache folder
  };
  const std::vector<Case> cases = {
      {"cleanup_thumbnail_cache", "{}", fs::path("thumbnails/256/0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b.jpg")},
      {"clear_getty_candidate_cache", "{}", fs::path("getty-candidates") / (std::string(64, 'a') + ".json")},
      {"prefetch_people_ai_media", R"({"assetIds":[]})", fs::path("automation-inputs/people-ai-sheets/r-1000.jpg")},
  };
  test::TempDir dir;
  const fs::path other_cache = dir / "other" / "cache";
  for (const Case& c : cases) {
    test::write_text(other_cache / c.planted, "the other profile's");
    // Old enough for every clean-up that goes by age.
    fs::last_write_time(other_cache / c.planted, fs::file_time_type::clock::now() - 72h);
  }
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  fs::create_directory_symlink(other_cache, profile / "cache");

  testing::Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  int id = 0;
  for (const Case& c : cases) {
    const std::string reply = q.call(++id, c.command, c.args);
    EXPECT_NE(reply.find(R"("ok":)"), std::string::npos) << c.command << ": " << reply;
    EXPECT_TRUE(fs::exists(other_cache / c.planted)) << c.command << " removed " << c.planted;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
