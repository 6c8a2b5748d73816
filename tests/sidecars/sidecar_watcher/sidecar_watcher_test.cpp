#include "sidecars/sidecar_watcher/sidecar_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "services/event_recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::sidecars::sidecar_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The events emitted, as "<event> <payload>" lines.
class Events {
 public:
  // Waits until `count` events have come or the time is up; all of them.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    recorder_.wait_for(count, limit);
    return recorder_.lines();
  }
  std::vector<std::string> after(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    return recorder_.lines();
  }
  EventSink sink;

 private:
  test::EventRecorder recorder_{sink};
};

std::string change(const std::string& root, const std::vector<std::string>& folders) {
  std::string out = "ims-structural-native-change {\"rootFolder\":\"" + root + "\",\"affectedFolders\":[";
  for (std::size_t i = 0; i < folders.size(); ++i) out += (i ? ",\"" : "\"") + folders[i] + "\"";
  return out + "]}";
}

class SidecarWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    ASSERT_TRUE(state_.start().ok());
  }
  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path()) / "ws";
  Events events_;
  sidecars::quillet_sidecar::OwnSidecarWrites own_writes_;
  SidecarWatcherState state_{events_.sink, own_writes_};
};

TEST_F(SidecarWatcherTest, GenerationsDecideWhichStartRequestWins) {
  const std::string r = root_.string();
  fs::create_directories(root_ / "marks");
  EXPECT_EQ(state_.start_watcher(r, 0), (models::SidecarWatcherStatus{r, false, "Superseded watcher request"}));
  EXPECT_EQ(state_.start_watcher(r, 5), (models::SidecarWatcherStatus{r, true, std::nullopt}));
  EXPECT_EQ(state_.start_watcher(r, 5).error, "Superseded watcher request");
  state_.stop_watcher();
  EXPECT_EQ(state_.start_watcher(r, 5).error, "Superseded watcher request");
  EXPECT_TRUE(state_.start_watcher(r, 6).native_active);

  test::write_text(root_ / "file.txt", "x");
  EXPECT_EQ(state_.start_watcher((root_ / "file.txt").string(), 7).error, "Workspace path is not a directory");
  const std::string missing = (root_ / "missing").string();
  const models::SidecarWatcherStatus gone = state_.start_watcher(missing, 8);
  EXPECT_EQ(gone.root_folder, missing);
  EXPECT_FALSE(gone.native_active);
  EXPECT_EQ(gone.error->rfind("Cannot resolve workspace path: ", 0), 0u) << *gone.error;
  // The failed starts stopped the watcher: nothing is reported...
  test::write_text(root_ / "sub" / "a.jpg", "x");
  EXPECT_TRUE(events_.after(600ms).empty());
  // ...while a new start reports again, and nothing of the old watcher came first.
  ASSERT_TRUE(state_.start_watcher(r, 9).native_active);
  test::write_text(root_ / "marks" / "1.jpg", "x");
  EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{change(r, {r + "/marks"})}));
}

// Changes of one watcher reach the events in the order they happen, so a change
// made after others and reported alone shows that the others were not reported.
TEST_F(SidecarWatcherTest, ReportsFoldersOnceAndSkipsOwnAndImStockerFiles) {
  const std::string r = root_.string() + "/";  // a trailing separator adds none
  fs::create_directories(root_ / "marks");
  ASSERT_TRUE(state_.start_watcher(r, 1).native_active);
  for (int i = 0; i < 10; ++i) test::write_text(root_ / "sub" / ("f" + std::to_string(i) + ".jpg"), "x");
  EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{change(r, {r + "sub"})}));
  test::write_text(root_ / "marks" / "1.jpg", "x");
  EXPECT_EQ(events_.wait_for(2), (std::vector<std::string>{change(r, {r + "sub"}), change(r, {r + "marks"})}))
      << "the folder was reported once";

  test::write_text(root_ / "x.IMS-PROPS", "x");
  test::write_text(root_ / "photo.QUILLET.123.TMP", "x");
  own_writes_.note(root_ / "sub" / "mine.quillet");
  test::write_text(root_ / "sub" / "mine.quillet", "x");
  test::write_text(root_ / "marks" / "2.jpg", "x");
  std::vector<std::string> seen = events_.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], change(r, {r + "marks"})) << "only the mark, none of the skipped files";

  // A folder made after the start is watched, and what it holds is reported.
  fs::create_directories(root_ / "new" / "deep");
  test::write_text(root_ / "new" / "deep" / "b.jpg", "x");
  seen = events_.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[3].find("\"" + r + "new/deep\""), std::string::npos) << seen[3];
}

TEST_F(SidecarWatcherTest, NothingIsReportedAfterAStop) {
  const std::string r = root_.string();
  fs::create_directories(root_ / "marks");
  ASSERT_TRUE(state_.start_watcher(r, 1).native_active);
  // The watcher reports, so a change left unreported below was dropped.
  test::write_text(root_ / "sub" / "live.jpg", "x");
  EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{change(r, {r + "/sub"})}));
  const std::uint64_t batched = state_.changes_batched();
  test::write_text(root_ / "sub" / "a.jpg", "x");
  // Stopped once the change is merged into a batch, which is not yet emitted.
  EXPECT_TRUE(test::wait_until([&] { return state_.changes_batched() > batched; })) << "the change never came";
  state_.stop_watcher();
  // Past the batch's quiet time, so the stopped batch ends on its own, not replaced
  // by the next start's.
  EXPECT_EQ(events_.after(600ms).size(), 1u);
  // A new start reports again, and nothing of the stopped batch came before it.
  ASSERT_TRUE(state_.start_watcher(r, 3).native_active);
  test::write_text(root_ / "marks" / "1.jpg", "x");
  EXPECT_EQ(events_.wait_for(2), (std::vector<std::string>{change(r, {r + "/sub"}), change(r, {r + "/marks"})}));
}

