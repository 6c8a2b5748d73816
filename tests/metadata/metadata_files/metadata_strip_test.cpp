/*
 * Checks the removal of foreign tags at two levels. StripFiles calls strip_embedded_metadata on
 * plain files with a chosen tool set and records its progress events; StripCommand runs
 * strip_other_metadata inside a file mutation over a catalog, where drafts, sidecars, video
 * probing and the return of old bytes come in. In both, the text to keep is written back after the
 * strip, and a problem with one file becomes an error entry while the others go on. Results are
 * confirmed by reading the files again and by the sequence of progress steps.
 */
#include "metadata/metadata_files/metadata_strip.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "file_changes/file_mutation.h"
#include "media/exiftool/embedded_read.h"
#include "lib/json/codec.h"
#include "lib/never_stopped.h"
#include "media/probe.h"
#include "metadata/metadata_files/all_tags.h"
#include "platform/test_support.h"
#include "services/event_recorder.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using models::AssetMetadata;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kClipId = "55555555-5555-4555-8555-555555555555";
constexpr const char* kPhotoId = "66666666-6666-4666-8666-666666666666";
constexpr const char* kSplitId = "77777777-7777-4777-8777-777777777777";

using Event = test::EventRecorder::Event;

// "<phase> <completed>/<total>" of each event.
std::vector<std::string> steps(const test::EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const Event& e : recorder.events()) {
    // A payload with phase "stripping", completed 0 and total 2 becomes "stripping 0/2". One that
    // does not parse puts its error text in the list instead, so the comparison fails with the
    // reason in view.
    auto p = json::from_text<media::exiftool::MetadataProgress>(e.payload);
    out.push_back(p.ok() ? p->phase + " " + std::to_string(p->completed) + "/" + std::to_string(p->total)
                         : p.error());
  }
  return out;
}

bool has_prefix(const std::vector<std::string>& list, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start, so this is a plain prefix
  // test.
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// Needs no catalog: assets and records are handed over directly. Members are built in the order
// declared, and that order matters: tmp must exist before tmpdir takes its path, and sink_ before
// events listens to it.
class StripFiles : public ::testing::Test {
 protected:
  // Where the strip sends its events: kept in `events`.
  media::exiftool::EventEmitter recorder() {
    // The emitter holds a pointer to the fixture, so it may be used only while the test object
    // lives.
    return [this](std::string_view name, std::string_view payload) { sink_.emit(name, payload); };
  }
  TempDir dir, tmp;
  // Temporary files go to a directory of this test's own, so a leftover found there can come only
  // from the strip.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  EventSink sink_;
  test::EventRecorder events{sink_};
};

TEST_F(StripFiles, NothingToPutBackRunsNothing) {
  // The asset has no record, so there is nothing to write back and it is left out. Success with a
  // tool set lacking ExifTool shows that the tool is not even looked up.
  auto outcome = strip_embedded_metadata(test::tools_without_exiftool(), recorder(), {test::asset("a", dir / "a.jpg")},
                                         {}, never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, media::exiftool::MetadataWriteOutcome{});
  EXPECT_EQ(steps(events), std::vector<std::string>{"done 0/0"});
  for (const Event& e : events.events()) EXPECT_EQ(e.name, "metadata-strip-progress");

  // Records but no asset still need ExifTool.
  EXPECT_EQ(strip_embedded_metadata(test::tools_without_exiftool(), recorder(), {}, {AssetMetadata{"a", "", "", {}}},
                                    never_stopped())
                .error(),
            "quillet:exiftoolMissing");
}

TEST_F(StripFiles, StripsAndRestoresEachFileAndReportsEveryProblem) {
  const fs::path good = test::make_jpeg(dir / "good.jpg");
  test::exiftool_set(good, {"-EXIF:Make=Canon", "-XMP:Rating=3", "-XMP:Title=Old"});
  // Listed as an asset but given no record below, so its Make tag has to survive.
  const fs::path untouched = test::make_jpeg(dir / "untouched.jpg");
  test::exiftool_set(untouched, {"-EXIF:Make=Canon"});
  const fs::path broken = dir / "broken.jpg";
  // Random bytes under a .jpg name: the file exists and passes the check for missing files, but
  // ExifTool fails on it.
  test::write_bytes(broken, test::random_bytes(64));
  // A file list line per path: this name would split into "split" and ".jpg".
  const fs::path split = test::make_jpeg(dir / "split\n.jpg");
  test::exiftool_set(split, {"-EXIF:Make=Canon"});

  const std::vector<models::Asset> assets = {test::asset("missing", dir / "missing.jpg"), test::asset("good", good),
                                             test::asset("untouched", untouched), test::asset("broken", broken),
                                             test::asset("split", split)};
  const std::vector<AssetMetadata> records = {
      AssetMetadata{"good", "first", "", {}}, AssetMetadata{"split", "S", "", {}},
      AssetMetadata{"broken", "B", "", {}}, AssetMetadata{"missing", "M", "", {}},
      AssetMetadata{"good", " Sea ", "Waves", {"sea", " Sea", "sky"}}};  // the last record of "good" counts
  auto outcome = strip_embedded_metadata(test::real_tools(), recorder(), assets, records, never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  EXPECT_EQ(outcome->written_ids, std::vector<std::string>{"good"});
  const std::vector<std::string>& errors = outcome->errors;
  ASSERT_GE(errors.size(), 4u) << ::testing::PrintToString(errors);
  // The missing file is reported before the split name, although the records name them the other
  // way round. Both are found before ExifTool runs, so they precede its messages.
  EXPECT_EQ(errors[0], "quillet:fileMissing|" + (dir / "missing.jpg").string());
  EXPECT_EQ(errors[1], "quillet:exiftoolArgsNewline|" + split.string());
  EXPECT_TRUE(has_prefix(errors, "quillet:toolFailed|" + broken.string() + ": ")) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors.back().rfind("ExifTool strip batch: ", 0), 0u) << errors.back();

  auto counts = find_extra_metadata_tags(test::real_tools(), {test::asset("good", good)}, std::stop_token());
  ASSERT_TRUE(counts.ok()) << counts.error();
  // Zero extra tags while title, description and keywords are present: the fields that the program
  // writes itself do not count as extra.
  EXPECT_EQ(counts->at("good"), 0u);
  auto read = media::exiftool::read_embedded_metadata(test::real_tools(), {test::asset("good", good)}, never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->at(0).metadata.title, "Sea");
  EXPECT_EQ(read->at(0).metadata.description, "Waves");
  // Values are trimmed, and keywords are compared without regard to case with the first spelling
  // kept: "sea", " Sea", "sky" becomes "sea", "sky".
  EXPECT_EQ(read->at(0).metadata.keywords, (std::vector<std::string>{"sea", "sky"}));
  EXPECT_EQ(test::exiftool_print(untouched, "-EXIF:Make"), "Canon");
  EXPECT_EQ(test::exiftool_print(split, "-EXIF:Make"), "Canon");

  const std::vector<std::string> seen = steps(events);
  ASSERT_FALSE(seen.empty());
  // The total is 2, for good and broken. The missing and split files dropped out earlier and
  // untouched has no record. The closing "done 2/2" therefore counts files handled, not files
  // written, as broken is among them.
  EXPECT_EQ(seen.front(), "stripping 0/2");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "stripping 2/2"), seen.end()) << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "restoring 0/2"), seen.end());
  EXPECT_EQ(seen.back(), "done 2/2");
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
}

