// Automation jobs for connectors as the front end makes them: the commands over a
// real catalog, real ffmpeg and ExifTool, and the preparation's events.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/preparation.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/automation_runner/runner_state.h"
#include "commands/command_test_support.h"
#include "connectors/install.h"
#include "connectors/package_fixture.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/text.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "services/event_recorder.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using db::testing::int_of;
using quillet::test::wait_until;

// Runs the job commands inside the test's own process, so a test can replace services such as the
// clock or the free space probe and look into the catalog directly. The preparation works in the
// background and is followed through the recorder.
class AutomationJobCommands : public testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  void SetUp() override {
    // The base comes first, since the next line already uses the services. Listening starts before
    // any job is made, so no preparation event can be missed.
    CommandFixture::SetUp();
    events_.listen(services().events(), {"automation-preparation-event"});
    media_ = dir_ / "media";
    fs::create_directories(media_);
  }
  // An awaited command's entry, run in this thread.
  shell::Reply run(std::string_view name, const std::string& args) {
    const shell::CommandSpec* spec = shell::find_command(name);
    // Recorded as a failure, while the next line returns an error in place of calling through a
    // null pointer.
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    // The argument text must be valid JSON, because the parsed result is used without a check.
    return spec->run(*app_, *json::parse_json_value(args));
  }
  // Returns what has been recorded so far, without waiting for more.
  std::vector<std::string> events() { return events_.payloads(); }
  // The n-th preparation event (from 1), once it has come.
  json::Value event(std::size_t n) {
    // Blocks for up to 120 seconds until n events have come. Events are not used up, so the same
    // number can be asked for again. After a timeout the failure is recorded and a default value
    // returned, which keeps the index below in range.
    EXPECT_TRUE(events_.wait_for(n, std::chrono::seconds(120))) << n;
    const std::vector<std::string> seen = events();
    return seen.size() >= n ? *json::parse_json_value(seen[n - 1]) : json::Value();
  }
  // Returns a string member without quotes and another kind of value as JSON text. An absent
  // member gives "<absent>" and a null one gives "null", so the two can be told apart in a
  // comparison.
  std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return !m ? "<absent>" : m->is_string() ? m->as_string() : json::write_compact(*m);
  }
  // The file must exist already, since its size is read from disk for the catalog row.
  void add_media_asset(const std::string& id, const fs::path& file, int type) {
    add_asset(id, {.path = file.string(), .type = type, .size = static_cast<std::int64_t>(fs::file_size(file))});
  }
  // Writes a photo of one colour in the given size and returns its path, ready to be passed to
  // add_media_asset.
  fs::path make_photo(const std::string& name, std::uint32_t w, std::uint32_t h) {
    const fs::path file = media_ / name;
    EXPECT_TRUE(media::save_jpeg_image(media::test::filled(w, h, {90, 140, 30}), file, 80).ok());
    return file;
  }
  // Three seconds at 25 frames a second, so a short clip that is still larger than the 1280x720
  // expected of its proxy.
  fs::path make_video(const std::string& name) {
    const fs::path file = media_ / name;
    media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=3", "-pix_fmt",
                              "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", file.native()});
    return file;
  }
  // Returns the tool's trimmed output, or an empty string after recording a failure. An empty
  // string is also the answer for a tag that is not there, but then no failure is recorded.
  std::string tool_out(std::string_view tool, const std::vector<std::string>& args) {
    auto out = run_tool(media::test::tool_path(tool), args, std::stop_token(), "cancelled");
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? trim_unicode_whitespace(out->stdout_bytes) : "";
  }
  // Tells a request that was turned down before a job was stored from one that left a row, and a
  // reused job from a new one.
  std::int64_t job_rows() { return int_of(db_, "SELECT count(*) FROM automation_jobs"); }
  fs::path inputs() { return services().profile().automation_inputs_dir(); }

  fs::path media_;
  quillet::test::EventRecorder events_;
};

