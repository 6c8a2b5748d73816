/*
 * Tests how ffmpeg is called: the command lines, the text shown when it fails, and the limit that
 * lets two runs go at a time. A run first takes a slot from an FfmpegLimit, waits if both are
 * taken, and gives the slot back at the end, so the tests read running() to see that none is lost.
 * A stop token can end the wait or the run, and the error text tells which of the two was stopped.
 * Scripts that sleep and fail stand in for ffmpeg where timing matters; the last test uses the
 * real program.
 */
#include "media/ffmpeg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <sstream>
#include <thread>

#include "lib/errors.h"
#include "media/media_test_support.h"
#include "support/wait.h"

namespace quillet::media {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A slot taken by a waiter that nothing stops.
FfmpegSlot slot_of(FfmpegLimit& limit) { return std::move(*acquire_ffmpeg_slot(limit, std::stop_token())); }

const std::string kCancelled = "quillet:automationPreparationCancelled";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FfmpegFailureText, OneLineAtMost260Characters) {
  EXPECT_EQ(ffmpeg_failure_text("  first\n\t second  \n"), "first second");
  EXPECT_EQ(ffmpeg_failure_text(""), "quillet:ffmpegThumbnail");
  EXPECT_EQ(ffmpeg_failure_text(" \n\t\r "), "quillet:ffmpegThumbnail");
  // The ellipsis follows the 260 kept characters, so a cut text has 261, while a text of exactly
  // 260 stays unmarked.
  EXPECT_EQ(ffmpeg_failure_text(std::string(300, 'x')), std::string(260, 'x') + "\u2026");
  EXPECT_EQ(ffmpeg_failure_text(std::string(260, 'x')), std::string(260, 'x'));
  // Characters, not bytes: 300 two-byte letters keep 260 of them.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\u00e4";
  std::string kept;
  for (int i = 0; i < 260; ++i) kept += "\u00e4";
  EXPECT_EQ(ffmpeg_failure_text(umlauts), kept + "\u2026");
  EXPECT_EQ(ffmpeg_failure_text("bad \xFF byte"), "bad \uFFFD byte");
}

TEST(FfmpegArgs, ThumbnailCommandLine) {
  using models::AssetType;
  const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
  const std::vector<std::string> tail = {"-i", "/m/in put.mov", "-an", "-frames:v", "1", "-vf",
                                         "scale=256:256:force_original_aspect_ratio=decrease", "-q:v", "3",
                                         "/t/out.jpg"};
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The seek stands before -i, which makes it an input option: ffmpeg jumps in the source instead
  // of decoding and dropping the first second.
  EXPECT_EQ(build_ffmpeg_thumbnail_args("/m/in put.mov", "/t/out.jpg", AssetType::Video, 256, true),
            joined(joined(head, {"-ss", "00:00:01.000"}), tail));
  EXPECT_EQ(build_ffmpeg_thumbnail_args("/m/in put.mov", "/t/out.jpg", AssetType::Video, 256, false),
            joined(head, tail));
  // For an image the seek flag is ignored, as a still has no second to jump to.
  EXPECT_EQ(build_ffmpeg_thumbnail_args("/m/in put.mov", "/t/out.jpg", AssetType::Image, 256, true),
            joined(head, tail));
}

TEST(FfmpegArgs, VideoFrameTimeAndIndex) {
  auto seek_of = [](double t) {
    auto args = video_frame_args("/v.mp4", "/o.png", t, false, 0);
    // Six common arguments come first, so -ss is at index 6 and its value at 7.
    return args.at(7);
  };
  // Negative and not-a-number times become 0, and others are rounded to milliseconds: 12.3456
  // gives 12.346.
  EXPECT_EQ(seek_of(-2.5), "0.000");
  EXPECT_EQ(seek_of(12.3456), "12.346");
  EXPECT_EQ(seek_of(std::nan("")), "0.000");
  EXPECT_EQ(seek_of(3.0), "3.000");
  EXPECT_EQ(video_frame_args("/v.mp4", "/o.png", 1.5, false, 9),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-ss", "1.500",
                                      "-i", "/v.mp4", "-an", "-frames:v", "1", "/o.png"}));
  // The backslash reaches ffmpeg and keeps the comma inside eq(); a bare comma would separate two
  // filters. Here the time 1.5 goes unused, as the index 9 did above.
  EXPECT_EQ(video_frame_args("/v.mp4", "/o.png", 1.5, true, 0),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-i", "/v.mp4",
                                      "-an", "-vf", "select=eq(n\\,0)", "-frames:v", "1", "/o.png"}));
  // The name is made of frame, a uuid and .png, so the first stem() drops .png and the second
  // drops the uuid.
  const fs::path tmp = temporary_frame_path("/out/frame.jpg");
  EXPECT_EQ(tmp.parent_path(), "/out");
  EXPECT_EQ(tmp.extension(), ".png");
  EXPECT_EQ(tmp.stem().stem(), "frame");
  EXPECT_EQ(tmp.stem().extension().native().size(), 37u);  // "." + 36-character uuid
}

