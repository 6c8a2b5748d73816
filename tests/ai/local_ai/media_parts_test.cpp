/*
 * Runs the media step of local AI requests, with the real ffmpeg or with shell scripts in its
 * place, and checks what comes back: one data URL for a JPEG, or a text part and a contact sheet
 * of six frames for an MP4. The fixture provides the folders, points the tool lookup at a script
 * and reads back the arguments that script logged. Frames run side by side, so runs are looked up
 * by seek time and not by position. The later tests call the sheet builder directly with their own
 * slot limit, to pin how retries, failures and cancellation end.
 */
#include "ai/local_ai/media_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "lib/base64.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "media/media_test_support.h"
#include "services/services.h"
#include "support/process_gone.h"
#include "support/wait.h"
#include "tools/tools.h"

namespace quillet::ai::local_ai {
namespace {

namespace fs = std::filesystem;
using media::test::ffmpeg_make;
using media::test::filled;
using media::test::near_px;
using media::test::px;
using media::test::read_file;
using media::test::write_file;
using media::test::write_script;
using namespace std::chrono_literals;

// The bare code is compared whole where no detail is expected; a detail follows it after a "|", as
// for a file that does not exist, and then only the prefix is compared.
const std::string kFailed = "quillet:localAiMediaFailed";
const std::string kCancelled = "quillet:automationPreparationCancelled";

// Returns just the lines that a newline ends: "a\nb" gives "a" alone, so a last line still being
// written is left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// The data URL of an image part.
std::string url_of(const json::Value& part) {
  // A missing key or a url that is not a string yields an empty string, so a malformed part shows
  // up as a failed comparison and not as a null dereference.
  const json::Value* image = part.find("image_url");
  const json::Value* url = image ? image->find("url") : nullptr;
  return url && url->is_string() ? url->as_string() : std::string();
}

// The picture inside an image part.
Result<media::Raster> picture_of(const json::Value& part) {
  const std::string url = url_of(part);
  // 23 is the length of "data:image/jpeg;base64,". The min keeps substr from throwing when the URL
  // is shorter than that, and text that is not base64 reaches the decoder as empty bytes.
  auto bytes = base64_decode(std::string_view(url).substr(std::min<size_t>(url.size(), 23)));
  return media::decode_image_bytes(bytes.value_or(""));
}

class LocalAiMediaParts : public db::testing::RepositoryFixture {
 protected:
  fs::path inputs() { return services().profile().automation_inputs_dir(); }
  fs::path media_dir() {
    fs::create_directories(dir_ / "media");
    return dir_ / "media";
  }
  // ffmpeg from the variable (`fake` when given), everything else as the process finds it.
  void use_ffmpeg(std::optional<fs::path> fake) {
    // The lambda owns its copy of `fake`, since it is called long after this method returns.
    // Without a fake the variable reads as unset, even if the environment of the test run defines
    // it.
    services().tools().get_env = [fake](const std::string& name) -> std::optional<std::string> {
      if (name == "QUILLET_FFMPEG_PATH") return fake ? std::optional<std::string>(fake->string()) : std::nullopt;
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  // A stand-in that logs its arguments one per line (a blank line after each run),
  // fails the seeks named in `failing`, hangs at the seeks named in `hanging` (after
  // writing its pid to "<dir>/hung-<seek>") and otherwise runs the real ffmpeg. Runs go side by
  // side: each run's lines are appended in one write.
  fs::path recording_ffmpeg(const std::string& failing, const std::string& hanging = "") {
    const fs::path log = dir_ / "ffmpeg.log";
    // The loop ends each argument with a newline and printf adds one more, which makes the blank
    // line that logged_runs() splits on. Collecting everything in `r` first is what allows the
    // single write.
    std::string body = "r=''\nfor a in \"$@\"; do r=\"$r$a\n\"; done\nprintf '%s\\n' \"$r\" >> '" +
                       log.string() + "'\n";
    // The seventh argument is the value after -ss, in the six-decimal form the caller prints, so
    // the lists must spell seeks the same way, as in "3.800000 2.800000". The log line is already
    // written here, so failed runs are logged too.
    if (!failing.empty()) body += "for s in " + failing + "; do [ \"$7\" = \"$s\" ] && exit 1; done\n";
    // exec keeps the shell's process id, so the number in the hung file is that of the sleeping
    // process itself and can be used to check that it was killed.
    if (!hanging.empty())
      body += "for s in " + hanging + "; do [ \"$7\" = \"$s\" ] && echo $$ > '" + dir_.path().string() +
              "/hung-'\"$s\" && exec sleep 30; done\n";
    body += "exec '" + media::test::tool_path("ffmpeg").string() + "' \"$@\"";
    return write_script(dir_ / "fake" / "ffmpeg", body);
  }
  std::vector<std::vector<std::string>> logged_runs() {
    // Starts with one open run, and each blank line closes it and opens the next. The last blank
    // line therefore leaves an empty run at the end, which is dropped; an empty log gives no runs.
    std::vector<std::vector<std::string>> runs(1);
    for (const std::string& line : lines_of(read_file(dir_ / "ffmpeg.log"))) {
      if (line.empty())
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }
  Result<json::Array> parts(const fs::path& file, std::stop_token token = {}) {
    return local_ai_media_parts(services(), file, token);
  }
};

TEST_F(LocalAiMediaParts, JpegFilesBecomeOneDataUrlPartWithinTheSizeLimit) {
  // Both spellings of the extension count, in either case. The bytes are no decodable JPEG and
  // still pass, so the file is encoded as it stands.
  for (const char* name : {"PHOTO.JPG", "photo.jpeg"}) {
    const fs::path file = media_dir() / name;
    write_file(file, "\xff\xd8 jpeg bytes");
    auto got = parts(file);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(json::write_compact((*got)[0]),
              R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" +
                  base64_encode("\xff\xd8 jpeg bytes") + "\"}}");
  }

  const fs::path big = media_dir() / "big.jpg";
  write_file(big, std::string(kLocalAiMaxImageBytes, 'x'));
  auto at_limit = local_ai_image_part(big);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // Base64 turns each full group of three bytes into four characters, and the + 4 is the padded
  // group for the one or two bytes left over. The sum holds only while the limit is not a multiple
  // of three.
  EXPECT_EQ(url_of(*at_limit).size(),
            std::string("data:image/jpeg;base64,").size() + kLocalAiMaxImageBytes / 3 * 4 + 4);
  // The limit is inclusive: one byte more fails, and so does an empty file.
  write_file(big, std::string(kLocalAiMaxImageBytes + 1, 'x'));
  EXPECT_EQ(parts(big).error(), kFailed);
  write_file(big, "");
  EXPECT_EQ(parts(big).error(), kFailed);
  EXPECT_TRUE(local_ai_image_part(media_dir() / "gone.jpg").error().starts_with(kFailed + "|No such file"));
}

TEST_F(LocalAiMediaParts, OtherNamesAndMissingToolsFailBeforeAnyFolder) {
  // The last three are edge cases of the extension: ".jpg" is a bare file name with no extension
  // to std::filesystem, "clip." has just the dot, and the last one is not valid UTF-8.
  for (const char* name : {"image.png", "clip.mov", "README", ".jpg", "clip.", "x.j\xffg"}) {
    const fs::path file = media_dir() / name;
    write_file(file, "bytes");
    EXPECT_EQ(parts(file).error(), kFailed) << name;
  }

  const fs::path clip = media_dir() / "clip.MP4";
  write_file(clip, "not a video");
  // An unreadable video: no probe information.
  EXPECT_EQ(parts(clip).error(), kFailed);
  // The probe comes before the working folder is made, so a video that cannot be read leaves not
  // even the parent folder behind.
  EXPECT_FALSE(fs::exists(inputs()));

  // All three places a tool could be found in are emptied, which gives the separate code for a
  // missing ffmpeg, although the clip itself is unreadable as well.
  services().tools().get_env = [](const std::string&) { return std::nullopt; };
  services().tools().resource_dir.reset();
  services().tools().program_dir.reset();
  EXPECT_EQ(parts(clip).error(), "automation.ffmpeg_missing");
  EXPECT_FALSE(fs::exists(inputs()));

  std::stop_source stopped;
  stopped.request_stop();
  // This test never writes photo.jpg, so getting the cancellation code shows that the token is
  // looked at before the file.
  EXPECT_EQ(parts(media_dir() / "photo.jpg", stopped.get_token()).error(), kCancelled);
}

TEST(LocalAiContactSheet, FrameTimesRunFromZeroToShortlyBeforeTheEnd) {
  // In these cases the last frame sits at 95 % of the duration and the others at equal fifths of
  // that: 10 s gives 9.5 s and steps of 1.9 s. A zero duration puts all six at zero.
  const std::vector<std::pair<std::int64_t, std::array<double, 6>>> cases = {
      {10000, {0, 1.9, 3.8, 5.7, 7.6, 9.5}},
      {4000, {0, 0.76, 1.52, 2.28, 3.04, 3.8}},
      {0, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [ms, want] : cases) {
    const auto got = contact_sheet_frame_times(ms);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << ms << " ms, frame " << i;
  }
}

TEST(LocalAiContactSheet, FramesOfMixedSizesAreCentredOnBlackBetweenGrayGutters) {
  // The cell is the widest by the tallest frame, here 30 by 40, in three columns and two rows with
  // 16 pixels between them. Frame k lands in column k % 3 and row k / 3.
  std::vector<media::Raster> frames;
  for (int k = 0; k < 6; ++k)
    frames.push_back(k == 4 ? filled(20, 40, {255, 0, 0}) : filled(30, 10, {0, 0, 255}));
  const media::Raster sheet = compose_contact_sheet(frames);
  ASSERT_EQ(sheet.width, 3u * 30 + 32);
  ASSERT_EQ(sheet.height, 2u * 40 + 16);
  EXPECT_EQ(px(sheet, 35, 5), (std::vector<int>{128, 128, 128}));       // gutter between columns
  EXPECT_EQ(px(sheet, 5, 45), (std::vector<int>{128, 128, 128}));       // gutter between rows
  EXPECT_EQ(px(sheet, 0, 14), (std::vector<int>{0, 0, 0}));             // above a centred wide frame
  EXPECT_EQ(px(sheet, 0, 15), (std::vector<int>{0, 0, 255}));           // its first row, (40-10)/2 down
  EXPECT_EQ(px(sheet, 0, 25), (std::vector<int>{0, 0, 0}));
  // Frame 4 is in column 1, row 1, so its cell begins at x = 30 + 16 = 46 and y = 40 + 16 = 56. It
  // is 20 wide, which leaves 5 black columns on each side and fills x 51 to 70.
  EXPECT_EQ(px(sheet, 46 + 4, 56), (std::vector<int>{0, 0, 0}));        // left of the tall frame 4
  EXPECT_EQ(px(sheet, 46 + 5, 56), (std::vector<int>{255, 0, 0}));      // at (30-20)/2 across
  EXPECT_EQ(px(sheet, 46 + 24, 95), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(sheet, 46 + 25, 95), (std::vector<int>{0, 0, 0}));
}

TEST_F(LocalAiMediaParts, TenSecondClipIsSampledWithRetriesIntoOneSheet) {
  const fs::path clip = media_dir() / "clip.MP4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});
  // The third frame's seek at 3.8 s fails, so it is tried again one second earlier, at 2.8 s. That
  // makes seven runs for six frames.
  use_ffmpeg(recording_ffmpeg("3.800000"));

  auto got = parts(clip);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(json::write_compact((*got)[0]),
            json::write_compact(json::Object{{"type", "text"}, {"text", std::string(kLocalAiContactSheetText)}}));
  EXPECT_EQ(utf8_scalar_count(kLocalAiContactSheetText), 552u);

  // The frames are taken side by side: the runs come in any order, but a frame's
  // second try follows its first.
  const auto runs = logged_runs();
  std::vector<std::string> seeks;
  for (const auto& run : runs) {
    // Six leading options, the seek, nine options around the input path and the output file make
    // 17. The indexes used below rely on this layout.
    ASSERT_EQ(run.size(), 17u);
    seeks.push_back(run[6]);
  }
  const auto at = [&](const char* seek) { return std::find(seeks.begin(), seeks.end(), seek) - seeks.begin(); };
  EXPECT_LT(at("3.800000"), at("2.800000"));
  // Must be picked before the sort: until then position i in `seeks` belongs to position i in
  // `runs`, and sorting breaks that link.
  const auto& first = runs[at("0.000000")];
  std::sort(seeks.begin(), seeks.end());
  EXPECT_EQ(seeks, (std::vector<std::string>{"0.000000", "1.900000", "2.800000", "3.800000", "5.700000",
                                             "7.600000", "9.500000"}));
  const std::vector<std::string> head = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss"};
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 6), head);
  EXPECT_EQ(std::vector<std::string>(first.begin() + 7, first.end() - 1),
            (std::vector<std::string>{"-i", clip.string(), "-an", "-frames:v", "1", "-vf",
                                      std::string(kContactSheetScaleFilter), "-q:v", "2"}));
  const fs::path frame = fs::path(first.back());
  EXPECT_EQ(frame.filename(), "frame-0.jpg");
  // The frame lies in a folder made for this call, directly under inputs(). Just that folder is
  // removed afterwards; inputs() stays, and is_empty would throw if it did not exist.
  EXPECT_EQ(frame.parent_path().parent_path(), inputs());
  EXPECT_TRUE(frame.parent_path().filename().string().starts_with("local-ai-"));
  EXPECT_TRUE(fs::is_empty(inputs()));  // the working folder is gone

  ASSERT_TRUE(url_of((*got)[1]).starts_with("data:image/jpeg;base64,"));
  auto sheet = picture_of((*got)[1]);
  ASSERT_TRUE(sheet.ok()) << sheet.error();
  // The 1280x720 frames are scaled to 768x432, so the width is 3 * 768 + 32 and the height 2 * 432
  // + 16.
  EXPECT_EQ(sheet->width, 2336u);
  EXPECT_EQ(sheet->height, 880u);
  // Both points are in the middle of a 16 pixel gutter. JPEG is lossy, hence the tolerance of 3.
  EXPECT_TRUE(near_px(px(*sheet, 768 + 8, 200), {128, 128, 128}, 3));
  EXPECT_TRUE(near_px(px(*sheet, 400, 432 + 8), {128, 128, 128}, 3));
}

TEST_F(LocalAiMediaParts, PortraitClipWithAnOddDurationAndAByteNamedPath) {
  // The name is not UTF-8: ffmpeg must get the path's own bytes to find it.
  const fs::path clip = media_dir() / "tall-\xff.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=720x1280:rate=10:duration=7.3", "-pix_fmt", "yuv420p",
               clip.native()});
  use_ffmpeg(recording_ffmpeg(""));

