// Grid thumbnails as the front end sees them: the real program over its standard
// streams, requests answered at once and pictures announced by events.

#include <gtest/gtest.h>

#include <regex>

#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "lib/json/parse.h"
#include "media/media_test_support.h"
#include "models/catalog/asset.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/wait.h"
#include "tools/tools.h"

namespace quillet {
namespace {

using namespace media::test;
using testing::Child;

constexpr const char* kJpegId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPngId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kVideoId = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string asset_json(const char* id, const fs::path& file, models::AssetType type) {
  return json::to_json(asset_record(id, file, type));
}

// The reply to request `id`; the events before it are kept.
std::string reply_to(Child& q, int id, std::vector<json::Value>& events) {
  return q.reply_to(id, [&](const std::string& line) {
    auto v = json::parse_json_value(line);
    if (v.ok() && v->find("event")) events.push_back(*v);
  });
}

json::Value next_event(Child& q) {
  auto line = q.line();
  if (!line) return json::Value();
  auto v = json::parse_json_value(*line);
  return v.ok() ? *v : json::Value();
}

// Asks for the thumbnail of one asset (`asset_json`) as request `id`, with the
// generation `id`: the payload of the one event that announces it, or null (and a
// failure) when the reply is not ok or not one event came.
json::Value one_thumbnail(Child& q, int id, const std::string& asset, int size) {
  std::vector<json::Value> events;
  q.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"request_thumbnails","args":{"assets":[)" + asset +
         R"(],"requestedSize":)" + std::to_string(size) + R"(,"generation":)" + std::to_string(id) + "}}");
  EXPECT_EQ(reply_to(q, id, events), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
  if (events.empty()) events.push_back(next_event(q));
  EXPECT_EQ(events.size(), 1u);
  const json::Value* payload = events.size() == 1 ? events[0].find("payload") : nullptr;
  return payload ? *payload : json::Value();
}

TEST(ThumbnailsEndToEnd, JpegAndTransparentPngThenStaleGeneration) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path jpeg = dir / "photo.jpg";
  const fs::path png = dir / "clear.png";
  const fs::path late = dir / "late.jpg";
  ASSERT_TRUE(media::save_jpeg_image(filled(800, 400, {30, 120, 200}), jpeg, 90).ok());
  ASSERT_TRUE(media::save_jpeg_image(filled(100, 100, {30, 120, 200}), late, 90).ok());
  media::Raster clear = filled(64, 64, {0, 0, 0, 0});
  for (std::uint32_t y = 16; y < 48; ++y)
    for (std::uint32_t x = 16; x < 48; ++x) set_px(clear, x, y, {250, 20, 20, 255});
  ASSERT_TRUE(media::save_png_image(clear, png).ok());

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  std::vector<json::Value> events;
  q.send(R"({"id":1,"cmd":"request_thumbnails","args":{"assets":[)" +
         asset_json(kJpegId, jpeg, models::AssetType::Image) + "," +
         asset_json(kJpegId, jpeg, models::AssetType::Image) + "," +
         asset_json(kPngId, png, models::AssetType::Image) + R"(],"requestedSize":200,"generation":7}})");
  EXPECT_EQ(reply_to(q, 1, events), R"({"id":1,"ok":null})");
  while (events.size() < 2) events.push_back(next_event(q));

  std::map<std::string, json::Value> by_asset;
  for (const json::Value& e : events) {
    ASSERT_EQ(e.find("event")->as_string(), "thumbnail-result");
    const json::Value& payload = *e.find("payload");
    EXPECT_EQ(payload.find("generation")->as_u64(), 7u);
    EXPECT_TRUE(payload.find("error")->is_null());
    by_asset[payload.find("assetId")->as_string()] = payload;
  }
  ASSERT_EQ(by_asset.size(), 2u);
  const fs::path folder = profile / "cache" / "thumbnails" / "256";
  const std::string jpeg_path = by_asset[kJpegId].find("path")->as_string();
  EXPECT_TRUE(std::regex_match(jpeg_path, std::regex(folder.string() + "/" + kJpegId + R"(\.[0-9a-f]{16}\.jpg)")))
      << jpeg_path;
  const media::Raster thumb = decode_ok(jpeg_path);
  EXPECT_EQ(thumb.width, 256u);
  EXPECT_EQ(thumb.height, 128u);
  const std::string png_path = by_asset[kPngId].find("path")->as_string();
  ASSERT_EQ(fs::path(png_path).extension(), ".png");
  const media::Raster png_thumb = decode_ok(png_path);
  EXPECT_EQ(px(png_thumb, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(png_thumb, 128, 128), (std::vector<int>{250, 20, 20, 255}));

  // An older generation is ignored: nothing is rendered or announced for it.
  events.clear();
  q.send(R"({"id":2,"cmd":"request_thumbnails","args":{"assets":[)" +
         asset_json(kVideoId, late, models::AssetType::Image) + R"(],"requestedSize":200,"generation":5}})");
  EXPECT_EQ(reply_to(q, 2, events), R"({"id":2,"ok":null})");
  const auto cached_late = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().starts_with(kVideoId)) return true;
    return false;
  };
  // A stale request that were taken would have its small picture on disk by now; the
  // same asset asked for at the current generation, below, shows it would be.
  EXPECT_FALSE(quillet::test::wait_until(cached_late, std::chrono::milliseconds(700)));
  q.send(R"({"id":3,"cmd":"thumbnail_cache_stats"})");
  const std::uint64_t bytes = fs::file_size(jpeg_path) + fs::file_size(png_path);
  EXPECT_EQ(reply_to(q, 3, events), R"({"id":3,"ok":{"files":2,"bytes":)" + std::to_string(bytes) + "}}");
  EXPECT_TRUE(events.empty());