TEST_F(StripFiles, EveryFileMissingStartsNoExifTool) {
  const fs::path failing = test::write_script(dir / "exiftool", "touch " + (dir / "ran").string() + "; exit 1");
  auto outcome =
      strip_embedded_metadata(test::tools_with_exiftool(failing), recorder(),
                              {test::asset("a", dir / "a.jpg"), test::asset("b", dir / "b.jpg")},
                              {AssetMetadata{"a", "", "", {}}, AssetMetadata{"b", "", "", {}}}, never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->errors.size(), 2u);
  EXPECT_TRUE(outcome->written_ids.empty());
  EXPECT_EQ(steps(events), std::vector<std::string>{"done 0/0"});
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The command body over a real catalog, ExifTool, ffprobe and ffmpeg.
class StripCommand : public file_changes::compound_recovery::testing::CompoundFixture {
 protected:
  void SetUp() override {
    // The base class goes first, because the recorder attaches to the event sink of the services
    // it provides.
    CompoundFixture::SetUp();
    events.listen(services().events());
  }
  // The command's body: the strip inside a file mutation of its own.
  Result<models::DraftCommitResult> strip(const std::vector<std::string>& ids) {
    // Kept in a local so that the mutation lasts until the strip has returned.
    const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services()));
    return strip_other_metadata(mutation, services(), ids);
  }
  std::uint64_t extra(const fs::path& file) {
    auto counts = find_extra_metadata_tags(test::real_tools(), {test::asset("x", file)}, std::stop_token());
    EXPECT_TRUE(counts.ok()) << counts.error();
    // 999 stands for a failed or absent count, so that it cannot pass for the 0 or the small
    // numbers the tests expect. A function that returns a value cannot use ASSERT, hence the
    // fallback.
    return counts.ok() && counts->count("x") ? counts->at("x") : 999;
  }
  test::EventRecorder events;
};