  auto got = parts(clip);
  ASSERT_TRUE(got.ok()) << got.error();
  const auto runs = logged_runs();
  ASSERT_EQ(runs.size(), 6u);
  // The last frame of 7.3 s is at 7.3 * 0.95 = 6.935 s. It is searched for because the runs are
  // logged in no fixed order.
  const auto last = std::find_if(runs.begin(), runs.end(), [](const auto& run) { return run[6] == "6.935000"; });
  ASSERT_NE(last, runs.end());
  EXPECT_EQ((*last)[8], clip.native());
  auto sheet = picture_of((*got)[1]);
  ASSERT_TRUE(sheet.ok()) << sheet.error();
  // A 720x1280 frame becomes 432x768, the same box as for landscape turned on its side.
  EXPECT_EQ(sheet->width, 3u * 432 + 32);
  EXPECT_EQ(sheet->height, 2u * 768 + 16);
}

TEST_F(LocalAiMediaParts, FailedFramesAndCancellationLeaveNoFolder) {
  const fs::path clip = media_dir() / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});

  // Both tries of frame 1 fail: the sheet fails with the plain code.
  use_ffmpeg(recording_ffmpeg("1.900000 0.900000"));
  EXPECT_EQ(parts(clip).error(), kFailed);
  EXPECT_TRUE(fs::is_empty(inputs()));

