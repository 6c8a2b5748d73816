/*
 * Runs the batch metadata writer and the guarded restore against the real ExifTool on generated
 * files, and against shell scripts where a failure has to be forced. The checks cover the returned
 * ids and error strings, the tags printed back from the files and the progress events. In the
 * fixture's tests recorder() collects those events in a shared vector, and steps() shortens them
 * to texts that are easy to compare. TMPDIR points at a folder of the test's own, so files a run
 * leaves behind can be looked for after the call. The closing tests call normalisation, comparison
 * and the progress emitters directly, with no ExifTool.
 */
#include "media/exiftool/batch_write.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/never_stopped.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "media/exiftool/guarded_restore.h"
#include "lib/json/codec.h"
#include "platform/test_support.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;
// The suite's helpers, also where a unity batch brings quillet::media::test into scope.
namespace test = ::quillet::test;

using models::AssetMetadata;
using test::asset;
using test::ScopedEnv;
using test::TempDir;

// Owns its strings, and the defaulted equality lets a whole vector of events be compared in one
// EXPECT_EQ.
struct Event {
  std::string name, payload;
  bool operator==(const Event&) const = default;
};

// The returned emitter keeps a reference to the vector, so the vector has to outlive it. Both
// views are copied into strings because a view owns nothing and may dangle once the call returns.
EventEmitter recorder(std::vector<Event>& events) {
  return [&events](std::string_view name, std::string_view payload) {
    events.push_back({std::string(name), std::string(payload)});
  };
}

// "<phase> <completed>/<total>" of each save event.
std::vector<std::string> steps(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    // A payload that does not parse puts the parser's error in the list in place of a step, so the
    // comparison fails and shows the reason. A payload with phase "writing", completed 0 and total
    // 1 becomes "writing 0/1".
    auto p = json::from_text<MetadataProgress>(e.payload);
    out.push_back(p.ok() ? p->phase + " " + std::to_string(p->completed) + "/" + std::to_string(p->total)
                         : p.error());
  }
  return out;
}

class BatchWrite : public ::testing::Test {
 protected:
  TempDir dir, tmp;
  // Has to stay below tmp: members are built in the order of declaration, and this one reads
  // tmp.path().
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv tz{"TZ", "UTC"};
  std::vector<Event> events;
};

TEST_F(BatchWrite, WritesNormalisedMetadataAndVerifiesIt) {
  fs::path jpg = test::make_jpeg(dir / "fox.jpg");
  // The record is untidy on purpose of the check: " sky" and "Sky" have the same lower-case form,
  // so the first is kept, trimmed, and the empty keyword is dropped. That leaves "sky" and "sea",
  // and the title loses its outer spaces.
  auto outcome = write_embedded_metadata_batch(test::real_tools(), {asset("fox", jpg)},
                                               {AssetMetadata{"fox", " Red fox ", "", {" sky", "Sky", "", "sea"}}},
                                               metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written_ids, std::vector<std::string>{"fox"});
  EXPECT_TRUE(outcome->errors.empty()) << outcome->errors.front();
  // IPTC holds a list, which is printed joined with ", ". XPKeywords is a single string, so the ";
  // " seen there is part of the stored value.
  EXPECT_EQ(test::exiftool_print(jpg, "-IPTC:Keywords"), "sky, sea");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Red fox");
  EXPECT_EQ(test::exiftool_print(jpg, "-EXIF:XPKeywords"), "sky; sea");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Subject"), "");
  // One file gives an event before the write (0/1) and one after it (1/1), then one for the
  // verification and one for the end, both with the full count.
  EXPECT_EQ(steps(events), (std::vector<std::string>{"writing 0/1", "writing 1/1", "verifying 1/1", "done 1/1"}));
  for (const Event& e : events) EXPECT_EQ(e.name, "metadata-save-progress");
  // The path is spliced into the JSON text without escaping, which works as long as it holds no
  // quote, backslash or control character. The first event has null here because no file has been
  // finished at that point.
  EXPECT_EQ(events[1].payload, R"({"phase":"writing","total":1,"completed":1,"remaining":0,"currentFile":")" +
                                   jpg.string() + R"("})");
  EXPECT_EQ(events[0].payload, R"({"phase":"writing","total":1,"completed":0,"remaining":1,"currentFile":null})");
  // TMPDIR is tmp during the call, so temporary files that outlived the run would be listed here.
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());

  // Written again with nothing: every managed tag is cleared and that verifies too.
  auto cleared = write_embedded_metadata_batch(test::real_tools(), {asset("fox", jpg)},
                                               {AssetMetadata{"fox", "", "", {}}}, {}, never_stopped());
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(cleared->written_ids, std::vector<std::string>{"fox"});
  EXPECT_EQ(test::exiftool_print(jpg, "-IPTC:Keywords"), "");
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "");
}