TEST_F(StripCommand, StripsForeignTagsAndWritesBackTheCatalogsView) {
  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-XMP:Title=Sea", "-EXIF:Make=Canon", "-XMP:Rating=3"});
  const fs::path clip = test::make_mp4(media_ / "clip.mp4");
  test::exiftool_set(clip, {"-QuickTime:Title=Camera title"});
  catalogue(kPhotoId, photo);
  catalogue(kClipId, clip, models::AssetType::Video);
  commit(AssetMetadata{kPhotoId, "Sea", "", {"sea", "sky"}});
  commit(AssetMetadata{kClipId, "Committed clip", "", {"old"}});
  // The clip has both a committed record and a draft, and the draft wins. Its padded title and
  // doubled keyword also show that the cleaned form is what gets stored.
  ok(db::store_metadata_draft(pool(), AssetMetadata{kClipId, " Clip draft ", "Moving", {"wave", "Wave"}}));
  // Make and Rating count for the photo while its XMP title does not. The clip's QuickTime title
  // does count as extra.
  EXPECT_EQ(extra(photo), 2u);
  EXPECT_EQ(extra(clip), 1u);

  auto result = strip({kPhotoId, kClipId});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (models::DraftCommitResult{2, {kPhotoId, kClipId}, {}}));

  EXPECT_EQ(extra(photo), 0u);
  EXPECT_EQ(extra(clip), 0u);
  auto read = media::exiftool::read_embedded_metadata(
      services().tools(), {test::asset("p", photo), test::asset("c", clip)}, never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->at(0).metadata.title, "Sea");
  EXPECT_EQ(read->at(0).metadata.keywords, (std::vector<std::string>{"sea", "sky"}));
  EXPECT_EQ(read->at(1).metadata.title, "Clip draft");
  EXPECT_EQ(read->at(1).metadata.keywords, std::vector<std::string>{"wave"});
  // Rewriting the container must leave a video that ffprobe still accepts.
  EXPECT_TRUE(media::probe_video_for_strip(services().tools(), clip, std::stop_token()).ok());

  // The draft has become the committed record in cleaned form, and the draft row is gone.
  EXPECT_EQ(committed(kClipId), (AssetMetadata{kClipId, "Clip draft", "Moving", {"wave"}}));
  EXPECT_TRUE(ok(db::load_metadata_drafts_many(pool(), {kClipId})).empty());
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);

  const std::vector<std::string> seen = steps(events);
  for (const Event& e : events.events()) EXPECT_EQ(e.name, "metadata-strip-progress");
  // The size check protects the range of four taken next. Preparing reports 0, 1 and 2 of 2 before
  // the first stripping step, so preparation is finished for both assets before either is
  // stripped.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"preparing 0/2", "preparing 1/2", "preparing 2/2", "stripping 0/2"}))
      << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "restoring 0/2"), seen.end());
  EXPECT_EQ(seen.back(), "done 2/2");
}

TEST_F(StripCommand, StrippedAssetsStayNotedForTheNextStartUntilTheirSidecarsArePublished) {
  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-EXIF:Make=Canon"});
  catalogue(kPhotoId, photo);
  commit(AssetMetadata{kPhotoId, "Sea", "", {"sea"}});
  const fs::path journal = services().profile().sidecar_republish_journal_path();
  std::vector<sidecars::quillet_sidecar::RepublishJournalEntry> at_commit;
  // Runs after the catalog commit and before the sidecars are out, and keeps what the journal
  // holds on disk at that point. Reading it only after the call would show it empty.
  services().shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [&] {
    at_commit = sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal);
  };
  auto result = strip({kPhotoId});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->committed_ids, std::vector<std::string>{kPhotoId});
  ASSERT_EQ(at_commit.size(), 1u);
  EXPECT_EQ(at_commit[0].asset_ids, std::vector<std::string>{kPhotoId});
  EXPECT_TRUE(fs::exists(media_ / "photo.quillet"));
  EXPECT_TRUE(sidecars::quillet_sidecar::testing::republish_journal_on_disk(journal).empty());
}

TEST_F(StripCommand, NothingSelectedSendsDone) {
  auto result = strip({});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, models::DraftCommitResult{});
  EXPECT_EQ(steps(events), std::vector<std::string>{"done 0/0"});

  // Drops the events of the first call, so that the second is judged on its own.
  events.clear();
  auto unknown = strip({"nope"});
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  // An unknown id is an error entry within a successful answer; it does not fail the call.
  EXPECT_EQ(*unknown, (models::DraftCommitResult{0, {}, {"nope: logical asset is missing from the catalog."}}));
  EXPECT_EQ(steps(events), std::vector<std::string>{"done 0/0"});
}

