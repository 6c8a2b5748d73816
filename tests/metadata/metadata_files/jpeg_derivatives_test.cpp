// JPEG derivatives beside catalogued files: real PNG and video fixtures, the real
// ffmpeg, a real catalog; what is left in the folder is checked after each run.

#include "metadata/metadata_files/jpeg_derivatives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "lib/json/codec.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "support/recording_file_io.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetType;

// An empty optional stands for a value the catalog does not know. The other fields keep their
// defaults.
Asset video(std::optional<std::int64_t> duration_ms, std::optional<double> frame_rate) {
  Asset a;
  a.asset_type = AssetType::Video;
  a.duration_ms = duration_ms;
  a.frame_rate = frame_rate;
  return a;
}

// At 10000 ms and 25 frames a second the clip has 250 frames, so the last index is 249 and the
// last frame starts at 10 - 1/25 = 9.96 s. Larger requests end there, while a clip of unknown
// length has no upper limit.
TEST(ChooseVideoFrame, ClampsToTheLastFrameWhereTheClipIsKnown) {
  struct Case {
    Asset asset;
    std::string unit;
    double value;
    VideoFramePosition expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Frame requests give an index, the others a time. Without a known length 2.5 rounds to frame 3
  // and 1e30 stops at the largest 64-bit value, since a plain conversion would overflow. Negative
  // values become 0, an unknown unit still gives a time, and a duration of zero or less leaves
  // just the start.
  const std::vector<Case> cases = {
      {video(10000, 25), "frames", 1000, {0, true, 249}},
      {video(10000, 25), "seconds", 12, {9.96, false, 0}},
      {video(10000, 25), "percent", 150, {9.96, false, 0}},
      {video(10000, 25), "percent", 50, {5, false, 0}},
      {video(2000, std::nullopt), "seconds", 5, {1.96, false, 0}},  // 0.04 s a frame
      {video(std::nullopt, std::nullopt), "seconds", 12, {12, false, 0}},
      {video(std::nullopt, 25), "anything", -3, {0, false, 0}},
      {video(std::nullopt, std::nullopt), "frames", 2.5, {0, true, 3}},
      {video(std::nullopt, std::nullopt), "frames", 1e30, {0, true, max}},
      {video(0, 25), "frames", 7, {0, true, 0}},
      {video(-5, 25), "seconds", 3, {0, false, 0}},
  };
  for (const Case& c : cases) {
    auto got = choose_video_frame(c.asset, c.unit, c.value);
    ASSERT_TRUE(got.ok()) << c.unit << " " << c.value;
    // Compared with a tolerance, as values such as 9.96 have no exact binary form.
    EXPECT_NEAR(got->time_seconds, c.expected.time_seconds, 1e-9) << c.unit << " " << c.value;
    EXPECT_EQ(got->by_frame, c.expected.by_frame) << c.unit << " " << c.value;
    EXPECT_EQ(got->frame_index, c.expected.frame_index) << c.unit << " " << c.value;
  }
  // A percentage has nothing to be a share of without a duration, so this is an error where
  // seconds and frames still work.
  EXPECT_EQ(choose_video_frame(video(std::nullopt, 25), "percent", 10).error(),
            "quillet:thumbnailCreate|video duration is unavailable");
}

// Only the last extension is replaced, so "a.b.eps" keeps "a.b". A leading dot does not begin an
// extension, which is why ".hidden" gains one. A path that ends in a slash or in ".." has no file
// name to build on and gives no path.
TEST(JpegDerivativePath, TheStemBesideTheMainFile) {
  EXPECT_EQ(jpeg_derivative_path("/m/clip.mp4"), fs::path("/m/clip.jpg"));
  EXPECT_EQ(jpeg_derivative_path("/m/a.b.eps"), fs::path("/m/a.b.jpg"));
  EXPECT_EQ(jpeg_derivative_path("/m/.hidden"), fs::path("/m/.hidden.jpg"));
  EXPECT_EQ(jpeg_derivative_path("/m/photo.PNG"), fs::path("/m/photo.jpg"));
  EXPECT_EQ(jpeg_derivative_path("/m/"), std::nullopt);
  EXPECT_EQ(jpeg_derivative_path("/m/.."), std::nullopt);
}

TEST(JpegCreationRequest, ObjectOrFiveValueArray) {
  // The two position keys may be left out, and the unknown key "x" is ignored.
  auto object = json::from_text<JpegCreationRequest>(R"({"assetIds":["a"],"mode":"png","overwrite":true,"x":1})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_FALSE(object->position_unit);
  EXPECT_FALSE(object->position_value);
  EXPECT_TRUE(object->overwrite);
  // The array form goes by position: ids, mode, unit, value, overwrite. The unit comes through as
  // sent, capital included, so decoding does not normalise it.
  auto array = json::from_text<JpegCreationRequest>(R"([["a","b"]," Video ","Percent",50,false])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->asset_ids.size(), 2u);
  EXPECT_EQ(array->position_unit, "Percent");
  EXPECT_EQ(array->position_value, 50.0);
  // In the array an absent position must be written as null, because the places are fixed.
  EXPECT_TRUE(json::from_text<JpegCreationRequest>(R"([["a"],"png",null,null,false])").ok());
  // Overwrite has no default: both the object without it and the array of four values are refused.
  EXPECT_FALSE(json::from_text<JpegCreationRequest>(R"({"assetIds":["a"],"mode":"png"})").ok());
  EXPECT_FALSE(json::from_text<JpegCreationRequest>(R"([["a"],"png",null,null])").ok());
}

constexpr const char* kPng = "a1";
constexpr const char* kTif = "a2";
constexpr const char* kClip = "a3";
constexpr const char* kBroken = "a4";

// Each test works in its own media folder on real files, and lists that folder afterwards to find
// anything a run left behind.
class JpegDerivatives : public db::testing::AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    fs::create_directories(media_);
    // Replaces the tools after the base set-up. Tests of a missing ffmpeg swap them again later in
    // their own body.
    services().tools() = test::real_tools();
  }
  // Sets neither duration nor frame rate, so a test that needs them builds its asset itself.
  Asset catalogue(const std::string& id, const fs::path& path, AssetType type) {
    Asset a = db::testing::asset_at(id, media_.string(), path.string(), type);
    save({a});
    return a;
  }
  fs::path make_png(const std::string& name, const std::string& colour = "red") {
    const fs::path p = media_ / name;
    // One 64x48 frame of a single colour from ffmpeg's own source, so no input file is needed.
    // Format and codec are given outright and so do not depend on the extension, as with
    // "photo.PNG".
    test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=" + colour + ":s=64x48",
                            "-frames:v", "1", "-f", "image2", "-c:v", "png", p.string()});
    return p;
  }
  // Without unit and value the request carries no position, which is enough for PNG sources.
  Result<JpegCreationResult> run(std::vector<std::string> ids, std::string mode, bool overwrite,
                                 std::optional<std::string> unit = std::nullopt,
                                 std::optional<double> value = std::nullopt) {
    return create_jpeg_derivatives(services(), JpegCreationRequest{std::move(ids), std::move(mode), std::move(unit),
                                                                   value, overwrite});
  }
  // Lists whatever is in the folder, so a forgotten temporary or backup file makes a comparison
  // fail.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(media_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string item(const JpegCreationResult& r, size_t i) { return json::to_json(r.items.at(i)); }

  // Built from dir_, which the base class has already initialised by then. The folder itself is
  // made in SetUp.
  fs::path media_ = dir_ / "media";
};

