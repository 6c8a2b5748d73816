/*
 * Checks how ffprobe's JSON and image headers become media facts, and which error texts come back
 * when they cannot. The small number readers are tested first, then whole probes, with the real
 * ffprobe on a generated clip and with shell scripts that pose as ffprobe. A script made by
 * fake_ffprobe is put in force by passing its path to context, which builds the tool search for a
 * single call. Failures show as an empty optional from probe_media and as a text from
 * probe_video_for_strip.
 */
#include "media/probe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "media/media_test_support.h"

namespace quillet::media {
namespace {

using namespace test;
using models::AssetType;

// Looks tools up in the real places, except that the variable may name a fake
// ffprobe and PATH may be replaced.
ToolSearchContext context(std::optional<fs::path> ffprobe, std::optional<std::string> path = std::nullopt) {
  ToolSearchContext c = process_tool_search_context(read_program_environment());
  auto real = c.get_env;
  // The lambda outlives this call inside the returned context, so it copies what it uses,
  // including the earlier lookup it falls back on. With no ffprobe given, the variable reads as
  // unset even if the tester's own environment sets it.
  c.get_env = [=](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLET_FFPROBE_PATH") return ffprobe ? std::optional(ffprobe->native()) : std::nullopt;
    if (name == "PATH" && path) return path;
    return real(name);
  };
  // Clearing both folders keeps a tool bundled with the program out of the search, so the result
  // depends on the variable and PATH given here.
  c.resource_dir.reset();
  c.program_dir.reset();
  return c;
}

// A fake ffprobe that prints the given JSON (or fails with the given error text).
fs::path fake_ffprobe(const TempDir& dir, const std::string& json, int status = 0, const std::string& err = "") {
  // The JSON goes through a file, so its quotes need no escaping in the script. The error text
  // stands between single quotes in the shell and must not contain one. Each call overwrites the
  // same two files, so only the latest fake of a folder is valid.
  write_file(dir / "out.json", json);
  return write_script(dir / "bin" / "ffprobe", "cat '" + (dir / "out.json").native() + "'\nprintf '%s' '" + err +
                                                   "' >&2\nexit " + std::to_string(status));
}

TEST(ProbeReaders, FrameRates) {
  // 30000/1001 is the NTSC rate and has no exact double, hence the tolerance. A missing result
  // turns into 0 and fails the comparison.
  EXPECT_NEAR(parse_frame_rate("30000/1001").value_or(0), 29.97002997, 1e-8);
  EXPECT_EQ(parse_frame_rate("25"), 25.0);
  EXPECT_EQ(parse_frame_rate(" 50/2 "), 25.0);
  // ffprobe prints 0/0 for a rate it does not know. A zero denominator must give no rate, not NaN
  // or infinity.
  EXPECT_EQ(parse_frame_rate("0/0"), std::nullopt);
  EXPECT_EQ(parse_frame_rate("25/0"), std::nullopt);
  EXPECT_EQ(parse_frame_rate(""), std::nullopt);
  EXPECT_EQ(parse_frame_rate("abc"), std::nullopt);
  EXPECT_EQ(parse_frame_rate("25/x"), std::nullopt);
  EXPECT_EQ(parse_frame_rate("1/2/3"), std::nullopt);
}

TEST(ProbeReaders, JsonNumbers) {
  auto v = json::parse_json_value(
      R"({"i":1920,"neg":-5,"big":4294967296,"max":2147483647,"f":12.5,"s":"12.345","bad":"x","b":true})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json_int_as_i32(v->find("i")), 1920);
  EXPECT_EQ(json_int_as_i32(v->find("neg")), -5);
  // 4294967296 is 2 to the power 32 and would turn into 0 if it were cut to 32 bits.
  EXPECT_EQ(json_int_as_i32(v->find("big")), std::nullopt);
  EXPECT_EQ(json_int_as_i32(v->find("max")), 2147483647);
  // A fraction is refused, not cut to 12.
  EXPECT_EQ(json_int_as_i32(v->find("f")), std::nullopt);
  EXPECT_EQ(json_int_as_i32(v->find("s")), std::nullopt);
  EXPECT_EQ(json_int_as_i32(v->find("absent")), std::nullopt);
  EXPECT_EQ(json_number_as_f64(v->find("i")), 1920.0);
  EXPECT_EQ(json_number_as_f64(v->find("f")), 12.5);
  // ffprobe writes durations as strings, so this reader takes numeric text, while the integer
  // reader above refuses it.
  EXPECT_EQ(json_number_as_f64(v->find("s")), 12.345);
  EXPECT_EQ(json_number_as_f64(v->find("bad")), std::nullopt);
  EXPECT_EQ(json_number_as_f64(v->find("b")), std::nullopt);
}

TEST(ProbeMedia, RealH264Clip) {
  TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  // The clip is drawn by ffmpeg's own test source, so the expected values below follow from these
  // arguments: 10 seconds at 25 frames a second, 320 by 240.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", clip.native()});
  const auto probe = probe_media(context(std::nullopt), clip, AssetType::Video, std::stop_token());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 320);
  EXPECT_EQ(probe->height, 240);
  EXPECT_EQ(probe->codec, "h264");
  EXPECT_EQ(probe->frame_rate, 25.0);
  EXPECT_EQ(probe->duration_ms, 10000);
  EXPECT_TRUE(probe_video_for_strip(context(std::nullopt), clip, std::stop_token()).ok());

  // The asset type decides what is probed: the same readable clip gives nothing when it is passed
  // as a vector or an unknown type.
  EXPECT_EQ(probe_media(context(std::nullopt), clip, AssetType::Vector, std::stop_token()), std::nullopt);
  EXPECT_EQ(probe_media(context(std::nullopt), clip, AssetType::Unknown, std::stop_token()), std::nullopt);
  // ffprobe nowhere to be found.
  const auto nowhere = context(std::nullopt, (dir / "empty").native());
  // The folder named by PATH is never created. The same missing tool gives an empty result here
  // and a fixed error code in the strip probe.
  EXPECT_EQ(probe_media(nowhere, clip, AssetType::Video, std::stop_token()), std::nullopt);
  EXPECT_EQ(probe_video_for_strip(nowhere, clip, std::stop_token()).error(), "quillet:ffprobeMissing");
}

TEST(ProbeMedia, FieldRulesOfTheJson) {
  TempDir dir;
  struct Case {
    std::string json;
    // Empty means no probe at all, which differs from a probe whose fields are all empty.
    std::optional<MediaProbe> want;
  };
  auto probe = [](std::optional<std::int32_t> w, std::optional<std::int32_t> h, std::string codec,
                  std::optional<double> rate, std::optional<std::int64_t> ms) {
    return MediaProbe{ms, rate, std::move(codec), w, h};
  };
  // An average rate of 0/0 falls back to r_frame_rate. The stream's duration goes before the
  // format's, so "nan" gives 0 and not 3000. Milliseconds are rounded, 0.0625 s being 62.5 and so
  // 63, and 1e300 is held at INT64_MAX. A field of the wrong type or range is dropped alone. Only
  // the first stream counts: {} still gives a probe, without the second one's width.
  for (const Case& c : std::vector<Case>{
           {R"({"streams":[{"width":10,"height":20,"codec_name":"vp9","avg_frame_rate":"0/0","r_frame_rate":"30/1"}],
               "format":{"duration":"12.345"}})",
            probe(10, 20, "vp9", 30.0, 12345)},
           {R"({"streams":[{"width":4294967296,"height":"20","codec_name":7,"duration":0.0625}]})",
            probe(std::nullopt, std::nullopt, "", std::nullopt, 63)},
           {R"({"streams":[{"duration":"nan"}],"format":{"duration":"3"}})",
            probe(std::nullopt, std::nullopt, "", std::nullopt, 0)},
           {R"({"streams":[{"avg_frame_rate":"24000/1001"}],"format":{"duration":1e300}})",
            probe(std::nullopt, std::nullopt, "", 24000.0 / 1001, INT64_MAX)},
           {R"({"streams":[{}, {"width":5}]})", probe(std::nullopt, std::nullopt, "", std::nullopt, std::nullopt)},
           {R"({"streams":[]})", std::nullopt},
           {R"({"streams":{}})", std::nullopt},
           {R"({"format":{}})", std::nullopt},
           {R"(not json)", std::nullopt},
       }) {
    const fs::path fake = fake_ffprobe(dir, c.json);
    EXPECT_EQ(probe_media(context(fake), dir / "v.mp4", AssetType::Video, std::stop_token()), c.want) << c.json;
  }
  // The JSON is usable, but the exit status of 1 must outweigh it.
  const fs::path failing = fake_ffprobe(dir, R"({"streams":[{"width":1}]})", 1);
  EXPECT_EQ(probe_media(context(failing), dir / "v.mp4", AssetType::Video, std::stop_token()), std::nullopt);
}