  // A stand-in that hangs after saying it runs; the token fires once it does.
  const fs::path running = dir_ / "slow-running";
  use_ffmpeg(write_script(dir_ / "slow" / "ffmpeg", "echo $$ >> '" + running.string() + "'\nexec sleep 30"));
  std::stop_source stop;
  bool ran = false;
  // The token fires even if the wait gives up, so the call below is not left without a stop; `ran`
  // tells the two cases apart.
  std::jthread canceller([&] {
    ran = quillet::test::wait_until([&] { return !read_file(running).empty(); });
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(parts(clip, stop.get_token()).error(), kCancelled);
  // Well under the 30 s sleep, so passing means the script was cut short and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The join has to come before `ran` is read, because the other thread writes it.
  canceller.join();
  EXPECT_TRUE(ran) << "the hanging ffmpeg never ran";
  EXPECT_TRUE(fs::is_empty(inputs()));
}

TEST_F(LocalAiMediaParts, StopWhileAFrameRunsKillsItsFfmpegAndEndsTheCallAtOnce) {
  const fs::path clip = media_dir() / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});
  use_ffmpeg(recording_ffmpeg("", "0.000000"));
  const fs::path hung = dir_ / "hung-0.000000";
  std::stop_source stop;
  std::optional<Result<json::Array>> got;
  std::chrono::steady_clock::time_point asked;
  bool started = false;
  {
    // The block ends by joining this thread, so `got` is filled and the time taken after it
    // includes the whole return of the call.
    std::jthread call([&] { got.emplace(parts(clip, stop.get_token())); });
    // Waits for content and not just for the file: the shell creates it before echo writes the
    // process id that is read further down.
    started = quillet::test::wait_until([&] { return !read_file(hung).empty(); });
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  }
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(started) << "the first frame's ffmpeg never ran";
  EXPECT_EQ(got->error(), kCancelled);
  // It would have hung for half a minute.
  EXPECT_LT(returned - asked, 2s);
  EXPECT_TRUE(quillet::test::process_gone(std::stoi(read_file(hung))));
  EXPECT_TRUE(fs::is_empty(inputs()));
}

