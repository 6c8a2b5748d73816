// The draft commit as a front end sees it: the real program over its standard
// streams, its catalog filled through the repository, the real ExifTool.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

constexpr const char* kId = "11111111-1111-4111-8111-111111111111";

TEST(CommitMetadataDraftsEndToEnd, OneTitleDraftGoesIntoTheJpeg) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path jpg = test::make_jpeg(media / "photo.jpg");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    models::Asset a = db::testing::asset_at(kId, media.string(), jpg.string());
    a.file_size = static_cast<std::int64_t>(fs::file_size(jpg));
    ASSERT_TRUE(db::save_asset(pool, {a}).ok());
    ASSERT_TRUE(db::store_metadata_draft(pool, {kId, "T", "", {}}).ok());
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  std::vector<std::string> events;
  const std::string reply = q.reply_to(2, [&](const std::string& line) { events.push_back(line); });
  EXPECT_EQ(reply, std::string(R"({"id":2,"ok":{"successCount":1,"committedIds":[")") + kId + R"("],"errors":[]}})");
  auto progress = [](const char* phase, int completed, const std::string& file = "null") {
    return std::string(R"({"event":"metadata-save-progress","payload":{"phase":")") + phase +
           R"(","total":1,"completed":)" + std::to_string(completed) + R"(,"remaining":)" +
           std::to_string(1 - completed) + R"(,"currentFile":)" + file + "}}";
  };
  EXPECT_EQ(events, (std::vector<std::string>{progress("writing", 0), progress("writing", 1, "\"" + jpg.string() + "\""),
                                              progress("verifying", 1), progress("done", 1)}));
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "T");
  EXPECT_EQ(q.call(3, "list_metadata_drafts"), R"({"id":3,"ok":[]})");
  const fs::path journals = profile / "data" / "compound-recovery";
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// The front end translates the refusal by its code, so the reply carries it bare.
TEST(CommitMetadataDraftsEndToEnd, AnSvgIsRefusedWithTheWritesOwnErrorAndKeepsItsDraft) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path svg = media / "drawing.svg";
  test::write_text(svg, R"(<svg xmlns="http://www.w3.org/2000/svg"/>)");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    models::Asset a = db::testing::asset_at(kId, media.string(), svg.string(), models::AssetType::Vector);
    a.file_size = static_cast<std::int64_t>(fs::file_size(svg));
    ASSERT_TRUE(db::save_asset(pool, {a}).ok());
    ASSERT_TRUE(db::store_metadata_draft(pool, {kId, "T", "", {}}).ok());
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  EXPECT_EQ(q.reply_to(2),
            R"({"id":2,"ok":{"successCount":0,"committedIds":[],"errors":["quillet:metadataWriteUnsupported|)" +
                svg.string() + R"("]}})");
  EXPECT_NE(q.call(3, "list_metadata_drafts").find(kId), std::string::npos);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