// Checks the whole result of a preparation in three places: the event, the stored job with its
// files, and the manifest.
TEST_F(AutomationJobCommands, PhotoVideoAndVectorArePreparedWithTheirTokens) {
  add_media_asset("img", make_photo("sea.jpg", 4000, 3000), 1);
  add_media_asset("vid", make_video("clip.mp4"), 2);
  quillet::test::write_text(media_ / "drawing.svg", "<svg/>");
  add_media_asset("svg", media_ / "drawing.svg", 3);

  const json::Value job =
      ok_value(run("create_automation_job", R"({"request":{"assetIds":["img","vid","svg"],"batchSize":3}})"));
  EXPECT_EQ(text(job, "state"), "preparing");
  // The request names no connector, so this is the one a job gets by default.
  EXPECT_EQ(text(job, "connectorId"), "gemini-web");
  const std::string id = text(job, "id");

  // Waits for the end of the preparation. The stored job and the files are read only after this,
  // when they no longer change.
  const json::Value done = event(1);
  EXPECT_EQ(json::write_compact(done),
            R"({"jobId":")" + id + R"(","state":"ready_with_errors","message":"drawing.svg: automation.vector_not_supported"})");
  const AutomationJob stored = *db::require_automation_job(pool(), id);
  ASSERT_EQ(stored.items.size(), 3u);
  const AutomationJobItem& photo = stored.items[0];
  const AutomationJobItem& video = stored.items[1];
  // The proxy lies in the folder named after the job and carries the item's id as its name.
  EXPECT_EQ(photo.proxy_path, (inputs() / id / (photo.id + ".jpg")).string());
  EXPECT_EQ(video.proxy_path, (inputs() / id / (video.id + ".mp4")).string());
  // The vector file fails on its own and leaves the other two items usable.
  EXPECT_EQ(stored.items[2].state, "failed");

  // 4000x3000 scaled to a width of 2048 gives a height of 3000 * 2048 / 4000 = 1536.
  const media::Raster picture = media::test::decode_ok(*photo.proxy_path);
  EXPECT_EQ(picture.width, 2048u);
  EXPECT_EQ(picture.height, 1536u);
  EXPECT_EQ(tool_out("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height", "-of", "csv=p=0", *video.proxy_path}),
            "h264,1280,720");
  EXPECT_EQ(tool_out("exiftool", {"-s3", "-XMP-dc:Title", *photo.proxy_path}), photo.identity_token);
  EXPECT_EQ(tool_out("exiftool", {"-s3", "-XMP-dc:Title", *video.proxy_path}), video.identity_token);
  EXPECT_EQ(tool_out("exiftool", {"-s3", "-QuickTime:Title", *video.proxy_path}), video.identity_token);
  // A photo has its token in the XMP title only, so the QuickTime tag comes back empty.
  EXPECT_EQ(tool_out("exiftool", {"-s3", "-QuickTime:Title", *photo.proxy_path}), "");

  // The members are collected in the order in which the parsed object yields them and compared as
  // a list, so a missing, additional or moved member of the manifest fails the check.
  const json::Value manifest = *json::parse_json_value(quillet::test::read_text(inputs() / id / "job.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "job", "resultPath", "identity", "result",
                                            "photoPrompt", "videoPrompt", "browserMode"}));
  // The manifest holds the job as it ended, not as it was when it was created.
  EXPECT_EQ(text(*manifest.find("job"), "state"), "ready_with_errors");
  EXPECT_FALSE(text(manifest, "photoPrompt").empty());
  EXPECT_EQ(events().size(), 1u);
}

// Separates two kinds of refusal: a bad request is answered with an error and stores nothing,
// while too little space is an outcome of the job, with a state and an event.
TEST_F(AutomationJobCommands, RefusalsAndTooLittleDiskSpace) {
  add_media_asset("img", make_photo("a.jpg", 64, 48), 1);
  EXPECT_EQ(error_of(run("create_automation_job", R"({"request":{"assetIds":["img"],"batchSize":11}})")),
            "automation.batch_size_must_be_1_to_10");
  EXPECT_EQ(error_of(run("create_automation_job", R"({"request":{"assetIds":[],"batchSize":1}})")),
            "automation.not_enough_selected_assets");
  EXPECT_EQ(error_of(run("create_automation_job",
                         R"({"request":{"assetIds":["img"],"batchSize":1,"connectorId":"my connector"}})")),
            "automation.invalid_connector_id");
  // None of the three refused requests left a job behind.
  EXPECT_EQ(job_rows(), 0);

  // Replaces the measured free space with 1000 bytes, so the outcome does not depend on the disk
  // the test runs on.
  auto& probe = services().shared<ai::automation_jobs::FreeSpaceProbe>();
  probe.set([](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1000}; });
  // The reply is a success that carries the job. Its error text holds both the available and the
  // required number of bytes, and the event repeats the same text.
  const json::Value refused = ok_value(run("create_automation_job", R"({"request":{"assetIds":["img"],"batchSize":1}})"));
  const std::string message = "quillet:automationInsufficientSpace|available=1000; required=301989888";
  EXPECT_EQ(text(refused, "state"), "insufficient_space");
  EXPECT_EQ(text(refused, "error"), message);
  EXPECT_EQ(json::write_compact(event(1)),
            R"({"jobId":")" + text(refused, "id") + R"(","state":"insufficient_space","message":")" + message + "\"}");

  // Nothing was left registered: the next create prepares at once.
  probe.set(nullptr);
  const json::Value next = ok_value(run("create_automation_job", R"({"request":{"assetIds":["img"],"batchSize":1}})"));
  // Would be a refusal if the job without space still counted as the running preparation.
  EXPECT_EQ(text(next, "state"), "preparing");
  EXPECT_EQ(text(event(2), "state"), "ready");
  // A null message comes out of the helper as the word "null"; a preparation without errors has
  // nothing to say.
  EXPECT_EQ(text(event(2), "message"), "null");
}