// What taking the frames one after another gives: each seek (1 s earlier for the
// frame whose first seek fails) through the real ffmpeg, laid out and encoded at
// quality 90.
std::string sheet_taken_in_turn(const fs::path& clip, std::int64_t duration_ms, int retried_frame,
                                const fs::path& work) {
  std::vector<media::Raster> frames;
  const auto times = contact_sheet_frame_times(duration_ms);
  media::DecodeOptions options;
  // The result is compared byte for byte with the sheet under test, so decoding, layout and
  // quality all have to match what the sheet builder does.
  options.apply_orientation = false;
  options.format = media::ImageFormat::Jpeg;
  for (int i = 0; i < kContactSheetFrames; ++i) {
    // Frame 2 of a 10 s clip is taken at 3.8 - 1 = 2.8 s. A retry within the first second is held
    // at zero, as a negative seek makes no sense here.
    const double at = i == retried_frame ? std::max(times[i] - 1.0, 0.0) : times[i];
    const fs::path frame = work / ("in-turn-" + std::to_string(i) + ".jpg");
    media::test::run_ok("ffmpeg", contact_sheet_frame_args(clip, at, frame));
    auto decoded = media::decode_image_file(frame, options);
    // Errors come back in the same string as the JPEG bytes, so they surface as a mismatch in the
    // caller's comparison.
    if (!decoded) return "frame " + std::to_string(i) + ": " + decoded.error();
    frames.push_back(media::to_rgb8(std::move(*decoded)));
  }
  const fs::path sheet = work / "in-turn.jpg";
  if (!media::save_jpeg_image(compose_contact_sheet(frames), sheet, 90)) return "cannot save the sheet";
  return read_file(sheet);
}