// The way out: once asked, the watch is over and no other begins, and the worker
// is joined; nothing of the ended watch is reported.
TEST_F(SidecarWatcherTest, AStopEndsTheWatchAndNoneBeginsAfter) {
  const std::string r = root_.string();
  ASSERT_TRUE(state_.start_watcher(r, 1).native_active);
  state_.request_stop();
  test::write_text(root_ / "sub" / "a.jpg", "x");
  EXPECT_EQ(state_.start_watcher(r, 2),
            (models::SidecarWatcherStatus{r, false, "Cannot create native filesystem watcher: the program is stopping"}));
  state_.stop();
  EXPECT_TRUE(state_.start().ok());  // starts nothing
  test::write_text(root_ / "sub" / "b.jpg", "x");
  EXPECT_TRUE(events_.after(600ms).empty());
  state_.stop();
}

TEST(SidecarWatchEvent, ChangedPathsBecomeTheFoldersToReport) {
  sidecars::quillet_sidecar::OwnSidecarWrites writes;
  writes.note("/canon/ws/own.quillet");
  const WatchContext context{"/canon/ws", "/link/ws", 3};
  auto folders_of = [&](std::vector<fs::path> paths) {
    auto message = on_native_watch_event(context, writes, {std::move(paths), std::nullopt});
    return message ? std::get<SidecarWatchChange>(*message).folders : std::vector<std::string>{};
  };
  EXPECT_EQ(folders_of({"/canon/ws/b/x.jpg", "/canon/ws/a/y.jpg", "/canon/ws/a/z.jpg"}),
            (std::vector<std::string>{"/link/ws/a", "/link/ws/b"}));
  EXPECT_EQ(folders_of({"/elsewhere/q.jpg"}), (std::vector<std::string>{"/elsewhere"}));
  EXPECT_EQ(folders_of({"/canon/ws/own.quillet", "/canon/ws/a.Ims-Props", "/canon/ws/p.quillet.1.2.tmp"}),
            (std::vector<std::string>{}));
  EXPECT_EQ(folders_of({"/canon/ws/other.quillet"}), (std::vector<std::string>{"/link/ws"}));

  auto error = on_native_watch_event(context, writes, {{}, std::string("lost")});
  ASSERT_TRUE(error);
  const auto& e = std::get<SidecarWatchError>(*error);
  EXPECT_EQ(e.root_folder, "/link/ws");
  EXPECT_EQ(e.error, "lost");
  EXPECT_EQ(e.generation, 3u);
}

// A folder whose path is not UTF-8 holds nothing the catalog keeps; its lossy
// text would name a folder that is not there. A bad file name in a good folder
// still reports that folder.
TEST(SidecarWatchEvent, FoldersWhosePathIsNotUtf8AreNotReported) {
  sidecars::quillet_sidecar::OwnSidecarWrites writes;
  const WatchContext context{"/canon/ws", "/link/ws", 1};
  auto folders_of = [&](std::vector<fs::path> paths) {
    auto message = on_native_watch_event(context, writes, {std::move(paths), std::nullopt});
    return message ? std::get<SidecarWatchChange>(*message).folders : std::vector<std::string>{};
  };
  EXPECT_EQ(folders_of({std::string("/canon/ws/Fot\xf3s/a.jpg"), std::string("/canon/ws/Fot\xf3s/in/b.jpg"),
                        std::string("/elsewhere/\xff/q.jpg")}),
            (std::vector<std::string>{}));
  EXPECT_EQ(folders_of({std::string("/canon/ws/caf\xe9.jpg"), std::string("/canon/ws/Fot\xf3s"),
                        "/canon/ws/Fotos/a.jpg"}),
            (std::vector<std::string>{"/link/ws", "/link/ws/Fotos"}));
}

TEST(SidecarWatchEvent, BatchesKeepOnlyTheNewestGeneration) {
  PendingSidecarBatch batch;
  merge_sidecar_watch_event(batch, {"/r", {"/r/a"}, 2});
  merge_sidecar_watch_event(batch, {"/r", {"/r/b"}, 1});  // older: dropped
  merge_sidecar_watch_event(batch, {"/r", {}, 9});        // empty: dropped
  EXPECT_EQ(batch.folders, (std::set<std::string>{"/r/a"}));
  merge_sidecar_watch_event(batch, {"/s", {"/s/c"}, 2});  // another root: a fresh batch
  EXPECT_EQ(batch.root_folder, "/s");
  EXPECT_EQ(batch.folders, (std::set<std::string>{"/s/c"}));
  merge_sidecar_watch_event(batch, {"/s", {"/s/d"}, 3});
  EXPECT_EQ(batch.generation, 3u);
  EXPECT_EQ(batch.folders, (std::set<std::string>{"/s/d"}));
}

}  // namespace
}  // namespace quillet::sidecars::sidecar_watcher