// One PNG goes through the three outcomes in turn, and each step relies on the file the step
// before it left.
TEST_F(JpegDerivatives, PngCreatedThenSkippedThenOverwritten) {
  const fs::path png = make_png("photo.PNG");
  catalogue(kPng, png, AssetType::Image);
  const fs::path jpg = media_ / "photo.jpg";

  // The mode is accepted with spaces around it and in capitals.
  auto created = run({kPng}, " PNG ", false);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(json::to_json(*created),
            R"({"items":[{"assetId":"a1","fileName":"photo.PNG","outputPath":")" + jpg.string() +
                R"(","action":"created","error":null}],"createdCount":1,"overwrittenCount":0,"skippedCount":0,"failedCount":0})");
  // Kept for the overwrite below: rendering the same PNG again must give the same bytes.
  const std::string first = test::read_file(jpg);
  // Fatal, so that the start of an empty file is not looked at.
  ASSERT_GE(first.size(), 2u);
  // FF D8 is the marker every JPEG begins with, so the output is not just a renamed PNG.
  EXPECT_EQ(first.substr(0, 2), "\xFF\xD8");

  auto skipped = run({kPng}, "png", false);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->skipped_count, 1u);
  EXPECT_EQ(item(*skipped, 0), R"({"assetId":"a1","fileName":"photo.PNG","outputPath":")" + jpg.string() +
                                   R"(","action":"skipped","error":null})");

  // Other content in its place shows that the overwrite really wrote the file: left alone, it
  // would still read "old jpeg".
  test::write_bytes(jpg, "old jpeg");
  auto overwritten = run({kPng}, "png", true);
  ASSERT_TRUE(overwritten.ok()) << overwritten.error();
  EXPECT_EQ(overwritten->overwritten_count, 1u);
  EXPECT_EQ(test::read_file(jpg), first);
  EXPECT_EQ(files(), (std::set<std::string>{"photo.PNG", "photo.jpg"}));
}