TEST_F(LocalAiMediaParts, FramesTakenSideBySideMakeTheSheetOfFramesTakenInTurn) {
  const fs::path clip = media_dir() / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});
  const fs::path fake = recording_ffmpeg("3.800000");
  const std::string in_turn = sheet_taken_in_turn(clip, 10000, 2, dir_.path());

  // One slot forces the frames to run one by one, two let them overlap, and six let all of them
  // run at once. The bytes must not depend on it, and every slot must be free again afterwards.
  for (std::uint64_t slots : {1, 2, 6}) {
    media::FfmpegLimit limit(slots);
    const fs::path folder = dir_ / ("sheet-" + std::to_string(slots));
    fs::create_directories(folder);
    auto made = local_ai_video_contact_sheet(limit, fake, clip, folder, 10000, {}, "frame failed");
    ASSERT_TRUE(made.ok()) << made.error();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole JPEG files.
    EXPECT_TRUE(read_file(*made) == in_turn) << slots << " slots";
    EXPECT_EQ(limit.running(), 0u);
  }
}

TEST_F(LocalAiMediaParts, FirstFailingFrameDecidesAndTheFramesAfterItStop) {
  const fs::path clip = media_dir() / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});
  media::FfmpegLimit limit(2);
  const fs::path folder = dir_ / "sheet";
  fs::create_directories(folder);
  const auto sheet_error = [&](const fs::path& ffmpeg) {
    return local_ai_video_contact_sheet(limit, ffmpeg, clip, folder, 10000, {}, "frame failed").error();
  };

  // Frame 1 fails both tries; frames 2 to 5 would hang, and are never waited for.
  const fs::path failing = recording_ffmpeg(
      "1.900000 0.900000", "3.800000 2.800000 5.700000 4.700000 7.600000 6.600000 9.500000 8.500000");
  const auto started = std::chrono::steady_clock::now();
  // Frames that are stopped because of frame 1 may end with errors of their own; the one reported
  // belongs to the earliest frame that failed. The hanging list also names the retry seeks, so no
  // later frame could finish by a second try.
  EXPECT_EQ(sheet_error(failing), "frame failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(limit.running(), 0u);

  // A program that cannot start: the runner's own error, unchanged.
  const fs::path unstartable = dir_ / "plain" / "ffmpeg";
  fs::create_directories(unstartable.parent_path());
  write_file(unstartable, "not a program");
  // Runs the same file directly to learn the message to expect, which avoids spelling out text
  // that depends on the system.
  const auto launched = run_tool(unstartable, {}, std::stop_token(), "cancelled");
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(sheet_error(unstartable), launched.error());
  EXPECT_EQ(limit.running(), 0u);
}