TEST(FfmpegLimit, CancelledTokenNeverTakesASlot) {
  FfmpegLimit limit;
  std::stop_source stop;
  stop.request_stop();
  // Both slots are free, so the error shows that the token is looked at before a free slot is
  // handed out.
  auto slot = acquire_ffmpeg_slot(limit, stop.get_token());
  EXPECT_EQ(slot.error(), kCancelled);
  EXPECT_EQ(limit.running(), 0u);
  std::stop_source live;
  auto a = acquire_ffmpeg_slot(limit, live.get_token());
  auto b = acquire_ffmpeg_slot(limit, live.get_token());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(limit.running(), 2u);
  // Releasing the same slot twice must not count b's slot as free: running() goes from 2 to 1 and
  // stays there.
  a->release();
  a->release();  // once only
  EXPECT_EQ(limit.running(), 1u);
}

TEST(FfmpegLimit, CancelWhileWaitingIsNoticedPromptly) {
  FfmpegLimit limit;
  FfmpegSlot one = slot_of(limit);
  FfmpegSlot two = slot_of(limit);
  std::stop_source stop;
  // The time is taken inside the waiting thread, so a delay before get() returns here does not
  // count against the bound.
  auto waiter = std::async(std::launch::async, [&] {
    auto r = acquire_ffmpeg_slot(limit, stop.get_token());
    return std::make_pair(r.ok() ? std::string() : r.error(), Clock::now());
  });
  EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout);  // the third waits
  EXPECT_TRUE(quillet::test::wait_until([&] { return limit.waiting() == 1; })) << "the third never queued";
  const auto asked = Clock::now();
  stop.request_stop();
  auto [error, when] = waiter.get();
  EXPECT_EQ(error, kCancelled);
  // The stop request itself wakes the wait; the bound leaves room for a loaded machine.
  EXPECT_LT(when - asked, 250ms);
  EXPECT_EQ(limit.running(), 2u);
}

TEST(FfmpegLimit, ReleaseWakesEveryWaiter) {
  // Two waiters that nothing stops and one whose flag gets set: when both slots
  // come free, both waiters that nothing stops get one.
  FfmpegLimit limit;
  FfmpegSlot one = slot_of(limit);
  FfmpegSlot two = slot_of(limit);
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return acquire_ffmpeg_slot(limit, stop.get_token()).ok(); });
  // The slots returned by b1 and b2 stay in their futures, which are not emptied, so both still
  // count as running at the end.
  auto b1 = std::async(std::launch::async, [&] { return slot_of(limit); });
  auto b2 = std::async(std::launch::async, [&] { return slot_of(limit); });
  // All three in the wait first: one that came late would find the stop or a free slot
  // and prove nothing about the wake-up.
  EXPECT_TRUE(quillet::test::wait_until([&] { return limit.waiting() == 3; }))
      << limit.waiting() << " of the three waiters queued";
  // The stop comes before the releases, so the cancelled waiter may still be leaving the queue
  // while slots come free; it must not use up a wake-up meant for the others.
  stop.request_stop();
  one.release();
  two.release();
  EXPECT_FALSE(cancelled.get());
  ASSERT_EQ(b1.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(b2.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(limit.running(), 2u);
}

// A fake ffmpeg that notes how many fakes are alive when it starts, sleeps, and fails.
fs::path counting_ffmpeg(const TempDir& dir, const std::string& sleep = "1") {
  fs::create_directories(dir / "alive");
  // Each fake puts a file named after its process id into alive and counts the files there, itself
  // included, so counts.log gets one line per start. The file is removed after the sleep.
  return write_script(dir / "bin" / "ffmpeg",
                      "alive='" + (dir / "alive").native() + "'\n"
                      "touch \"$alive/$$\"\n"
                      "ls \"$alive\" | wc -l >> '" + (dir / "counts.log").native() + "'\n"
                      "sleep " + sleep + "\n"
                      "rm -f \"$alive/$$\"\n"
                      "echo 'fake ffmpeg failed' >&2\nexit 1");
}

// Waits until a fake made by counting_ffmpeg has started.
bool fake_started(const TempDir& dir) {
  // The folder must exist, since is_empty throws on a missing path; counting_ffmpeg creates it
  // before returning.
  return quillet::test::wait_until([&] { return !fs::is_empty(dir / "alive"); });
}

TEST(FfmpegLimit, FourFrameExtractionsRunTwoAtATime) {
  TempDir dir;
  const fs::path fake = counting_ffmpeg(dir);
  FfmpegLimit limit;
  const auto start = Clock::now();
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return extract_video_frame_jpeg(limit, fake, dir / "v.mp4", dir / ("f" + std::to_string(i) + ".jpg"), 1.0,
                                      false, 0, std::stop_token());
    }));
  for (auto& r : runs) EXPECT_EQ(r.get().error(), "fake ffmpeg failed");
  // Each fake sleeps 1 s, so four of them over two slots take at least 2 s; with no limit they
  // would end after about 1 s.
  EXPECT_GE(Clock::now() - start, 2s) << "two rounds of two";
  const auto counts = lines_of(read_file(dir / "counts.log"));
  ASSERT_EQ(counts.size(), 4u);
  for (const auto& c : counts) EXPECT_LE(std::stoi(c), 2);
  EXPECT_EQ(limit.running(), 0u);
}