  q.send(std::string(R"({"id":4,"cmd":"invalidate_thumbnail","args":{"assetId":")") + kPngId + R"("}})");
  EXPECT_EQ(reply_to(q, 4, events), R"({"id":4,"ok":null})");
  q.send(R"({"id":5,"cmd":"thumbnail_cache_stats"})");
  EXPECT_EQ(reply_to(q, 5, events),
            R"({"id":5,"ok":{"files":1,"bytes":)" + std::to_string(fs::file_size(jpeg_path)) + "}}");

  // The path is live: the asset of the ignored request, asked for at the current
  // generation, is rendered and announced, once, for that generation.
  q.send(R"({"id":6,"cmd":"request_thumbnails","args":{"assets":[)" +
         asset_json(kVideoId, late, models::AssetType::Image) + R"(],"requestedSize":200,"generation":7}})");
  EXPECT_EQ(reply_to(q, 6, events), R"({"id":6,"ok":null})");
  if (events.empty()) events.push_back(next_event(q));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].find("payload"));
  const json::Value& announced = *events[0].find("payload");
  EXPECT_EQ(announced.find("assetId")->as_string(), kVideoId);
  EXPECT_EQ(announced.find("generation")->as_u64(), 7u);
  EXPECT_TRUE(announced.find("error")->is_null());
  EXPECT_TRUE(cached_late());
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST(ThumbnailsEndToEnd, VideoWhoseFfmpegFailsIsTriedWithoutTheSeekThenReported) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path video = dir / "clip.mp4";
  const fs::path calls = dir / "calls.txt";
  write_file(video, "not really a video");
  const fs::path fake = write_script(dir / "bin" / "ffmpeg", "echo \"$@\" >> '" + calls.string() +
                                                                  "'\nprintf '  Invalid data\\n  found  ' >&2\nexit 1");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"QUILLET_FFMPEG_PATH", fake.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(json::write_compact(one_thumbnail(q, 1, asset_json(kVideoId, video, models::AssetType::Video), 257)),
            std::string(R"({"generation":1,"assetId":")") + kVideoId + R"(","path":null,"error":"Invalid data found"})");

  const std::string log = read_file(calls);
  const auto second_line = log.find('\n') + 1;
  EXPECT_NE(log.substr(0, second_line).find("-ss 00:00:01.000 -i " + video.string()), std::string::npos) << log;
  EXPECT_EQ(log.substr(second_line).find("-ss"), std::string::npos) << log;
  EXPECT_NE(log.substr(second_line).find("-i " + video.string()), std::string::npos) << log;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(profile / "cache" / "thumbnails" / "512", ec) || !fs::exists(profile / "cache" / "thumbnails" / "512"));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// Held to a file size smaller than any thumbnail, the program cannot write the
// picture and neither can ffmpeg, which the limit ends: the answer gives the
// encoder's cause, then ffmpeg's.
TEST(ThumbnailsEndToEnd, AThumbnailThatNeitherTheEncoderNorFfmpegCanWriteNamesBothCauses) {
  if (!fs::exists("/usr/bin/ffmpeg")) QUILLET_SKIP_MISSING("ffmpeg not installed");
  TempDir dir;
  const fs::path profile = dir / "profile";
  struct Case {
    const char* id;
    fs::path source;
    const char* extension;
  };
  const Case cases[] = {{kPngId, dir / "chart.png", "png"}, {kJpegId, dir / "photo.jpg", "jpg"}};
  for (const Case& c : cases)
    ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=600x600", "-frames:v", "1", c.source.native()});

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"QUILLET_FFMPEG_PATH", "/usr/bin/ffmpeg"}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "thumbnail_cache_stats"), R"({"id":1,"ok":{"files":0,"bytes":0}})");
  ASSERT_TRUE(quillet::test::limit_file_size(q.pid(), 512));
  const auto escaped = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const json::Value payload = one_thumbnail(q, ++id, asset_json(c.id, c.source, models::AssetType::Image), 256);
    ASSERT_TRUE(payload.is_object());
    EXPECT_TRUE(payload.find("path")->is_null());
    const std::string error = payload.find("error")->is_null() ? "" : payload.find("error")->as_string();
    const std::string temporary =
        escaped((profile / "cache" / "thumbnails" / "256").string() + "/" + c.id + ".") + "[0-9a-f]{32}" +
        escaped(std::string(".tmp.") + c.extension);
    EXPECT_TRUE(std::regex_match(
        error, std::regex("quillet:thumbnailSave\\|" + temporary +
                          escaped(": File too large (os error 27); FFmpeg: quillet:toolFailed|/usr/bin/ffmpeg: "
                                  "ended by signal 25 (File size limit exceeded)"))))
        << error;
  }
  ASSERT_TRUE(quillet::test::limit_file_size(q.pid(), RLIM_INFINITY));
}