TEST_F(LocalAiMediaParts, CancellationMeetsTheEarliestFrameWithItsError) {
  const fs::path clip = media_dir() / "clip.mp4";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", clip.native()});
  const fs::path fake = recording_ffmpeg("", "0.000000 1.900000 3.800000 5.700000 7.600000 9.500000");
  const fs::path folder = dir_ / "sheet";
  fs::create_directories(folder);
  media::FfmpegLimit limit(2);
  // A stop source cannot be reset once it has fired, so each half of the test puts a new one here,
  // and does so before the thread that takes its token starts.
  std::optional<std::stop_source> cancel;
  std::optional<Result<fs::path>> made;
  const auto make_sheet = [&] {
    made.emplace(local_ai_video_contact_sheet(limit, fake, clip, folder, 10000, cancel->get_token(), "frame failed"));
  };

  // One slot is taken elsewhere: the first frame holds the other, and a cancellation
  // while it runs ends its run, with the run's text.
  media::FfmpegSlot elsewhere = std::move(*media::acquire_ffmpeg_slot(limit, std::stop_token()));
  cancel.emplace();
  {
    std::jthread sheet(make_sheet);
    ASSERT_TRUE(quillet::test::wait_until([&] { return fs::exists(dir_ / "hung-0.000000"); }));
    cancel->request_stop();
  }
  // The run had already begun, so its end counts as a failed frame and carries the caller's text,
  // not the cancellation code.
  EXPECT_EQ(made->error(), "frame failed");
  EXPECT_FALSE(fs::exists(dir_ / "hung-1.900000"));
  // The one slot still counted is `elsewhere`; the stopped frame gave its own back.
  EXPECT_EQ(limit.running(), 1u);

  // Every slot is taken elsewhere: the first frame is still waiting for one.
  media::FfmpegSlot also_elsewhere = std::move(*media::acquire_ffmpeg_slot(limit, std::stop_token()));
  cancel.emplace();
  made.reset();
  {
    std::jthread sheet(make_sheet);
    // May come before the thread has even asked for the token. That changes nothing, since a token
    // taken from a stopped source reports the stop at once.
    cancel->request_stop();
  }
  // No ffmpeg was started for this sheet, so the cancellation is met while waiting for a slot and
  // has its own code.
  EXPECT_EQ(made->error(), kCancelled);
  EXPECT_EQ(limit.running(), 2u);
  EXPECT_EQ(logged_runs().size(), 1u);  // only the first frame of the first sheet ever ran
}

}  // namespace
}  // namespace quillet::ai::local_ai
