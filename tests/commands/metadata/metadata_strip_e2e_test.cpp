// Counting and stripping foreign metadata over the bridge: the real program, its
// catalog filled through the repository, the real ExifTool, ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/commits.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "media/probe.h"
#include "services/services.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// Sets foreign tags on a photo and a clip with ExifTool, then sends the program numbered requests
// over its pipes: count, strip, count again. The catalog rows are written in the test's own
// process into the profile the running program uses, before the first request that names the two
// ids. The counts must fall from 2 and 1 to 0, and the files are then read back with ExifTool, so
// the replies are not the only evidence.
constexpr const char* kStripPhoto = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kClip = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Reduces a reply to the compact JSON of its "ok" value. A reply that does not parse or has no
// "ok" comes back whole inside angle brackets, which cannot equal expected JSON and shows the
// cause in the failure message.
std::string strip_reply_ok(const std::string& reply) {
  auto v = json::parse_json_value(reply);
  if (!v.ok() || !v->find("ok")) return "<" + reply + ">";
  return json::write_compact(*v->find("ok"));
}

TEST(MetadataStripEndToEnd, ExtraTagsCountedStrippedAndTheCatalogsMetadataKept) {
  test::TempDir dir;
  const fs::path profile = dir / "profile";
  fs::create_directories(dir / "media");
  const fs::path photo = test::make_jpeg(dir / "media" / "photo.jpg");
  test::exiftool_set(photo, {"-XMP:Title=Sea", "-IPTC:Keywords=sea", "-XMP:Subject=sea", "-EXIF:Make=Canon",
                             "-XMP:Rating=3"});
  const fs::path clip = test::make_mp4(dir / "media" / "clip.mp4");
  test::exiftool_set(clip, {"-QuickTime:Title=Camera title"});

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"TZ", "UTC"}});
  ASSERT_TRUE(q.started());
  // An empty list is answered with an empty map. Waiting for the reply also makes sure that the
  // program is serving before the test writes to its catalog.
  q.send(R"({"id":1,"cmd":"check_extra_metadata","args":{"assetIds":[]}})");
  EXPECT_EQ(q.reply_to(1), R"({"id":1,"ok":{}})");
  {
    Services writer{ProfileLayout(profile)};
    Status saved = db::save_asset(writer.catalog(), {media::test::asset_record(kStripPhoto, photo, models::AssetType::Image),
                                                     media::test::asset_record(kClip, clip, models::AssetType::Video)});
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The catalog deliberately differs from the files: the photo holds only the keyword "sea", the
    // clip is titled "Camera title". The final reads can therefore tell catalog values from
    // leftovers.
    Status committed = db::commit_file_metadata(
        writer.catalog(), writer.shared<db::CommittedKeywordsRevision>(),
        {models::AssetMetadata{kStripPhoto, "Sea", "", {"sea", "sky"}}, models::AssetMetadata{kClip, "Clip", "", {"wave"}}},
        {});
    ASSERT_TRUE(committed.ok()) << committed.error();
  }
  const std::string ids = std::string(R"({"assetIds":[")") + kStripPhoto + R"(",")" + kClip + R"("]})";
  const std::string photo_key = std::string("\"") + kStripPhoto + "\":", clip_key = std::string("\"") + kClip + "\":";

  q.send(R"({"id":2,"cmd":"check_extra_metadata","args":)" + ids + "}");
  const std::string before = strip_reply_ok(q.reply_to(2));
  // Five tags were set on the photo and two count as extra: title, keywords and subject correspond
  // to what the catalog keeps, Make and Rating do not.
  EXPECT_NE(before.find(photo_key + "2"), std::string::npos) << before;
  EXPECT_NE(before.find(clip_key + "1"), std::string::npos) << before;

  std::vector<std::string> phases;
  q.send(R"({"id":3,"cmd":"strip_other_metadata","args":)" + ids + "}");
  // Collects the progress lines as text such as "preparing 0/2"; lines without an "event" are
  // passed over.
  const std::string stripped = q.reply_to(3, [&](const std::string& line) {
    auto v = json::parse_json_value(line);
    if (!v.ok() || !v->find("event")) return;
    EXPECT_EQ(v->find("event")->as_string(), "metadata-strip-progress");
    const json::Value& p = *v->find("payload");
    phases.push_back(p.find("phase")->as_string() + " " + json::write_compact(*p.find("completed")) + "/" +
                     json::write_compact(*p.find("total")));
  });
  EXPECT_EQ(strip_reply_ok(stripped),
            std::string(R"({"successCount":2,"committedIds":[")") + kStripPhoto + R"(",")" + kClip + R"("],"errors":[]})");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing 0/2");
  EXPECT_EQ(phases.back(), "done 2/2");
  // Only the first and last phases have a fixed place, so this one is searched for anywhere in the
  // list.
  EXPECT_NE(std::find(phases.begin(), phases.end(), "stripping 0/2"), phases.end()) << ::testing::PrintToString(phases);

  q.send(R"({"id":4,"cmd":"check_extra_metadata","args":)" + ids + "}");
  const std::string after = strip_reply_ok(q.reply_to(4));
  EXPECT_NE(after.find(photo_key + "0"), std::string::npos) << after;
  EXPECT_NE(after.find(clip_key + "0"), std::string::npos) << after;

  EXPECT_EQ(test::exiftool_print(photo, "-XMP:Title"), "Sea");
  EXPECT_EQ(test::exiftool_print(photo, "-IPTC:Keywords"), "sea, sky");
  EXPECT_EQ(test::exiftool_print(clip, "-XMP:Title"), "Clip");
  EXPECT_TRUE(media::probe_video_for_strip(test::real_tools(), clip, std::stop_token()).ok());
  const fs::path journals = profile / "data" / "compound-recovery";
  // A finished strip leaves no recovery entry, but the folder itself may be absent or empty.
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
}

}  // namespace
}  // namespace quillet