TEST(FfmpegLimit, PreparationRunsAreCancellableWaitingAndRunning) {
  TempDir dir;
  // The 30 s sleep is far beyond the 2 s bound below, so a quick return means that the process was
  // ended early.
  const fs::path fake = counting_ffmpeg(dir, "30");
  FfmpegLimit limit;
  std::stop_source set;
  set.request_stop();
  EXPECT_EQ(run_ffmpeg_for_preparation(limit, fake, {}, set.get_token()).error(), kCancelled);
  EXPECT_FALSE(fs::exists(dir / "counts.log")) << "nothing was started";

  // Cancelled while running: the process is stopped and the caller's error returned.
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    // The first token guards the wait and here can never be stopped; the second guards the run, so
    // the error is the text given by the caller.
    return run_ffmpeg_in_slot(limit, std::stop_token{}, fake, {}, stop.get_token(), "stopped by test");
  });
  // Stopping before the fake has started would test something else, so its file in alive is
  // awaited first.
  EXPECT_TRUE(fake_started(dir));
  EXPECT_EQ(limit.running(), 1u);
  const auto asked = Clock::now();
  stop.request_stop();
  EXPECT_EQ(run.get().error(), "stopped by test");
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(limit.running(), 0u);
}

TEST(FfmpegLimit, OneTokenForTheWaitAndTheRunStopsEither) {
  TempDir dir;
  const fs::path fake = counting_ffmpeg(dir, "30");
  FfmpegLimit limit;
  // With one token for both phases the error alone tells them apart: kCancelled for the wait, "run
  // text" for the process.
  const auto run_with = [&](std::stop_token token) {
    return run_ffmpeg_in_slot(limit, token, fake, {}, token, "run text");
  };
  std::stop_source set;
  set.request_stop();
  EXPECT_EQ(run_with(set.get_token()).error(), kCancelled);
  {
    // Stopped while waiting for a slot: the wait ends and no slot is taken.
    FfmpegSlot one = slot_of(limit);
    FfmpegSlot two = slot_of(limit);
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return run_with(stop.get_token()); });
    EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(waiter.get().error(), kCancelled);
    EXPECT_EQ(limit.running(), 2u);
  }
  EXPECT_FALSE(fs::exists(dir / "counts.log")) << "nothing was started";

  // Stopped while ffmpeg runs: the process is stopped and the caller's text returned.
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return run_with(stop.get_token()); });
  EXPECT_TRUE(fake_started(dir));
  EXPECT_EQ(limit.running(), 1u);
  stop.request_stop();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(run.get().error(), "run text");
  EXPECT_EQ(limit.running(), 0u);
}

TEST(ExtractVideoFrame, RealFfmpegByTimeAndByIndex) {
  TempDir dir;
  const fs::path video = dir / "clip.mp4";
  // 2 s at 10 frames per second gives 20 frames, so index 3 exists and index 1000 lies past the
  // end.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-pix_fmt", "yuv420p",
               video.native()});
  FfmpegLimit limit;
  const fs::path ffmpeg = tool_path("ffmpeg");
  ASSERT_TRUE(extract_video_frame_jpeg(limit, ffmpeg, video, dir / "t.jpg", 0.5, false, 0, std::stop_token()).ok());
  ASSERT_TRUE(extract_video_frame_jpeg(limit, ffmpeg, video, dir / "n.jpg", -1, true, 3, std::stop_token()).ok());
  EXPECT_EQ(probe_image_dimensions(dir / "t.jpg"), (PixelSize{160, 120}));
  EXPECT_EQ(probe_image_dimensions(dir / "n.jpg"), (PixelSize{160, 120}));

  auto missing = extract_video_frame_jpeg(limit, ffmpeg, dir / "none.mp4", dir / "m.jpg", 0, false, 0, std::stop_token());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // Past the end: ffmpeg writes nothing and exits 0; the missing frame is an open error.
  auto past = extract_video_frame_jpeg(limit, ffmpeg, video, dir / "p.jpg", 0, true, 1000, std::stop_token());
  EXPECT_EQ(coded_error_code(past.error()), "imageOpen");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Directory order is unspecified, hence the sort. Neither of the two failed calls may leave its
  // target behind, and no run its temporary PNG.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"clip.mp4", "n.jpg", "t.jpg"})) << "no temporary frame stays";
  EXPECT_EQ(limit.running(), 0u);
}

}  // namespace
}  // namespace quillet::media