// A DOS EPS without a preview is rendered from its PostScript section, which goes
// to Ghostscript through a run file in the shared temporary folder: the file holds
// the user's drawing, so it is the owner's alone. A stand-in for Ghostscript notes
// the run file's mode, then hands the run to the real one.
TEST(ThumbnailsEndToEnd, GhostscriptsRunFileIsTheOwnersAlone) {
  TempDir dir;
  const fs::path eps = dir / "drawing.eps";
  write_file(eps, dos_eps("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\n"
                          "0 0 1 setrgbcolor 0 0 10 10 rectfill\nshowpage\n%%EOF\n",
                          ""));
  auto gs = locate_tool("gs", "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  ASSERT_TRUE(gs) << "gs not found";
  const fs::path modes = dir / "modes.txt";
  const fs::path stand_in = write_script(dir / "bin" / "gs", "for a in \"$@\"; do last=$a; done\n"
                                                              "case \"$last\" in */quillet-ps-*) stat -c %a \"$last\" >> '" +
                                                                  modes.string() + "';; esac\nexec '" + gs->string() +
                                                                  "' \"$@\"");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"QUILLET_GS_PATH", stand_in.string()}});
  ASSERT_TRUE(q.started());
  const json::Value payload = one_thumbnail(q, 1, asset_json(kVideoId, eps, models::AssetType::Vector), 200);
  ASSERT_TRUE(payload.is_object());
  EXPECT_TRUE(payload.find("error")->is_null()) << json::write_compact(payload);
  EXPECT_EQ(read_file(modes), "600\n");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
