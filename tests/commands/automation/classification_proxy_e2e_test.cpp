// The picture a classification sends, made as the front end has it made: the real
// program over its standard streams, its own file-size limit lowered while it runs.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ai/category_ai/category_prompt.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_size_limit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

constexpr const char* kId = "11111111-1111-4111-8111-111111111111";

// The picture of the photo cannot be written past the limit: the error names the
// file and the system's cause, not the JPEG library's guess at a full disk.
TEST(ClassificationProxyEndToEnd, APictureThatCannotBeWrittenTellsTheFileAndTheSystemsCause) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path photo = media / "photo.jpg";
  // Noise, so that its picture (2048 pixels a side) is megabytes.
  test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "2048x2048", "-i",
                          "/dev/urandom", "-frames:v", "1", photo.string()});
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, kId, media, photo));
  }

  // Above what the catalog's files grow to, below the picture.
  ASSERT_TRUE(test::limit_file_size(q.pid(), 1 << 20));
  const std::string reply =
      q.call(2, "classify_asset_categories",
             std::string(R"({"request":{"assetId":")") + kId +
                 R"(","title":"Test card","description":"Colour bars","keywords":["bars"],"transport":"local",)"
                 R"("includeImage":true,"categories":)" +
                 json::write_compact(*json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json())) + "}}");
  ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
  const std::string lead = R"({"id":2,"err":"automation.image_encode: quillet:thumbnailSave|)" + profile.string() + "/";
  EXPECT_EQ(reply.rfind(lead, 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with(R"x(: File too large (os error 27)"})x")) << reply;
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