// A wrong type, an unreadable PNG, a good PNG and an unknown id share one request. The first two
// fail by themselves and the good one is still made.
TEST_F(JpegDerivatives, FailuresStayPerItemAndLeaveTheOldJpeg) {
  test::write_bytes(media_ / "scan.tif", "tiff");
  catalogue(kTif, media_ / "scan.tif", AssetType::Image);
  const fs::path broken = media_ / "broken.png";
  test::write_bytes(broken, "not a png");
  catalogue(kBroken, broken, AssetType::Image);
  test::write_bytes(media_ / "broken.jpg", "old jpeg");
  const fs::path png = make_png("ok.png");
  catalogue(kPng, png, AssetType::Image);

  auto result = run({kTif, kBroken, kPng, "missing"}, "png", true);
  ASSERT_TRUE(result.ok()) << result.error();
  // Four ids give three items: the one without a catalog row is left out and not counted as
  // failed.
  ASSERT_EQ(result->items.size(), 3u);
  // With the wrong type no output path is worked out, so the item reports the source file's own
  // path.
  EXPECT_EQ(item(*result, 0), R"({"assetId":"a2","fileName":"scan.tif","outputPath":")" +
                                  (media_ / "scan.tif").string() +
                                  R"(","action":"failed","error":"Asset type mismatch: expected png"})");
  EXPECT_EQ(result->items[1].action, JpegCreationAction::Failed);
  EXPECT_EQ(result->items[1].output_path, (media_ / "broken.jpg").string());
  // The wording is left open here; the check is that a failed render says something.
  EXPECT_TRUE(result->items[1].error && !result->items[1].error->empty());
  // Overwrite was asked for, but ok.jpg did not exist before, so the action is Created.
  EXPECT_EQ(result->items[2].action, JpegCreationAction::Created);
  EXPECT_EQ(result->failed_count, 2u);
  EXPECT_EQ(result->created_count, 1u);
  // The failed render left no temporary file and the old JPEG as it was.
  EXPECT_EQ(test::read_file(media_ / "broken.jpg"), "old jpeg");
  EXPECT_EQ(files(), (std::set<std::string>{"scan.tif", "broken.png", "broken.jpg", "ok.png", "ok.jpg"}));
}

TEST_F(JpegDerivatives, VideoFramesAndTheirFailures) {
  const fs::path clip = test::make_mp4(media_ / "clip.mp4");
  Asset a = db::testing::asset_at(kClip, media_.string(), clip.string(), AssetType::Video);
  // 1000 ms at 5 frames a second puts 50 percent at 0.5 s, well before the last frame at 0.8 s, so
  // nothing is clamped.
  a.duration_ms = 1000;
  a.frame_rate = 5;
  save({a});
  const fs::path still = test::make_mp4(media_ / "still.mp4");
  catalogue("a5", still, AssetType::Video);  // no duration known

  auto result = run({kClip, "a5"}, "video", false, "Percent", 50);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->items.size(), 2u);
  EXPECT_EQ(result->items[0].action, JpegCreationAction::Created) << item(*result, 0);
  EXPECT_EQ(item(*result, 1), R"({"assetId":"a5","fileName":"still.mp4","outputPath":")" +
                                  (media_ / "still.jpg").string() +
                                  R"(","action":"failed","error":"quillet:thumbnailCreate|video duration is unavailable"})");
  EXPECT_EQ(test::read_file(media_ / "clip.jpg").substr(0, 2), "\xFF\xD8");

  // A skip is decided before the frame is: no duration does not matter then.
  test::write_bytes(media_ / "still.jpg", "old");
  auto skipped = run({"a5"}, "video", false, "percent", 50);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->items.at(0).action, JpegCreationAction::Skipped);

  services().tools() = test::tools_without_exiftool();  // nothing to find, ffmpeg neither
  // With overwrite set, the existing clip.jpg does not lead to a skip and the run gets as far as
  // needing ffmpeg. The listing below shows that the old JPEG outlives the failure.
  auto no_ffmpeg = run({kClip}, "video", true, "frames", 2);
  ASSERT_TRUE(no_ffmpeg.ok());
  EXPECT_EQ(no_ffmpeg->items.at(0).error, "quillet:ffmpegMissing");
  EXPECT_EQ(files(), (std::set<std::string>{"clip.mp4", "clip.jpg", "still.mp4", "still.jpg"}));
}

