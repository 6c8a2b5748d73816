// Why a metadata write did not land, as the front end reads it: the real program
// over its standard streams, real files the real ExifTool could not replace, the
// program's own file-size limit lowered while it runs.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_size_limit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

constexpr const char* kLockedId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kFreeId = "22222222-2222-4222-8222-222222222222";

// A profile whose catalog holds the photos, each with a title draft "Changed".
void catalogue_with_drafts(const fs::path& profile, const fs::path& media,
                           const std::vector<std::pair<std::string, fs::path>>& photos) {
  db::CatalogPool pool(profile / "data" / "quillet.db");
  for (const auto& [id, file] : photos)
    ASSERT_TRUE(db::testing::catalogue_file(pool, id, media, file, {{id, "Changed", "", {}}}));
}

// `chattr` on `file`; false where the file system or the machine refuses it.
bool set_immutable(const fs::path& file, bool on) {
  const std::string command = std::string("chattr ") + (on ? "+i" : "-i") + " '" + file.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// A file the system lets no one replace: ExifTool makes its copy beside it, but
// cannot rename the copy over it, and says so in a line of its own wording. The
// commit and the direct write tell that line for the file, not a read-back that
// differs; the other photo of the commit is written.
TEST(MetadataWriteCausesEndToEnd, AFileThatCannotBeReplacedIsToldByExifToolsOwnLine) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path locked = test::make_jpeg(media / "locked.jpg");
  const fs::path free = test::make_jpeg(media / "free.jpg");
  if (!set_immutable(locked, true)) GTEST_SKIP() << "chattr +i is refused here";
  struct Unlock {
    fs::path file;
    ~Unlock() { set_immutable(file, false); }
  } unlock{locked};

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  catalogue_with_drafts(profile, media, {{kLockedId, locked}, {kFreeId, free}});

  const std::string cause = "quillet:toolFailed|" + locked.string() + ": Error renaming temporary file to " +
                            locked.string();
  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string committed = q.reply_to(2);
  EXPECT_NE(committed.find(R"("committedIds":[")" + std::string(kFreeId) + "\"]"), std::string::npos) << committed;
  EXPECT_NE(committed.find("\"" + cause + "\""), std::string::npos) << committed;
  EXPECT_EQ(committed.find("verifyMismatch"), std::string::npos) << committed;

  const std::string written =
      q.call(3, "write_file_metadata",
             R"({"assetId":")" + std::string(kLockedId) + R"(","metadataValue":{"assetId":")" + kLockedId +
                 R"(","title":"Direct","description":"","keywords":[]}})");
  EXPECT_NE(written.find(R"("successCount":0)"), std::string::npos) << written;
  EXPECT_NE(written.find("\"" + cause + "\""), std::string::npos) << written;
  EXPECT_EQ(written.find("verifyMismatch"), std::string::npos) << written;

  EXPECT_EQ(test::exiftool_print(locked, "-XMP:Title"), "");
  EXPECT_EQ(test::exiftool_print(free, "-XMP:Title"), "Changed");
  EXPECT_FALSE(fs::exists(media / "locked.jpg_exiftool_tmp"));
  const fs::path journals = profile / "data" / "compound-recovery";
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// Past the program's file-size limit ExifTool's copy of a photo cannot be written
// whole. ExifTool is started with the signal of such a write ignored, so it sees
// the write fail, says which file it could not write and removes its copy, where
// the signal would end it silently and leave the copy beside the photo.
TEST(MetadataWriteCausesEndToEnd, PastTheFileSizeLimitExifToolSaysWhichFileAndLeavesNoCopy) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path photo = media / "photo.jpg";
  test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1",
                          photo.string()});
  ASSERT_GT(fs::file_size(photo), 16u * 1024);

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  catalogue_with_drafts(profile, media, {{kLockedId, photo}});

  ASSERT_TRUE(test::limit_file_size(q.pid(), 8 * 1024));
  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string reply = q.reply_to(2);
  ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
  EXPECT_NE(reply.find(R"("successCount":0)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"quillet:toolFailed|" + photo.string() + ": Error writing output file\""), std::string::npos)
      << reply;
  EXPECT_FALSE(fs::exists(media / "photo.jpg_exiftool_tmp"));
  EXPECT_EQ(test::exiftool_print(photo, "-XMP:Title"), "");
  EXPECT_NE(q.call(3, "list_metadata_drafts").find(kLockedId), std::string::npos);
  const fs::path journals = profile / "data" / "compound-recovery";
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