TEST(ProbeMedia, ImagesFromTheirHeader) {
  TempDir dir;
  ASSERT_TRUE(save_png_image(filled(31, 7, {1, 2, 3}), dir / "Pic.PNG").ok());
  // The codec of an image comes from its file extension in lower case, so "Pic.PNG" gives "png".
  // The size comes from the content, as the copy without an extension shows below.
  EXPECT_EQ(probe_media(context(std::nullopt), dir / "Pic.PNG", AssetType::Image, std::stop_token()),
            (MediaProbe{std::nullopt, std::nullopt, "png", 31, 7}));
  fs::copy_file(dir / "Pic.PNG", dir / "noext");
  EXPECT_EQ(probe_media(context(std::nullopt), dir / "noext", AssetType::Image, std::stop_token()),
            (MediaProbe{std::nullopt, std::nullopt, "", 31, 7}));
  write_file(dir / "text.jpg", "text");
  // An image extension is not enough: without a readable header there is no probe.
  EXPECT_EQ(probe_media(context(std::nullopt), dir / "text.jpg", AssetType::Image, std::stop_token()), std::nullopt);
}

TEST(ProbeVideoForStrip, FailureTexts) {
  TempDir dir;
  write_file(dir / "notes.mp4", "just some text\n");
  auto real = probe_video_for_strip(context(std::nullopt), dir / "notes.mp4", std::stop_token());
  ASSERT_FALSE(real.ok());
  // The real tool's wording can differ between versions, so only the prefix, some text after it
  // and the absence of line breaks are checked.
  const std::string prefix = (dir / "notes.mp4").native() + ": ffprobe: ";
  EXPECT_TRUE(real.error().starts_with(prefix)) << real.error();
  EXPECT_GT(real.error().size(), prefix.size());
  EXPECT_EQ(real.error().find('\n'), std::string::npos);

  const std::string shown = (dir / "v.mp4").native();
  struct Case {
    std::string json;
    int status;
    std::string err;
    std::string want;  // empty: success
  };
  // The tool's error lines are trimmed and joined by single spaces, and a silent failure gets a
  // fixed text. The strip needs at least one stream and a format that is an object; empty objects
  // are enough for both.
  for (const Case& c : std::vector<Case>{
           {"", 1, "  line one\n  line two ", shown + ": ffprobe: line one line two"},
           {"", 1, "", shown + ": ffprobe rejected the file"},
           {"{oops", 0, "", shown + ": invalid ffprobe JSON: "},
           {R"({"streams":[],"format":{}})", 0, "", shown + ": ffprobe could not read a video stream and container format"},
           {R"({"streams":[{}],"format":[]})", 0, "", shown + ": ffprobe could not read a video stream and container format"},
           {R"({"streams":[{}],"format":{}})", 0, "", ""},
       }) {
    const fs::path fake = fake_ffprobe(dir, c.json, c.status, c.err);
    auto r = probe_video_for_strip(context(fake), dir / "v.mp4", std::stop_token());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      // A wanted text ending in ": " is a prefix that the parser's own message follows. Any other
      // must match in full.
      if (!c.want.ends_with(": ")) {
        EXPECT_EQ(r.error(), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace quillet::media
