// Automation jobs over the real program's standard streams: a job made from a
// photo, a video and a vector file is prepared in the background and reported by
// its event; refusals come back as the front end reads them; a job folder that is
// a link to somewhere else is never removed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "media/media_test_support.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/placed_file.h"
#include "support/reply_json.h"
#include "tools/tools.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::member_of;
using testing::TempDir;

// Starts the built program as a separate process on the given profile, with telemetry switched
// off. The profile is passed through the environment, so two starts with the same folder work on
// the same catalog, one after the other.
Child start_job_program(const fs::path& profile) {
  return Child(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"QUILLET_DISABLE_TELEMETRY", "1"}});
}

// Runs a media tool and returns its output without the surrounding white space, such as the
// newline at the end. When the tool fails, the failure is recorded and an empty string comes back,
// so the caller's comparison can go on without reading a missing result.
std::string tool_text(std::string_view tool, const std::vector<std::string>& args) {
  auto out = run_tool(media::test::tool_path(tool), args, std::stop_token(), "cancelled");
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? trim_unicode_whitespace(out->stdout_bytes) : "";
}

// Gives each test its own profile and a media folder beside it. Assets are written straight into
// the catalog before the program under test is started, and from then on the test talks to it
// through its standard streams.
class AutomationJobBridge : public ::testing::Test {
 protected:
  // Runs the program once on the empty profile and lets it end, so that the catalog is there when
  // add_file_asset opens it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    Child first = start_job_program(profile_);
    ASSERT_TRUE(first.started());
    // The end of its input is what makes the program finish; without it the wait below would have
    // nothing to wait for.
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
    fs::create_directories(media_);
  }
  // Adds a catalog row for a file that must already exist, since its size is read from disk. The
  // tests pass type 1 for a photo, 2 for a video and 3 for a vector file. The connection is closed
  // when the function returns, before the program is started.
  void add_file_asset(const std::string& id, const fs::path& file, int type) {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    db::testing::add_asset(c, id, {.path = file.string(), .type = type,
                                   .size = static_cast<std::int64_t>(fs::file_size(file))});
  }

  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path media_ = dir_.path() / "media";
};

