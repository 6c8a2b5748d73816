// A finished contact sheet is sent again only as the program left it, over the
// real program: what a link put at its name in the sheet store names (a file
// outside the profile) is never sent to Gemini; the sheet is made afresh, and the
// file the link named is left as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/gemini_api/gemini_bridge.h"
#include "ai/people_ai/people_media.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

using PeopleSheetLinks = test::GeminiBridge;

TEST_F(PeopleSheetLinks, ALinkAtAFinishedSheetsNameIsNeverSent) {
  const fs::path video = media_ / "clip.mp4";
  media::test::ffmpeg_make(
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", video.native()});
  add_asset("clip", video, 2);
  const fs::path outside = dir_.path() / "outside.jpg";
  test::write_text(outside, "bytes of a file beyond the profile");

  start();
  add_key();
  const std::string prefetched = call("prefetch_people_ai_media", R"({"assetIds":["clip"]})");
  ASSERT_EQ(testing::member_of(prefetched, {"ok"}), "1") << prefetched;
  const fs::path store = ProfileLayout(profile_).automation_inputs_dir() / ai::people_ai::kPeopleSheetStoreName;
  std::vector<fs::path> sheets;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().extension() == ".jpg") sheets.push_back(entry.path());
  ASSERT_EQ(sheets.size(), 1u);
  const std::string made = test::read_text(sheets[0]);
  fs::remove(sheets[0]);
  fs::create_symlink(outside, sheets[0]);

  auto settings = json::parse_json_value(testing::member_of(call("get_ai_task_settings", R"({"scope":"people"})"), {"ok"}));
  ASSERT_TRUE(settings.ok());
  settings->as_object().insert("maxAttempts", json::Value(1));
  const json::Object request{{"aiSettings", std::move(*settings)},
                             {"assetIds", json::Array{json::Value("clip")}},
                             {"transport", json::Value("api")},
                             {"requestId", json::Value("6f1c2d3e-4a5b-4c6d-8e7f-001122334455")}};
  // The answer is none of people's rows: only what was sent matters here.
  call("classify_asset_people", json::write_compact(json::Object{{"request", json::Value(request)}}));
  stop();

  const std::vector<std::string> sent = inline_images();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == made) << "sent " << sent[0].size() << " bytes, where the sheet has " << made.size();
  EXPECT_EQ(test::read_text(outside), "bytes of a file beyond the profile");
}

}  // namespace
}  // namespace quillet
