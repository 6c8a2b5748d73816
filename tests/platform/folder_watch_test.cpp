#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    auto created = FolderWatch::create([this](FolderWatchNotification n) {
      std::lock_guard lock(mu_);
      for (fs::path& p : n.paths) paths_.push_back(std::move(p));
      if (n.error) errors_.push_back(*n.error);
      cv_.notify_all();
    });
    ASSERT_TRUE(created.ok()) << created.error();
    watch_ = std::move(*created);
    ASSERT_TRUE(watch_->watch_recursive(root_).ok());
  }
  // Waits until `path` has been reported.
  bool reported(const fs::path& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 3s, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }

  test::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path()) / "root";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fs::path> paths_;
  std::vector<std::string> errors_;
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, FoldersMovedInAndAroundStayWatched) {
  // Made outside, then moved in whole: its content is reported and watched.
  test::write_text(dir_.path() / "outside" / "inner" / "a.jpg", "x");
  fs::rename(dir_.path() / "outside", root_ / "moved");
  EXPECT_TRUE(reported(root_ / "moved"));
  EXPECT_TRUE(reported(root_ / "moved" / "inner" / "a.jpg"));
  test::write_text(root_ / "moved" / "inner" / "b.jpg", "x");
  EXPECT_TRUE(reported(root_ / "moved" / "inner" / "b.jpg"));

  // Renamed inside the tree: changes are reported under the new name.
  fs::rename(root_ / "moved", root_ / "renamed");
  EXPECT_TRUE(reported(root_ / "renamed"));
  test::write_text(root_ / "renamed" / "inner" / "c.jpg", "x");
  EXPECT_TRUE(reported(root_ / "renamed" / "inner" / "c.jpg"));

  // Moved out: nothing more is reported from it.
  fs::rename(root_ / "renamed", dir_.path() / "away");
  EXPECT_TRUE(reported(root_ / "renamed"));
  test::write_text(dir_.path() / "away" / "inner" / "d.jpg", "x");
  test::write_text(root_ / "e.jpg", "x");
  EXPECT_TRUE(reported(root_ / "e.jpg"));
  std::lock_guard lock(mu_);
  for (const fs::path& p : paths_) EXPECT_NE(p.filename(), "d.jpg") << p;
  EXPECT_TRUE(errors_.empty());
}

// Changes come in the order they happen: once a later change is reported, every
// notification an earlier action caused has come too.
TEST_F(FolderWatchTest, ReadingRaisesNothingAndStoppingJoins) {
  test::write_text(root_ / "a.jpg", "x");
  test::write_text(root_ / "settled.jpg", "x");
  EXPECT_TRUE(reported(root_ / "settled.jpg"));
  {
    std::lock_guard lock(mu_);
    paths_.clear();
  }
  EXPECT_EQ(test::read_text(root_ / "a.jpg"), "x");
  test::write_text(root_ / "after-read.jpg", "x");
  EXPECT_TRUE(reported(root_ / "after-read.jpg"));
  {
    std::lock_guard lock(mu_);
    // One write raises several events, so late ones of settled.jpg may still come.
    for (const fs::path& p : paths_) EXPECT_NE(p, root_ / "a.jpg") << "the read was reported";
    paths_.clear();
  }

  // Stopped: a second watch of the same folder sees the next change, the stopped
  // one nothing.
  watch_.reset();
  std::mutex witness_mu;
  std::vector<fs::path> witnessed;
  auto witness = FolderWatch::create([&](FolderWatchNotification n) {
    std::lock_guard lock(witness_mu);
    witnessed.insert(witnessed.end(), n.paths.begin(), n.paths.end());
  });
  ASSERT_TRUE(witness.ok()) << witness.error();
  ASSERT_TRUE((*witness)->watch_recursive(root_).ok());
  test::write_text(root_ / "b.jpg", "x");
  EXPECT_TRUE(test::wait_until([&] {
    std::lock_guard lock(witness_mu);
    return std::find(witnessed.begin(), witnessed.end(), root_ / "b.jpg") != witnessed.end();
  }));
  // Events raised before the stop may have come in since the clear; b.jpg's may not.
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::find(paths_.begin(), paths_.end(), root_ / "b.jpg"), paths_.end());
}

TEST(FolderWatchStart, AMissingRootFailsWithTheSystemText) {
  auto created = FolderWatch::create([](FolderWatchNotification) {});
  ASSERT_TRUE(created.ok());
  test::TempDir dir;
  Status watched = (*created)->watch_recursive(dir.path() / "missing");
  ASSERT_FALSE(watched.ok());
  EXPECT_NE(watched.error().find("No such file or directory"), std::string::npos) << watched.error();
}

}  // namespace
}  // namespace quillet::platform
