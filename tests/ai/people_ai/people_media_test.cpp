/*
 * Tests that use a real profile folder and, where a sheet must be made, real ffmpeg runs, checking
 * how source files are fingerprinted and how contact sheets of videos are made, found again, held
 * and pruned. A source's revision is the key that ties it together: it is taken from the file on
 * disk, starts the sheet's file name, and is later compared to tell whether the source has
 * changed. The rest of that name is the duration in milliseconds, so a finished sheet can be
 * answered from the store's listing alone. The fixture swaps the lookup of ffmpeg through the
 * services' environment function, which lets a test hide the tool or count its runs.
 */
#include "ai/people_ai/people_media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/people_ai/people_answers.h"
#include "db/repository/repository_test_support.h"
#include "lib/never_stopped.h"
#include "lib/sha256.h"
#include "media/media_test_support.h"
#include "services/services.h"
#include "support/recording_file_io.h"

namespace quillet::ai::people_ai {
namespace {

namespace fs = std::filesystem;
using media::test::ffmpeg_make;
using media::test::read_file;
using media::test::write_file;
using media::test::write_script;

// Sets a file's modification time (links followed).
void set_mtime(const fs::path& path, int64_t seconds, long nanos = 0) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. ASSERT_EQ returns from this helper only, so a test goes on with its next line after a
  // failure here.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// SetUp makes the media folder but not the sheet store, so a test that puts files into the store
// itself must create it first.
class PeopleMedia : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    fs::create_directories(media_dir());
  }
  fs::path media_dir() { return dir_ / "media"; }
  // The folder's name is spelled out here instead of taken from the program's constant, so a
  // changed name makes the tests that place or expect files here fail.
  fs::path store() { return services().profile().automation_inputs_dir() / "people-ai-sheets"; }
  // ffmpeg from the variable; a fake named "missing" hides ffmpeg but not ffprobe.
  void use_ffmpeg(std::optional<fs::path> fake) {
    // Only the last part of the path counts: "/nonexistent/missing" is never looked up on disk, it
    // just asks for the hidden state.
    const bool hidden = fake && fake->filename() == "missing";
    const std::string ffprobe = media::test::tool_path("ffprobe").string();
    if (hidden) {
      services().tools().resource_dir.reset();
      services().tools().program_dir.reset();
    }
    // The function stays in the services after this call returns, so it captures by value. When
    // hidden, the ffmpeg variable is unset and PATH names no real folder, while ffprobe is given
    // by its full path, resolved above before anything was changed. Other variables come from the
    // real environment.
    services().tools().get_env = [fake, hidden, ffprobe](const std::string& name) -> std::optional<std::string> {
      if (name == "QUILLET_FFMPEG_PATH") return fake && !hidden ? std::optional<std::string>(fake->string()) : std::nullopt;
      if (hidden && name == "QUILLET_FFPROBE_PATH") return ffprobe;
      if (hidden && name == "PATH") return std::string("/nonexistent");
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  // A stand-in that logs one line per run and then runs the real ffmpeg.
  fs::path counting_ffmpeg() {
    // exec replaces the shell, so the caller gets ffmpeg's own exit status, and "$@" passes the
    // arguments on unsplit. The paths stand in single quotes and so must not contain one.
    const fs::path log = dir_ / "ffmpeg.log";
    return write_script(dir_ / "fake" / "ffmpeg", "echo run >> '" + log.string() + "'\nexec '" +
                                                      media::test::tool_path("ffmpeg").string() + "' \"$@\"");
  }
  // The script creates the log on its first run, so no log means no run.
  size_t ffmpeg_runs() {
    const fs::path log = dir_ / "ffmpeg.log";
    if (!fs::exists(log)) return 0;
    const std::string text = read_file(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The duration is in seconds and goes as text into the test source's filter; the default of 10
  // leads to a sheet name ending in "-10000.jpg".
  fs::path make_clip(const std::string& name, const std::string& duration = "10") {
    const fs::path clip = media_dir() / name;
    ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=" + duration, "-pix_fmt", "yuv420p",
                 clip.native()});
    return clip;
  }
  // With the error code, a store that does not exist lists as empty instead of throwing. The names
  // are sorted because directory order is unspecified.
  std::vector<std::string> store_entries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The expected hash is built by hand from the input bytes, so any change to the order, width or
// byte order of the fields fails here. Such a change would also stop the sheets already in a store
// from being found by name.
TEST_F(PeopleMedia, RevisionHashesPathSizeAndNanosecondTime) {
  const fs::path file = media_dir() / "a.jpg";
  write_file(file, "12345");
  set_mtime(file, 1700000000, 123456789);
  // The bytes of the path, 5 as u64 LE, 1700000000123456789 ns as u128 LE.
  std::string bytes = file.string();
  // Shifting gives little-endian bytes on any host: the size 5 becomes 05 and seven zero bytes,
  // and the time takes 16 bytes, so 24 bytes follow the path.
  const uint64_t size = 5;
  const unsigned __int128 nanos = static_cast<unsigned __int128>(1700000000123456789ull);
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(size >> (8 * i));
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(static_cast<uint8_t>(nanos >> (8 * i)));
  auto revision = people_ai_source_revision(file.string());
  ASSERT_TRUE(revision.ok()) << revision.error();
  EXPECT_EQ(*revision, sha256_hex(bytes));

  // Content is not looked at; the time, the size and the path are.
  write_file(file, "54321");
  // Writing the file moved its time, so the old time is put back; the size is still 5 and only the
  // content differs.
  set_mtime(file, 1700000000, 123456789);
  EXPECT_EQ(*people_ai_source_revision(file.string()), *revision);
  // One nanosecond more must give another revision, so the time may not be rounded on the way.
  set_mtime(file, 1700000000, 123456790);
  EXPECT_NE(*people_ai_source_revision(file.string()), *revision);
  const fs::path moved = media_dir() / "b.jpg";
  fs::rename(file, moved);
  // The time goes back to the first value, which leaves the path as the only difference from the
  // first revision.
  set_mtime(moved, 1700000000, 123456789);
  EXPECT_NE(*people_ai_source_revision(moved.string()), *revision);

  // The old path is gone since the rename, and a folder is answered in the same way as a missing
  // file.
  EXPECT_EQ(people_ai_source_revision(file.string()).error(), "peopleAi.assetMissing");
  EXPECT_EQ(people_ai_source_revision(media_dir().string()).error(), "peopleAi.assetMissing");
  // Ten seconds before 1970 has no value as an unsigned count of nanoseconds, so the call fails
  // instead of wrapping round.
  set_mtime(moved, -10);
  EXPECT_EQ(people_ai_source_revision(moved.string()).error(), "peopleAi.mediaFailed");
}

// The same source given twice passes, while an empty list is an invalid request. An asset id that
// is not in the database is stale, as is a file whose time moved, but a known asset whose file was
// removed answers assetMissing.
TEST_F(PeopleMedia, VerifyAnswersStaleForChangedOrRemovedSources) {
  const fs::path file = media_dir() / "a.jpg";
  write_file(file, "x");
  add_asset("a", {.path = file.string()});
  const std::string revision = *people_ai_source_revision(file.string());
  const PeopleAiSource same{"a", revision};
  EXPECT_TRUE(verify_people_ai_sources(services(), {same, same}).ok());
  EXPECT_EQ(verify_people_ai_sources(services(), {}).error(), "peopleAi.invalidRequest");
  EXPECT_EQ(verify_people_ai_sources(services(), {same, {"gone", revision}}).error(), "peopleAi.stale");

  set_mtime(file, 1600000000);
  EXPECT_EQ(verify_people_ai_sources(services(), {same}).error(), "peopleAi.stale");
  fs::remove(file);
  EXPECT_EQ(verify_people_ai_sources(services(), {same}).error(), "peopleAi.assetMissing");
}

TEST_F(PeopleMedia, OnlyANameOfTheRevisionAndAnIntegerDurationIsACachedSheet) {
  const fs::path video = media_dir() / "not-a-video.mp4";
  write_file(video, "no video here");
  const std::string revision(64, 'a');
  fs::create_directories(store());
  for (const char* name : {"-abc.jpg", "-100.png", "-.jpg", "-1.5.jpg", "x-100.jpg"})
    write_file(store() / (revision + name), "not taken");
  // Without ffmpeg and without a duration, nothing is made and no work folder stays.
  use_ffmpeg(fs::path("/nonexistent/missing"));
  // ffprobe still runs here but finds no video in the text file. The error is therefore about the
  // media and not about the missing ffmpeg, unlike in the next test, where the clip is real.
  EXPECT_EQ(make_people_ai_contact_sheet(services(), video, revision, false, never_stopped()).error(),
            "peopleAi.mediaFailed");
  // The five rejected names are all still there, and a work folder left behind would be a sixth
  // entry.
  EXPECT_EQ(store_entries().size(), 5u);

  // The duration may carry a plus sign: "-+12040.jpg" reads as 12040. ffmpeg is still hidden and
  // the file is no image, so this success can only come from the name.
  write_file(store() / (revision + "-+12040.jpg"), "sheet");
  auto found = make_people_ai_contact_sheet(services(), video, revision, false, never_stopped());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->path, store() / (revision + "-+12040.jpg"));
  EXPECT_EQ(found->duration_ms, 12040);
}

TEST_F(PeopleMedia, MissingFfmpegIsNamedOnlyWhenASheetMustBeMade) {
  const fs::path clip = make_clip("clip.mp4", "2");
  use_ffmpeg(fs::path("/nonexistent/missing"));
  const std::string revision = *people_ai_source_revision(clip.string());
  EXPECT_EQ(make_people_ai_contact_sheet(services(), clip, revision, false, never_stopped()).error(),
            "automation.ffmpeg_missing");
  // This holds whether the store was never created or was left empty.
  EXPECT_TRUE(store_entries().empty());
}

TEST_F(PeopleMedia, TwoPreparationsOfOneVideoMakeItsSheetOnce) {
  // The name is not UTF-8: ffmpeg gets the path's own bytes.
  const fs::path clip = make_clip("clip-\xff.mp4");
  use_ffmpeg(counting_ffmpeg());
  const std::string revision = *people_ai_source_revision(clip.string());
  // Each thread fills its own optional, so the two need no lock between them.
  std::optional<Result<PeopleContactSheet>> first, second;
  {
    // Declared before the threads because they call it by reference. The threads join at the
    // closing brace, so the results are read only after both are done.
    const auto make = [&] { return make_people_ai_contact_sheet(services(), clip, revision, false, never_stopped()); };
    std::jthread a([&] { first.emplace(make()); });
    std::jthread b([&] { second.emplace(make()); });
  }
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_TRUE(second->ok()) << second->error();
  EXPECT_EQ((*first)->path, (*second)->path);
  EXPECT_EQ((*first)->path, store() / (revision + "-10000.jpg"));
  EXPECT_EQ((*first)->duration_ms, 10000);
  // The six runs are all for one sheet; if the second caller had made the sheet again, its runs
  // would be in the log too.
  EXPECT_EQ(ffmpeg_runs(), 6u);
  EXPECT_EQ(store_entries(), std::vector<std::string>{revision + "-10000.jpg"});
}

TEST_F(PeopleMedia, HeldSheetIsDeletedByItsLastHolderOnly) {
  const std::string revision(64, 'b');
  fs::create_directories(store());
  const fs::path sheet = store() / (revision + "-5000.jpg");
  write_file(sheet, "sheet");
  const fs::path video = media_dir() / "v.mp4";
  // The true argument takes a hold on the sheet, and two calls make two holds. The video file does
  // not exist: the sheet is found by its name, so the source is not needed.
  ASSERT_TRUE(make_people_ai_contact_sheet(services(), video, revision, true, never_stopped()).ok());
  ASSERT_TRUE(make_people_ai_contact_sheet(services(), video, revision, true, never_stopped()).ok());
  // A day-old sheet still held is not pruned.
  set_mtime(sheet, 1000000000);
  // An empty list of assets asks for no sheet, so this call only prunes.
  ASSERT_TRUE(prepare_people_ai_media(services(), {}).ok());
  EXPECT_TRUE(fs::exists(sheet));
  release_people_ai_sheet(services(), revision, sheet);
  EXPECT_TRUE(fs::exists(sheet));
  release_people_ai_sheet(services(), revision, sheet);
  EXPECT_FALSE(fs::exists(sheet));
}

TEST_F(PeopleMedia, PrefetchPrunesDayOldEntriesAndCountsImagesAndVideos) {
  // The clock is fixed so that the age limit can be tested to the second.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  services().clock().set([now] { return now; });
  fs::create_directories(store() / "old.work-1");
  for (const auto& [name, age] : std::vector<std::pair<std::string, int64_t>>{
           {"day.jpg", 86400}, {"older.jpg", 86401}, {"future.jpg", -100}}) {
    // The limit itself is kept: an age of 86400 seconds stays and 86401 goes. A time 100 seconds
    // ahead of the clock is not taken for an old one.
    write_file(store() / name, "x");
    set_mtime(store() / name, 1800000000 - age);
  }
  set_mtime(store() / "old.work-1", 1800000000 - 90000);

  const fs::path image = media_dir() / "photo.jpg";
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", image.native()});
  const fs::path clip = make_clip("clip.mp4", "3");
  const fs::path vector = media_dir() / "art.eps";
  write_file(vector, "%!PS");
  add_asset("img", {.path = image.string(), .type = 1});
  add_asset("vid", {.path = clip.string(), .type = 2});
  add_asset("vec", {.path = vector.string(), .type = 3});

  // Only the image and the video are counted. The vector asset and the unknown id are passed over
  // without failing the call.
  auto ready = prepare_people_ai_media(services(), {"img", "vid", "vec", "unknown-id"});
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(*ready, 2u);
  const std::string revision = *people_ai_source_revision(clip.string());
  // The store lists in name order; the revision is a hash, so it may sort anywhere.
  std::vector<std::string> expected{revision + "-3000.jpg", "day.jpg", "future.jpg"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store_entries(), expected);

  // Nothing asked for: only the pruning.
  EXPECT_EQ(*prepare_people_ai_media(services(), {}), 0u);
}

class PeopleMediaThroughTheSeam : public db::testing::RecordingSeam<PeopleMedia> {
 protected:
};

// The finished sheet is renamed into the store through the context's seam, a cache
// file of the replace grade; a sheet found there again takes no step.
TEST_F(PeopleMediaThroughTheSeam, TheSheetIsRenamedIntoTheStoreThroughTheContextsSeam) {
  const fs::path clip = make_clip("clip.mp4", "2");
  const std::string revision = *people_ai_source_revision(clip.string());
  auto steps_in_store = [&] { return io_->steps_in(store()); };
  // The first call has to make the sheet, so its step in the store is recorded.
  auto made = make_people_ai_contact_sheet(services(), clip, revision, false, never_stopped());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->path, store() / (revision + "-2000.jpg"));
  EXPECT_TRUE(fs::is_regular_file(made->path));
  // The list is compared whole: writing the sheet straight to its final name, or any further
  // recorded step in the store, would fail here.
  EXPECT_EQ(steps_in_store(), (std::vector<quillet::test::FileStep>{{"rename", made->path, Durability::replace}}));

  // Dropping the first call's steps leaves only what the second call does.
  io_->clear();
  ASSERT_TRUE(make_people_ai_contact_sheet(services(), clip, revision, false, never_stopped()).ok());
  EXPECT_TRUE(steps_in_store().empty());
}

}  // namespace
}  // namespace quillet::ai::people_ai