TEST_F(StripCommand, AVideoNeedsFfprobeBeforeAnythingIsTouched) {
  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-EXIF:Make=Canon"});
  const fs::path clip = test::make_mp4(media_ / "clip.mp4");
  catalogue(kPhotoId, photo);
  catalogue(kClipId, clip, models::AssetType::Video);
  const std::string clip_bytes = test::read_file(clip);

  // ExifTool named by its variable; the search path holds no ffprobe.
  const auto exiftool = locate_tool(kExiftoolFileName, "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  ASSERT_TRUE(exiftool);
  fs::create_directories(dir_ / "empty-bin");
  const std::string exiftool_text = exiftool->string(), path_text = (dir_ / "empty-bin").string();
  // The strings are captured by value, so the function does not depend on locals of this test.
  // Names other than these two are unset, which also hides a variable that might point to ffprobe.
  services().tools().get_env = [=](const std::string& name) -> std::optional<std::string> {
    if (name == kExiftoolPathVar) return exiftool_text;
    if (name == "PATH") return path_text;
    return std::nullopt;
  };
  auto refused = strip({kPhotoId, kClipId});
  ASSERT_FALSE(refused.ok());
  // The refusal covers the whole call: the photo could be stripped without ffprobe, yet it keeps
  // its Make tag because the check comes before the first write.
  EXPECT_EQ(refused.error(), std::string(kFfprobeRequiredText));
  EXPECT_EQ(test::read_file(clip), clip_bytes);
  EXPECT_EQ(test::exiftool_print(photo, "-EXIF:Make"), "Canon");
  EXPECT_TRUE(transaction_folders().empty());

  // Under the same tools a selection without a video goes through. The photo has neither a
  // committed record nor a draft and is stripped all the same.
  auto images = strip({kPhotoId});
  ASSERT_TRUE(images.ok()) << images.error();
  EXPECT_EQ(images->committed_ids, std::vector<std::string>{kPhotoId});
  EXPECT_EQ(test::exiftool_print(photo, "-EXIF:Make"), "");
}

TEST_F(StripCommand, AVideoFailingItsProbeGetsItsBytesBack) {
  const fs::path photo = test::make_jpeg(media_ / "photo.jpg");
  test::exiftool_set(photo, {"-EXIF:Make=Canon"});
  const fs::path clip = test::make_mp4(media_ / "clip.mp4");
  test::exiftool_set(clip, {"-QuickTime:Title=Camera title", "-XMP:Title=Old clip"});
  catalogue(kPhotoId, photo);
  catalogue(kClipId, clip, models::AssetType::Video);
  commit(AssetMetadata{kClipId, "New clip", "", {}});
  const std::string clip_bytes = test::read_file(clip);
  // A name with a line break cannot go into ExifTool's file lists: only its own
  // asset fails, and before anything is read or written.
  const fs::path split = test::make_jpeg(media_ / "split\n.jpg");
  test::exiftool_set(split, {"-EXIF:Make=Canon"});
  catalogue(kSplitId, split);

  // Only the probe is faked. The strip itself runs with the real ExifTool, so the clip really is
  // rewritten before validation turns it down.
  const fs::path fake = test::write_script(dir_ / "ffprobe", "echo 'moov atom not found' >&2; exit 1");
  // Copies the old lookup before it is replaced. The new function passes other names on to it, and
  // calling services().tools().get_env from inside would call itself without end.
  auto base = services().tools().get_env;
  services().tools().get_env = [base, fake](const std::string& name) -> std::optional<std::string> {
    if (name == kFfprobePathVar) return fake.string();
    return base(name);
  };
  auto result = strip({kClipId, kSplitId, kPhotoId});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->committed_ids, std::vector<std::string>{kPhotoId});
  EXPECT_EQ(result->success_count, 1u);
  ASSERT_EQ(result->errors.size(), 2u) << ::testing::PrintToString(result->errors);
  // The split name is reported ahead of the clip, although the clip was selected first: names are
  // checked before the write, the video only after it.
  EXPECT_EQ(result->errors[0], "split\n.jpg: quillet:exiftoolArgsNewline|" + split.string());
  EXPECT_EQ(result->errors[1].rfind("clip.mp4: post-strip video validation failed: " + clip.string() + ": ffprobe: ", 0),
            0u)
      << result->errors[1];

  // The whole file is compared, not just its tags, so the old title and the container must be back
  // byte for byte.
  EXPECT_EQ(test::read_file(clip), clip_bytes);
  EXPECT_EQ(test::exiftool_print(split, "-EXIF:Make"), "Canon");
  EXPECT_EQ(committed(kClipId).title, "New clip");
  // Putting the clip back does not undo the photo, which was handled in the same call.
  EXPECT_EQ(test::exiftool_print(photo, "-EXIF:Make"), "");
  EXPECT_TRUE(transaction_folders().empty());
  EXPECT_EQ(marker_count(), 0);
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