TEST_F(JpegDerivatives, ModeAndRecoveryRefusals) {
  // The mode is checked only once an asset has been found, so an empty list or an unknown id gives
  // an empty result even for a mode that does not exist.
  EXPECT_EQ(json::to_json(*run({}, "bogus", false)),
            R"({"items":[],"createdCount":0,"overwrittenCount":0,"skippedCount":0,"failedCount":0})");
  EXPECT_TRUE(run({"missing"}, "bogus", false).ok());
  const fs::path png = make_png("p.png");
  catalogue(kPng, png, AssetType::Image);
  // The message quotes the mode after trimming and lower-casing, not as it was sent.
  EXPECT_EQ(run({kPng}, " Bogus ", false).error(), "Unsupported JPEG creation mode: bogus");

  // Neither path of the plan exists, so the move can be neither finished nor undone and the
  // journal stays pending.
  file_changes::relocation_recovery::RelocationPlan plan{"lost", {{(media_ / "gone.jpg").string(), (media_ / "never.jpg").string()}}};
  ASSERT_TRUE(file_changes::relocation_recovery::write_relocation_journal(services().file_io(), services().profile().relocation_recovery_dir(), "z", "gone.jpg",
                                                   plan, services().clock().now())
                  .ok());
  // A pending recovery fails the whole call, unlike a bad source, which fails its own item.
  auto refused = run({kPng}, "png", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Filesystem mutation is blocked by relocation recovery: "))
      << refused.error();
  EXPECT_FALSE(fs::exists(media_ / "p.jpg"));
}

TEST_F(JpegDerivatives, ALinkAtTheOutputIsSomethingThereAndIsNeverFollowed) {
  const fs::path png = make_png("p.png");
  catalogue(kPng, png, AssetType::Image);
  const fs::path target = dir_ / "elsewhere.jpg";
  // A check that follows links would call this path free, as the target does not exist. The link
  // itself has to count as something there.
  fs::create_symlink(target, media_ / "p.jpg");  // dangling
  auto skipped = run({kPng}, "png", false);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->items.at(0).action, JpegCreationAction::Skipped);
  // Writing through the link would create elsewhere.jpg outside the folder. Instead the link is
  // replaced by a regular file and its target stays absent.
  auto replaced = run({kPng}, "png", true);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->items.at(0).action, JpegCreationAction::Overwritten);
  EXPECT_FALSE(fs::is_symlink(media_ / "p.jpg"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(files(), (std::set<std::string>{"p.png", "p.jpg"}));
}

// The derivative's renames go through the context's seam: a new JPEG moves in
// without replacing anything, an overwrite first moves the old one aside, both
// without replacing what may have appeared meanwhile.
class JpegDerivativesThroughTheSeam : public db::testing::RecordingSeam<JpegDerivatives> {
 protected:
};

// Both cases ask for overwrite, so the action depends on whether a JPEG was there. Creating takes
// one rename, overwriting two: the old file onto a backup name, then the new one into place.
TEST_F(JpegDerivativesThroughTheSeam, CreatedAndOverwrittenRenameWithoutReplacing) {
  const fs::path png = make_png("photo.png");
  catalogue(kPng, png, AssetType::Image);
  const fs::path jpg = media_ / "photo.jpg";
  struct Case {
    bool earlier_jpeg;
    JpegCreationAction action;
    // The names the renames move onto, in order ("*" a backup's name).
    std::vector<std::string> targets;
  } cases[] = {
      {false, JpegCreationAction::Created, {"photo.jpg"}},
      {true, JpegCreationAction::Overwritten, {"*", "photo.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier_jpeg ? "overwritten" : "created");
    // Clears away the JPEG of the previous round. In the first round there is none, which remove
    // accepts.
    fs::remove(jpg);
    if (c.earlier_jpeg) test::write_bytes(jpg, "old jpeg");
    // Forgets the steps recorded so far, so the list below holds this round's alone.
    io_->clear();
    auto result = run({kPng}, "png", true);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->items.at(0).action, c.action);
    const std::vector<::quillet::test::FileStep> renames = io_->steps_in(media_);
    EXPECT_EQ(renames.size(), c.targets.size());
    // Stops at the shorter list, because a wrong count above is reported without ending the test
    // and the indexing must stay in range.
    for (std::size_t i = 0; i < std::min(renames.size(), c.targets.size()); ++i) {
      EXPECT_EQ(renames[i].op, "rename_no_replace");
      EXPECT_EQ(renames[i].grade, Durability::replace);
      if (c.targets[i] == "*")
        EXPECT_TRUE(renames[i].path.filename().string().ends_with(".backup.jpg")) << renames[i].path;
      else
        EXPECT_EQ(renames[i].path, media_ / c.targets[i]);
    }
    // The backup has to be gone again by the end, so both cases leave the same two names.
    EXPECT_EQ(files(), (std::set<std::string>{"photo.png", "photo.jpg"}));
  }
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