// Follows one job through a single session: creation, refusals during and after the preparation,
// the prepared files, and a cleanup that is turned down.
TEST_F(AutomationJobBridge, ASelectionIsPreparedAndReportedByItsEvent) {
  const fs::path photo = media_ / "sea.jpg";
  // Larger than a proxy may be, so the test can see it scaled down: 4000x3000 becomes 2048x1536
  // further on, with the shape kept.
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(4000, 3000, {20, 90, 200}), photo, 85).ok());
  const fs::path video = media_ / "clip.mp4";
  // Three seconds of a generated test picture at 1920x1080, which is expected back as 1280x720.
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=3", "-pix_fmt", "yuv420p",
                            "-c:v", "libx264", "-preset", "ultrafast", video.native()});
  const fs::path vector = media_ / "drawing.svg";
  // A file that cannot be prepared, put next to two that can, so the job has to end with errors
  // without losing the good items.
  quillet::test::write_text(vector, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  add_file_asset("img", photo, 1);
  add_file_asset("vid", video, 2);
  add_file_asset("svg", vector, 3);

  Child q = start_job_program(profile_);
  ASSERT_TRUE(q.started());
  std::vector<std::string> events;
  // Events and replies share one output stream. Passing this to each reply_to keeps the
  // preparation events that turn up while the test is waiting for an answer.
  auto collect = [&](const std::string& line) {
    if (member_of(line, {"event"}) == "automation-preparation-event") events.push_back(member_of(line, {"payload"}));
  };

  q.send(R"({"id":1,"cmd":"create_automation_job","args":{"request":{"assetIds":["img","vid","svg"],"batchSize":3}}})");
  // The reply comes with the state "preparing"; the outcome is reported later by the event.
  const std::string created = q.reply_to(1, collect);
  ASSERT_EQ(member_of(created, {"ok", "state"}), "preparing") << created;
  const std::string id = member_of(created, {"ok", "id"});

  // Refusals while it runs: the request's own checks, then the one preparation.
  q.send(R"({"id":2,"cmd":"create_automation_job","args":{"request":{"assetIds":["img"],"batchSize":11}}})");
  // Eleven is just above the upper limit of ten. The answer is the same whether or not the first
  // preparation is still running.
  EXPECT_EQ(q.reply_to(2, collect), R"({"id":2,"err":"automation.batch_size_must_be_1_to_10"})");
  q.send(R"({"id":3,"cmd":"create_automation_job","args":{"request":{"assetIds":["img"],"batchSize":1,"connectorId":"my connector"}}})");
  // The one preparation is looked at first, unless it has just ended.
  const std::string third = q.reply_to(3, collect);
  EXPECT_TRUE(third == R"({"id":3,"err":"quillet:automationPreparationAlreadyRunning"})" ||
              third == R"({"id":3,"err":"automation.invalid_connector_id"})")
      << third;

  // The event may already have been collected during the replies above, in which case nothing is
  // read here. Otherwise lines are read until it comes, with up to 120 seconds for each line.
  while (events.empty()) {
    auto line = q.line(std::chrono::seconds(120));
    ASSERT_TRUE(line) << "no preparation event";
    collect(*line);
  }
  // Two items succeeded and one failed, hence "ready_with_errors". The message names the failed
  // source file and its error code.
  EXPECT_EQ(events.front(), R"({"jobId":")" + id +
                                R"(","state":"ready_with_errors","message":"drawing.svg: automation.vector_not_supported"})");

  // Once the preparation has ended the connector id is checked again.
  q.send(R"({"id":4,"cmd":"create_automation_job","args":{"request":{"assetIds":["img"],"batchSize":1,"connectorId":"my connector"}}})");
  EXPECT_EQ(q.reply_to(4, collect), R"({"id":4,"err":"automation.invalid_connector_id"})");

  // In a format string a doubled brace stands for a single one, so only the lone pair of braces is
  // replaced by the job id.
  q.send(fmt::format(R"({{"id":5,"cmd":"get_automation_job","args":{{"jobId":"{}"}}}})", id));
  const std::string job = q.reply_to(5, collect);
  auto parsed = json::parse_json_value(member_of(job, {"ok"}));
  ASSERT_TRUE(parsed.ok()) << job;
  // A reference into the parsed reply, which therefore has to stay alive while the items are read.
  const json::Array& items = parsed->find("items")->as_array();
  // Fatal, because the items are read by index from here on.
  ASSERT_EQ(items.size(), 3u);
  const fs::path folder = ProfileLayout(profile_).automation_inputs_dir() / id;
  const std::string photo_proxy = items[0].find("proxyPath")->as_string();
  const std::string video_proxy = items[1].find("proxyPath")->as_string();
  // Proxies are named after the item's id, not after the source file, and the items come in the
  // order in which the request listed the assets.
  EXPECT_EQ(photo_proxy, (folder / (items[0].find("id")->as_string() + ".jpg")).string());
  EXPECT_EQ(video_proxy, (folder / (items[1].find("id")->as_string() + ".mp4")).string());
  // The vector file has no proxy, and the reply says so with null rather than by leaving the
  // member out.
  EXPECT_TRUE(items[2].find("proxyPath")->is_null());
  const media::Raster picture = media::test::decode_ok(photo_proxy);
  EXPECT_EQ(fmt::format("{}x{}", picture.width, picture.height), "2048x1536");
  EXPECT_EQ(tool_text("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", video_proxy}),
            "h264,1280,720");
  // The identity token is written into the proxy as its title, so the file itself tells which item
  // it belongs to. The option -s3 prints the bare value without the tag's name.
  EXPECT_EQ(tool_text("exiftool", {"-s3", "-XMP-dc:Title", photo_proxy}), items[0].find("identityToken")->as_string());
  EXPECT_EQ(tool_text("exiftool", {"-s3", "-XMP-dc:Title", video_proxy}), items[1].find("identityToken")->as_string());
  // The video carries the token a second time, in its QuickTime title.
  EXPECT_EQ(tool_text("exiftool", {"-s3", "-QuickTime:Title", video_proxy}),
            items[1].find("identityToken")->as_string());
  EXPECT_TRUE(fs::exists(folder / "job.json"));

  // The job exists, but its preparation has ended, so there is nothing to cancel.
  q.send(fmt::format(R"({{"id":6,"cmd":"cancel_automation_preparation","args":{{"jobId":"{}"}}}})", id));
  EXPECT_EQ(q.reply_to(6, collect), R"({"id":6,"err":"quillet:automationPreparationNotRunning"})");

  // The job's folder turned into a link to somewhere else: refused, nothing removed.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // The prepared files are moved away and a link takes the folder's place, so the job's path still
  // leads to them.
  fs::rename(folder, elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  q.send(fmt::format(R"({{"id":7,"cmd":"cleanup_automation_job_cache","args":{{"jobId":"{}"}}}})", id));
  EXPECT_EQ(q.reply_to(7, collect), R"({"id":7,"err":"quillet:automationCacheUnsafe"})");
  // The files behind the link are still there, and the check after it shows that the link itself
  // was not removed either.
  EXPECT_TRUE(fs::exists(elsewhere / "job.json"));
  EXPECT_TRUE(fs::is_symlink(folder));
  // Still the one event from the beginning: neither the refusals nor the reading of the job
  // announced another preparation.
  EXPECT_EQ(events.size(), 1u);

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A job whose run failed is asked for again and reused: the connector had left a
// folder at the manifest's temporary name, which failed every reuse of the job, so
// that selection could never get one again. The reuse removes it and the job is
// ready to start.
TEST_F(AutomationJobBridge, AFolderLeftAtTheManifestsTemporaryNameHoldsUpNoReuse) {
  const fs::path photo = media_ / "sea.jpg";
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), photo, 85).ok());
  add_file_asset("img", photo, 1);
  // The connector's run throws straight away, which takes the job to "failed", a state from which
  // the same request takes it up again.
  const fs::path package = dir_.path() / "failing.zip";
  connectors::test::write_package(package, "fixture", "1.0.0",
                                  {{"main.mjs", "export async function run() { throw new Error('no answer'); }\n"}});

  Child q = start_job_program(profile_);
  ASSERT_TRUE(q.started());
  std::vector<std::string> events;
  bool exited = false;
  // Keeps the preparation events and notes the end of the runner's process, whose type sits in a
  // payload within the event's payload.
  auto collect = [&](const std::string& line) {
    const std::string event = member_of(line, {"event"});
    if (event == "automation-preparation-event") events.push_back(member_of(line, {"payload"}));
    if (event == "automation-runner-event" && member_of(line, {"payload", "payload", "type"}) == "process_exit")
      exited = true;
  };
  // Waits until the list has grown past its length at the time of the call and returns the newest
  // entry. If no line comes in time it returns a placeholder text, because a fatal check cannot be
  // used in a function that returns a value; the caller's comparison then fails with that text.
  auto next_event = [&]() -> std::string {
    const std::size_t seen = events.size();
    while (events.size() == seen) {
      auto line = q.line(std::chrono::seconds(120));
      if (!line) return "<no preparation event>";
      collect(*line);
    }
    return events.back();
  };
  // The path goes through the JSON writer, which adds the quotes and escapes what needs it, so the
  // template has no quotes around that place.
  q.send(fmt::format(R"({{"id":1,"cmd":"install_automation_connector","args":{{"request":{{"packagePath":{}}}}}}})",
                     json::write_compact(json::Value(package.string()))));
  ASSERT_NE(member_of(q.reply_to(1, collect), {"ok"}, ""), "");
  // Written without an id, so that two requests can share the same text. Cutting off the first
  // brace and putting a new beginning in front gives {"id":2,"cmd":... and later the same with 5.
  const std::string request =
      R"({"cmd":"create_automation_job","args":{"request":{"assetIds":["img"],"batchSize":1,"connectorId":"fixture"}}})";
  q.send(R"({"id":2,)" + request.substr(1));
  const std::string id = member_of(q.reply_to(2, collect), {"ok", "id"});
  ASSERT_EQ(next_event(), R"({"jobId":")" + id + R"(","state":"ready","message":null})");
  // The connector's run fails, and leaves a folder in the job's folder.
  q.send(fmt::format(R"({{"id":3,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", id));
  ASSERT_EQ(member_of(q.reply_to(3, collect), {"ok", "active"}, ""), "true");
  // The job's state is read only after the process has ended, since before that the job could
  // still be running.
  while (!exited) {
    auto line = q.line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "no process_exit";
    collect(*line);
  }
  q.send(fmt::format(R"({{"id":4,"cmd":"get_automation_job","args":{{"jobId":"{}"}}}})", id));
  ASSERT_EQ(member_of(q.reply_to(4, collect), {"ok", "state"}), "failed");
  const fs::path folder = ProfileLayout(profile_).automation_inputs_dir() / id;
  const fs::path notes = dir_.path() / "notes.txt";
  // Puts a folder where the manifest's temporary file would go. The text in notes.txt lies outside
  // the job's folder and must survive the removal.
  ASSERT_TRUE(quillet::test::place(quillet::test::PlacedKind::folder, folder / "job.json.tmp", notes, "my notes"));

  q.send(R"({"id":5,)" + request.substr(1));
  const std::string reused = q.reply_to(5, collect);
  // The same id is what shows that the job was reused; a new job would also have become ready, but
  // without touching the blocked folder.
  ASSERT_EQ(member_of(reused, {"ok", "id"}), id) << reused;
  EXPECT_EQ(next_event(), R"({"jobId":")" + id + R"(","state":"ready","message":null})");
  // The manifest has to be a regular file in its place, and the temporary name has to be free. The
  // latter is checked with symlink_status, which does not follow links, so a dangling link would
  // be noticed too.
  EXPECT_TRUE(quillet::test::is_own_regular_file(folder / "job.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "job.json.tmp")));
  EXPECT_EQ(quillet::test::read_text(notes), "my notes");
  // Being ready has to mean more than a state in the catalog: the reused job really starts.
  q.send(fmt::format(R"({{"id":6,"cmd":"start_automation_job","args":{{"jobId":"{}"}}}})", id));
  EXPECT_EQ(member_of(q.reply_to(6, collect), {"ok", "active"}, ""), "true");

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