// Holds a preparation inside its ffmpeg step, so that the test can make other requests during it
// and then cancel it.
TEST_F(AutomationJobCommands, CancellingStopsTheRunningFfmpegAndRemovesTheInputs) {
  add_media_asset("vid", make_video("clip.mp4"), 2);
  add_media_asset("img", make_photo("a.jpg", 64, 48), 1);
  const fs::path pid_file = dir_ / "ffmpeg.pid";
  // The script writes its process id and then turns into the sleep by exec, which keeps the id.
  // The number in the file is therefore that of the sleeping process itself, and not of a shell
  // that has started it.
  const fs::path slow = media::test::write_script(dir_ / "bin" / "ffmpeg",
                                                  "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  // Only the path of ffmpeg is replaced; other names are still read from the real environment. The
  // path is captured by value because the function is called after this statement, from the
  // preparation.
  services().tools().get_env = [slow](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLET_FFMPEG_PATH") return slow.string();
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };

  const json::Value job = ok_value(run("create_automation_job", R"({"request":{"assetIds":["vid"],"batchSize":1}})"));
  const std::string id = text(job, "id");
  // The script runs in the background, so its file may not be there yet or may still be empty. A
  // non-empty file means that the preparation has reached ffmpeg.
  ASSERT_TRUE(wait_until([&] { return !quillet::test::read_text(pid_file).empty(); }, std::chrono::seconds(30)));
  // The id is used below with signal 0, which sends nothing and only asks whether the process
  // exists. Its being gone within 5 seconds, out of a sleep of 60, shows that it was stopped.
  const pid_t ffmpeg = std::stoi(quillet::test::read_text(pid_file));

  // Meanwhile: one preparation at a time, and only its own job can be cancelled.
  EXPECT_EQ(error_of(run("create_automation_job", R"({"request":{"assetIds":["img"],"batchSize":1}})")),
            "quillet:automationPreparationAlreadyRunning");
  // The create that was just refused stored no job; the one row is that of the running
  // preparation.
  EXPECT_EQ(job_rows(), 1);
  EXPECT_EQ(error_of(run("cancel_automation_preparation", R"({"jobId":"0b0b0b0b-0000-4000-8000-00000000000b"})")),
            "quillet:automationPreparationNotRunning");

  // The answer is given while the work is still being stopped, hence "cancelling". The final
  // "cancelled" comes with the event.
  const json::Value cancelling = ok_value(run("cancel_automation_preparation", R"({"jobId":")" + id + "\"}"));
  EXPECT_EQ(text(cancelling, "state"), "cancelling");
  // The sleeping stand-in is stopped, not waited for.
  EXPECT_TRUE(wait_until([&] { return ::kill(ffmpeg, 0) != 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(json::write_compact(event(1)),
            R"({"jobId":")" + id + R"(","state":"cancelled","message":"quillet:automationPreparationCancelled"})");
  const AutomationJob stored = *db::require_automation_job(pool(), id);
  // The item that was being worked on ends as cancelled as well, with the same error code as in
  // the event.
  EXPECT_EQ(stored.items.at(0).state, "cancelled");
  EXPECT_EQ(stored.items.at(0).error, "quillet:automationPreparationCancelled");
  // The job was new, so its whole input folder goes with it.
  EXPECT_FALSE(fs::exists(inputs() / id));
  EXPECT_EQ(error_of(run("cancel_automation_preparation", R"({"jobId":")" + id + "\"}")),
            "quillet:automationPreparationNotRunning");
}

// Takes one selection through four creates. The first three give the same job, and the fourth
// gives a new one because a source file has changed.
TEST_F(AutomationJobCommands, AFailedJobIsTakenUpAgainUntilASourceChanges) {
  const fs::path package = dir_ / "fixture.zip";
  connectors::test::write_package(package, "fixture", "1.0.0");
  // The requests below name this connector, so it is installed before they are made.
  ASSERT_TRUE(connectors::install_connector_package(services(), package, std::stop_token()).ok());
  const fs::path first_photo = make_photo("a.jpg", 64, 48);
  add_media_asset("p1", first_photo, 1);
  add_media_asset("p2", make_photo("b.jpg", 48, 64), 1);

  const std::string first = text(
      ok_value(run("create_automation_job", R"({"request":{"assetIds":["p1","p2"],"batchSize":2,"connectorId":"fixture"}})")),
      "id");
  EXPECT_EQ(text(event(1), "state"), "ready");
  // Sets the outcome of a failed run directly in the catalog, without running the connector.
  ASSERT_TRUE(db::set_automation_job_state(pool(), first, "validation_failed", "bad rows").ok());

  // The same assets in another order: the same job, prepared again without new proxies.
  const json::Value again = ok_value(
      run("create_automation_job", R"({"request":{"assetIds":["p2","p1"],"batchSize":2,"connectorId":" fixture "}})"));
  // The same id shows that neither the order of the assets nor the spaces around the connector's
  // name make it a different request.
  EXPECT_EQ(text(again, "id"), first);
  EXPECT_EQ(text(again, "state"), "preparing");
  EXPECT_EQ(json::write_compact(event(2)), R"({"jobId":")" + first + R"(","state":"ready","message":null})");
  // The job was taken up again in its own row instead of being copied.
  EXPECT_EQ(job_rows(), 1);

  // Taken up again and cancelled before its start delay is over: the job ends
  // "cancelled" and keeps its proxies.
  ASSERT_TRUE(db::set_automation_job_state(pool(), first, "validation_failed", "bad rows").ok());
  // Replaces the clock's sleep with one that lasts until it is cancelled, 30 seconds at most, and
  // returns false when that happened. This holds the preparation in its start delay, so the cancel
  // below is sure to meet it there.
  services().clock().set_sleep([](std::stop_token cancel, std::chrono::milliseconds) {
    wait_until([&] { return cancel.stop_requested(); }, std::chrono::seconds(30));
    return !cancel.stop_requested();
  });
  ASSERT_EQ(text(ok_value(run("create_automation_job",
                              R"({"request":{"assetIds":["p1","p2"],"batchSize":2,"connectorId":"fixture"}})")),
                 "id"),
            first);
  EXPECT_EQ(text(ok_value(run("cancel_automation_preparation", R"({"jobId":")" + first + "\"}")), "state"),
            "cancelling");
  EXPECT_EQ(json::write_compact(event(3)), R"({"jobId":")" + first +
                                               R"(","state":"cancelled","message":"quillet:automationPreparationCancelled"})");
  // Gives the clock its usual sleep back. With the replacement still in place, the last create
  // would be stuck in its delay as nobody cancels it.
  services().clock().set_sleep(nullptr);
  const AutomationJob cancelled = *db::require_automation_job(pool(), first);
  // Unlike a new job that is cancelled, one that was taken up again keeps the files it had
  // already.
  EXPECT_TRUE(cancelled.items.at(0).proxy_path && fs::exists(*cancelled.items.at(0).proxy_path));

  // A source touched after the job was made: a new job (the cancelled one is no
  // candidate either way).
  ASSERT_TRUE(db::set_automation_job_state(pool(), first, "validation_failed", "bad rows").ok());
  // The two entries are the access and the modification time. An hour ahead is clearly later than
  // the creation of the job, whatever the resolution of the file system's times.
  const struct timeval later[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimes(first_photo.c_str(), later), 0);
  const std::string fresh = text(
      ok_value(run("create_automation_job", R"({"request":{"assetIds":["p1","p2"],"batchSize":2,"connectorId":"fixture"}})")),
      "id");
  // The job had been put back to "validation_failed", the state from which it was reused before,
  // so the changed file is what makes the difference.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(text(event(4), "jobId"), fresh);
  EXPECT_EQ(job_rows(), 2);
}