TEST_F(BatchWrite, RefusalsVerificationFailuresAndExiftoolsMessageInOrder) {
  fs::path good = test::make_jpeg(dir / "good.jpg");
  // The upper-case extension is refused as unsupported all the same.
  fs::path svg = dir / "drawing.SVG";
  test::write_bytes(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  fs::path broken = dir / "broken.jpg";
  // Random bytes under a .jpg name pass the checks made before the run, so this file does reach
  // ExifTool and is turned down there.
  test::write_bytes(broken, test::random_bytes(4096));
  // A Linux name may hold a line feed; listed one path per line it would name two files.
  fs::path split = dir / "a\nb.jpg";
  // Made under a plain name and then renamed, so that the helper does not have to handle a path
  // with a line feed.
  test::make_jpeg(dir / "tmp.jpg");
  fs::rename(dir / "tmp.jpg", split);

  std::vector<models::Asset> assets = {asset("good", good), asset("svg", svg), asset("broken", broken),
                                       asset("gone", dir / "gone.jpg"), asset("split", split)};
  auto outcome = write_embedded_metadata_batch(
      test::real_tools(), assets,
      {AssetMetadata{"good", "first", "", {}}, AssetMetadata{"svg", "T", "", {}}, AssetMetadata{"broken", "T", "", {}},
       AssetMetadata{"unknown", "T", "", {}}, AssetMetadata{"gone", "T", "", {}}, AssetMetadata{"split", "T", "", {}},
       AssetMetadata{"good", "T", "", {"k"}}},
      metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written_ids, std::vector<std::string>{"good"});
  // The four refusals come first, in the order of their records: svg, unknown, gone, split. The
  // record for broken is third in the list, yet its error is fifth, because it arises in the run
  // and not in the checks before it. ExifTool's collected message comes last.
  ASSERT_EQ(outcome->errors.size(), 6u);
  EXPECT_EQ(outcome->errors[0], "quillet:metadataWriteUnsupported|" + svg.string());
  EXPECT_EQ(outcome->errors[1], "quillet:assetNotInCatalog|unknown");
  EXPECT_EQ(outcome->errors[2], "quillet:fileMissing|" + (dir / "gone.jpg").string());
  EXPECT_EQ(outcome->errors[3], "quillet:exiftoolArgsNewline|" + split.string());
  // ExifTool's own reason, rather than the read-back that differs.
  EXPECT_EQ(outcome->errors[4], "quillet:toolFailed|" + broken.string() + ": Not a valid JPG");
  // rfind with position 0 can match nowhere but at the start, so this is a prefix check. The
  // message is flattened to one line: no line break or tab may be left in it.
  EXPECT_EQ(outcome->errors[5].rfind("ExifTool batch: ", 0), 0u) << outcome->errors[5];
  EXPECT_EQ(outcome->errors[5].find_first_of("\r\n\t"), std::string::npos);
  EXPECT_NE(outcome->errors[5].find(broken.string()), std::string::npos) << outcome->errors[5];
  // The asset named twice is written once, with its last record.
  EXPECT_EQ(test::exiftool_print(good, "-XMP:Title"), "T");
  EXPECT_EQ(test::exiftool_print(good, "-IPTC:Keywords"), "k");
  // A refused file is left as it was, still without a title.
  EXPECT_EQ(test::exiftool_print(split, "-XMP:Title"), "");
  // Seven records make a total of 2: four are refused, and the two for good merge into one, which
  // leaves good and broken. A file that ExifTool rejects still counts as completed, so the count
  // reaches 2/2 although one id was written.
  EXPECT_EQ(steps(events), (std::vector<std::string>{"writing 0/2", "writing 1/2", "writing 2/2",
                                                     "verifying 2/2", "done 2/2"}));
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
}

TEST_F(BatchWrite, NothingToWrite) {
  // An empty list needs no ExifTool and reports nothing.
  auto empty = write_embedded_metadata_batch(test::tools_without_exiftool(), {}, {},
                                             metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, MetadataWriteOutcome{});

  // ExifTool is looked for before any record is checked.
  auto missing = write_embedded_metadata_batch(test::tools_without_exiftool(), {}, {AssetMetadata{"x", "T", "", {}}},
                                               metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_FALSE(missing.ok());
  // No asset "x" was passed either, so checking the records first would have given
  // assetNotInCatalog.
  EXPECT_EQ(missing.error(), "quillet:exiftoolMissing");

  // All refused: only the refusals, and ExifTool never starts.
  fs::path marker = dir / "started";
  // The script creates the marker as soon as it starts, so a marker that is absent at the end
  // shows that it did not run.
  fs::path fake = test::write_script(dir / "exiftool", "touch '" + marker.string() + "'");
  auto refused = write_embedded_metadata_batch(test::tools_with_exiftool(fake), {asset("s", dir / "x.svg")},
                                               {AssetMetadata{"x", "T", "", {}}},
                                               metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_TRUE(refused.ok()) << refused.error();
  // The refusal is about the id: the one asset is "s" and the record names "x". The .svg path
  // plays no part, as no record refers to it.
  EXPECT_EQ(refused->errors, std::vector<std::string>{"quillet:assetNotInCatalog|x"});
  // Nothing clears the vector in this test, so the check holds for all three calls.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BatchWrite, FailuresOfTheRunRemoveTheTemporaryFiles) {
  fs::path jpg = test::make_jpeg(dir / "a.jpg");
  // Found (it is an executable file) but cannot be started.
  fs::path unstartable = dir / "exiftool";
  // The stream is a temporary that closes at the end of this statement, so the content is complete
  // before the file is made executable and started. The launch fails because the interpreter on
  // the first line does not exist.
  std::ofstream(unstartable) << "#!/no/such/interpreter\n";
  ::chmod(unstartable.c_str(), 0755);
  auto launch = write_embedded_metadata_batch(test::tools_with_exiftool(unstartable), {asset("a", jpg)},
                                              {AssetMetadata{"a", "T", "", {}}},
                                              metadata_save_reporter(recorder(events)), never_stopped());
  ASSERT_FALSE(launch.ok());
  // Just the start is compared; the reason after the colon is left open.
  EXPECT_EQ(launch.error().rfind("quillet:toolLaunch|" + unstartable.string() + ": ", 0), 0u) << launch.error();
  // The first event goes out before the launch is tried, and no file is reported as finished after
  // it fails.
  EXPECT_EQ(steps(events), std::vector<std::string>{"writing 0/1"});
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());

  // The write runs but the read-back cannot parse: the read-back's error ends the call.
  events.clear();
  // The script fails in the same way for both runs. The failed write does not end the call, as the
  // "verifying" event below shows; the read-back gives no JSON, and its stderr text becomes the
  // error.
  fs::path fake = test::write_script(dir / "fake", "echo 'Error: broken' >&2; exit 1");
  auto read_back = write_embedded_metadata_batch(test::tools_with_exiftool(fake), {asset("a", jpg)},
                                                 {AssetMetadata{"a", "T", "", {}}},
                                                 exiftool_progress_phase(recorder(events)), never_stopped());
  ASSERT_FALSE(read_back.ok());
  EXPECT_EQ(read_back.error(), "Error: broken");
  // This reporter renames "writing" to "restoring" and passes "verifying" on. "done" is absent
  // because the read-back failed.
  EXPECT_EQ(steps(events), (std::vector<std::string>{"restoring 0/1", "restoring 1/1", "verifying 1/1"}));
  for (const Event& e : events) EXPECT_EQ(e.name, "metadata-strip-progress");
  EXPECT_TRUE(test::vantorel_files(tmp.path()).empty());
}

// ExifTool's reason comes in more wordings than "Error: <reason> - <path>": a
// file whose finished copy cannot replace it (an immutable file) has a line of its
// own, and a run that a signal ends says nothing at all. The stand-in runs the
// real ExifTool for the read-back; its write run answers as the real one would.
TEST_F(BatchWrite, AFileNotWrittenIsToldByTheLineThatNamesItOrByTheSignalThatEndedTheRun) {
  const fs::path jpg = test::make_jpeg(dir / "photo.jpg");
  // The script needs the full path of the real tool, as it replaces itself with that tool for the
  // read-back.
  const std::optional<fs::path> real = locate_tool(kExiftoolFileName, kExiftoolPathVar, test::real_tools());
  ASSERT_TRUE(real);
  struct Case {
    std::string write_run, cause;
  };
  for (const Case& c : std::vector<Case>{
           {"echo 'Error renaming temporary file to " + jpg.string() + "' >&2; exit 1",
            "Error renaming temporary file to " + jpg.string()},
           {"kill -KILL $$", "ended by signal 9 (Killed)"},
       }) {
    // The write run is recognised by -progress among its arguments; other runs fall through to
    // exec and get their arguments unchanged through "$@". In the second case $$ is the shell's
    // own process id, so the very process the writer started dies by the signal.
    const fs::path fake = test::write_script(
        dir / "exiftool", "case \"$*\" in *-progress*) " + c.write_run + ";; esac\nexec '" + real->string() + "' \"$@\"");
    auto outcome = write_embedded_metadata_batch(test::tools_with_exiftool(fake), {asset("a", jpg)},
                                                 {AssetMetadata{"a", "T", "", {}}}, {}, never_stopped());
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->written_ids.empty());
    ASSERT_FALSE(outcome->errors.empty());
    // The file still has no title, so the read-back differs from the record as well. The cause
    // from the write run has to win over that difference.
    EXPECT_EQ(outcome->errors.front(), "quillet:toolFailed|" + jpg.string() + ": " + c.cause);
  }
}

// A folder its writer may not write in: ExifTool cannot make its temporary copy,
// and the error names ExifTool's reason, not a read-back that differs. Runs in a
// child process, so that root can drop its rights first.
TEST(BatchWriteReadOnlyFolder, NamesExifToolsReason) {
  TempDir dir;
  const fs::path media = dir / "media", temp = dir / "temp";
  fs::create_directories(temp);
  fs::create_directories(media);
  const fs::path jpg = test::make_jpeg(media / "photo.jpg");
  // After its change of user the child needs search permission here to reach the two folders
  // below.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  // The child makes its temporary files here under another user, so this folder has to be writable
  // by everyone.
  fs::permissions(temp, fs::perms::all);
  // Readable and searchable but writable by nobody, the owner included, so the test also works
  // when it is not started by root.
  fs::permissions(media, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  ScopedEnv tmpdir{"TMPDIR", temp.string()};
  const std::string prefix = "quillet:toolFailed|" + jpg.string() + ": Error creating file";
  // Root is not held back by permission bits, so the child gives up its rights first: the group
  // before the user, since a process that is no longer root may not change its group. Exit codes 2
  // to 5 tell which step failed: dropping rights, the call, the lists, or the wording of the
  // error. The error is printed to stderr for a failing run, and the empty pattern accepts
  // whatever is printed.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto outcome = write_embedded_metadata_batch(test::real_tools(), {asset("a", jpg)},
                                                     {AssetMetadata{"a", "T", "", {}}}, {}, never_stopped());
        if (!outcome.ok()) ::_exit(3);
        if (!outcome->written_ids.empty() || outcome->errors.empty()) ::_exit(4);
        std::fprintf(stderr, "%s\n", outcome->errors.front().c_str());
        ::_exit(outcome->errors.front().rfind(prefix, 0) == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  // Without write permission on the folder its owner could not delete the photo in it when
  // cleaning up.
  fs::permissions(media, fs::perms::owner_all);
}

// Another writer replaces one file between the look and ExifTool's write: the
// look found it restorable, but ExifTool's condition holds the write back, and the
// file keeps the other writer's values.
TEST(GuardedRestore, AFileReplacedAfterTheLookIsLeftAsTheOtherWriterMadeIt) {
  test::TempDir dir;
  const auto first = test::make_jpeg(dir / "first.jpg");
  const auto second = test::make_jpeg(dir / "second.jpg");
  // Both files start with "New", the value that the restore is to replace with "Old".
  for (const auto& file : {first, second}) test::exiftool_set(file, {"-XMP-dc:Title=New"});
  bool replaced = false;
  auto may_restore = [&](const models::Asset& member, const AssetMetadata& held) {
    // The values in held were read before this call, so changing the file here places the change
    // after the look and before the write. The flag keeps it to one change, even if the callback
    // is asked about the file again.
    if (member.id == "second" && !replaced) {
      replaced = true;
      test::exiftool_set(second, {"-XMP-dc:Title=Elsewhere"});
    }
    // In the call that makes the change, held still has the title "New", so the answer is true and
    // the hold-back is left to ExifTool's condition. Asked again with fresh values, it would be
    // false.
    return held.title != "Elsewhere";
  };
  auto outcome = restore_embedded_metadata_guarded(
      test::real_tools(), {test::asset("first", first), test::asset("second", second)},
      {AssetMetadata{"first", "Old", "", {}}, AssetMetadata{"second", "Old", "", {}}}, may_restore, never_stopped());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->written_ids, std::vector<std::string>{"first"});
  // A file that was held back is listed as changed and is not counted as an error.
  EXPECT_EQ(outcome->changed_ids, std::vector<std::string>{"second"});
  EXPECT_TRUE(outcome->errors.empty()) << ::testing::PrintToString(outcome->errors);
  EXPECT_EQ(test::exiftool_print(first, "-XMP:Title"), "Old");
  EXPECT_EQ(test::exiftool_print(second, "-XMP:Title"), "Elsewhere");
}

TEST(NormalizeMetadataForWrite, TrimsAndKeepsTheFirstOfEachLowerCaseForm) {
  // The title loses an em space (the three bytes in front) and a line feed. "Sky", "sky " and
  // "SKY" share one lower-case form, so the first stays; the empty and the blank keyword go. Inner
  // spaces are kept, which makes "sky  blue" and "sky blue" two keywords. The capital sigma comes
  // back in its own case, as lower-casing serves the comparison alone.
  AssetMetadata n = normalize_metadata_for_write(
      {"id", "\xE2\x80\x83 Title \n", " d ", {"Sky", "sky ", "SKY", "", "  ", "sky  blue", "sky blue", "\xCE\xA3"}});
  EXPECT_EQ(n, (AssetMetadata{"id", "Title", "d", {"Sky", "sky  blue", "sky blue", "\xCE\xA3"}}));
}

TEST(CompareWrittenMetadata, MismatchTexts) {
  struct Case {
    AssetMetadata expected, actual;
    std::vector<std::string> mismatches;
  };
  for (const Case& c : std::vector<Case>{
           {{"a", "Fox", "D", {"k"}}, {"a", "  Fox ", "D\n", {" k "}}, {}},
           {{"a", "Fox", "", {}}, {"a", "fox", "", {}}, {R"(Title: "Fox" != "fox")"}},
           {{"a", "a\"b\\c\td", "x\x01\xC2\xA0\xE2\x80\x8B\xC3\xA9", {}},
            {"a", " ", "\r\n", {}},
            {R"(Title: "a\"b\\c\td" != " ")", R"(Description: "x\u{1}\u{a0}\u{200b})" "\xC3\xA9" R"(" != "\r\n")"}},
           {{"a", "", "", {"sky", "sea"}}, {"a", "", "", {"sea", "sky"}}, {"Keywords: [sky, sea] != [sea, sky]"}},
           {{"a", "T", "D", {"k"}}, {}, {R"(Title: "T" != "")", R"(Description: "D" != "")", "Keywords: [k] != []"}},
           // ExifTool reads any case of true and false back in lower case; the rest
           // must read back as written, numbers' texts too.
           {{"a", "True", " FALSE", {"tRUE", "x"}}, {"a", "true", "false", {"true", "x"}}, {}},
           {{"a", "true", "3.50", {"Yes", "True"}},
            {"a", "True", "3.5", {"true", "true"}},
            {R"(Title: "true" != "True")", R"(Description: "3.50" != "3.5")", "Keywords: [Yes, True] != [true, true]"}},
           {{"a", "", "", {"True"}}, {"a", "", "", {"true", "x"}}, {"Keywords: [True] != [true, x]"}},
       }) {
    EXPECT_EQ(compare_written_metadata(c.expected, c.actual), c.mismatches);
  }
  // NUL shows as \0.
  EXPECT_EQ(compare_written_metadata({"a", std::string("x\0y", 3), "", {}}, {"a", "", "", {}}),
            std::vector<std::string>{R"(Title: "x\0y" != "")"});
}

TEST(ProgressEmitters, PayloadsAndPhases) {
  std::vector<Event> events;
  // 5 completed of 3 must give 0 remaining, not a negative or wrapped number.
  emit_metadata_save_progress(recorder(events), "writing", 5, 3, "/a.jpg");
  ProgressReporter strip = exiftool_progress_phase(recorder(events));
  // "writing" is the one phase of these three that the strip channel renames, to "restoring"; the
  // other two pass through as they are.
  strip("writing", 1, 2, std::nullopt);
  strip("verifying", 2, 2, std::nullopt);
  strip("stripping", 0, 2, std::nullopt);
  metadata_save_reporter(recorder(events))("done", 2, 2, std::nullopt);
  emit_metadata_save_progress({}, "done", 1, 1, std::nullopt);  // no channel: nothing happens
  // Six calls leave five events, since the one without a channel adds none.
  EXPECT_EQ(events, (std::vector<Event>{
                        {"metadata-save-progress",
                         R"({"phase":"writing","total":3,"completed":5,"remaining":0,"currentFile":"/a.jpg"})"},
                        {"metadata-strip-progress",
                         R"({"phase":"restoring","total":2,"completed":1,"remaining":1,"currentFile":null})"},
                        {"metadata-strip-progress",
                         R"({"phase":"verifying","total":2,"completed":2,"remaining":0,"currentFile":null})"},
                        {"metadata-strip-progress",
                         R"({"phase":"stripping","total":2,"completed":0,"remaining":2,"currentFile":null})"},
                        {"metadata-save-progress",
                         R"({"phase":"done","total":2,"completed":2,"remaining":0,"currentFile":null})"},
                    }));
}

}  // namespace
}  // namespace quillet::media::exiftool