// Goes through the reasons for which the cleanup of one job is refused, one at a time, and ends
// with the same job being cleaned up once none of them holds.
TEST_F(AutomationJobCommands, JobCacheCleanup) {
  add_asset("a1");
  const std::string linked = "0a0a0a0a-0000-4000-8000-00000000000a";
  const std::string shared = "0b0b0b0b-0000-4000-8000-00000000000b";
  const std::string plain = "0c0c0c0c-0000-4000-8000-00000000000c";
  for (const std::string& id : {linked, shared, plain}) {
    AutomationJob job;
    job.id = id;
    job.kind = "metadata";
    job.connector_id = "fixture";
    // The version is the one thing besides the id in which the shared job differs from the others,
    // and it leads to the refusal that points to the global cleanup.
    job.connector_version = id == shared ? "builtin-v2" : "1.0.0";
    job.state = "failed";
    job.batch_size = 1;
    job.created_at_utc = job.updated_at_utc = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(db::insert_automation_job(pool(), job, std::nullopt).ok());
  }
  const fs::path outside = dir_ / "precious";
  quillet::test::write_text(outside / "keep.txt", "keep");
  // The folder for the inputs must exist before a link can be created in it.
  fs::create_directories(inputs());
  fs::create_directory_symlink(outside, inputs() / linked);
  // One file of four bytes, the numbers that the final answer has to report.
  quillet::test::write_text(inputs() / plain / "x.jpg", "1234");

  EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":")" + linked + "\"}")),
            "quillet:automationCacheUnsafe");
  // The link was refused without touching what it points to.
  EXPECT_EQ(quillet::test::read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":")" + shared + "\"}")),
            "automation.shared_cache_requires_global_cleanup");
  // The unknown id is repeated in the error.
  EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":"nope"})")), "automation.job_not_found: nope");
  // Not while the runner is running that very job.
  auto& runner = services().part<runner::automation_runner::AutomationRunnerService>();
  {
    // Puts a made-up process into the runner's list, so that the job counts as running without a
    // connector being started.
    runner::automation_runner::RunnerProcess running;
    running.key = "0d0d0d0d-0000-4000-8000-00000000000d";
    running.status.active = true;
    running.mode = runner::automation_runner::RunMode::job;
    running.status.mode = "job";
    running.status.job_id = plain;
    running.status.state = "running";
    // The lock is held only to the end of this block. It has to be free again before the cleanup
    // runs, because the command looks at the same state.
    auto guard = runner.cell().lock.lock();
    runner.cell().state.processes.push_back(std::move(running));
  }
  EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":")" + plain + "\"}")),
            "quillet:automationCacheActive");
  EXPECT_TRUE(fs::exists(inputs() / plain / "x.jpg"));
  {
    auto guard = runner.cell().lock.lock();
    // Takes the made-up process out again, so that the next refusal can come only from the
    // preparation.
    runner.cell().state.processes.clear();
  }
  // Nor while its inputs are being prepared, nor while its state says it is at work.
  auto& slot = ai::automation_jobs::preparation_slot(services());
  {
    auto guard = slot.lock();
    // The claim takes the held lock as its argument and gives nothing when it fails, which would
    // make the check below meaningless.
    ASSERT_TRUE(slot.claim(*guard, plain).has_value());
  }
  EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":")" + plain + "\"}")),
            "quillet:automationCacheActive");
  {
    auto guard = slot.lock();
    // Released under the same lock, which leaves the stored state as the last reason to refuse.
    slot.release(*guard, plain);
  }
  // No process and no preparation is registered any more, so these four states are enough on their
  // own to keep the folder.
  for (const char* state : {"preparing", "starting", "running", "cancelling"}) {
    ASSERT_TRUE(db::set_automation_job_state(pool(), plain, state, std::nullopt).ok());
    EXPECT_EQ(error_of(run("cleanup_automation_job_cache", R"({"jobId":")" + plain + "\"}")),
              "quillet:automationCacheActive")
        << state;
  }
  // The file has outlived all the refusals, so the removal counted below is the work of the last
  // call alone.
  EXPECT_TRUE(fs::exists(inputs() / plain / "x.jpg"));
  ASSERT_TRUE(db::set_automation_job_state(pool(), plain, "completed", std::nullopt).ok());
  // The state "completed" lets the cleanup through. The file written above makes removedFiles 1
  // and removedBytes 4, and nothing remains.
  EXPECT_EQ(*run("cleanup_automation_job_cache", R"({"jobId":")" + plain + "\"}"),
            R"({"removedJobs":1,"removedFiles":1,"removedBytes":4,"remainingJobs":0,"remainingFiles":0,"remainingBytes":0})");
}

}  // namespace
}  // namespace quillet
