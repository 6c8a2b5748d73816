/*
 * Tests the set of folders being scanned, where a folder counts as busy if it, a folder above it
 * or a folder inside it is marked. Marking returns a guard, and the mark lasts as long as that
 * guard does. The tests cover how paths are related, how guards are moved and replaced, and how
 * marks end when a scan throws or runs on another thread. After each test the set must be empty
 * again.
 */
#include "catalog/asset_lifecycle/busy_folders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quillet::catalog::asset_lifecycle {
namespace {

class BusyFolderSet : public ::testing::Test {
 protected:
  // Runs once the test body has ended and its guards are destroyed, so a mark that was not
  // released fails whichever test left it.
  void TearDown() override { EXPECT_TRUE(set_.keys().empty()); }

  BusyFolderGuard mark_folder_busy(const std::string& folder) { return set_.mark(folder); }
  bool is_folder_busy(const char* folder) const { return set_.is_busy(folder); }
  std::vector<std::string> busy_folder_keys() const { return set_.keys(); }
  void release_busy_folder(const char* key) { set_.release(key); }

  BusyFolders set_;
};

TEST_F(BusyFolderSet, RelatedFoldersCountAsBusy) {
  // The guard needs a name: a discarded temporary would end the mark within this same statement.
  auto guard = mark_folder_busy("/data/photos");
  EXPECT_TRUE(is_folder_busy("/data/photos"));
  EXPECT_TRUE(is_folder_busy("/data"));              // a parent of a scanned folder
  EXPECT_TRUE(is_folder_busy("/data/photos/2024"));  // inside a scanned folder
  // Shares the leading text "/data/photos" but is a sibling, so a plain prefix comparison would be
  // wrong here.
  EXPECT_FALSE(is_folder_busy("/data/photos2"));
  EXPECT_FALSE(is_folder_busy("/Data/photos"));
  EXPECT_EQ(busy_folder_keys(), std::vector<std::string>{"/data/photos"});
  release_busy_folder("/never/held");  // no error, nothing changes
  EXPECT_TRUE(is_folder_busy("/data/photos"));
}

// A folder given with a trailing "/" (or the root "/" itself) is the same
// folder: its subfolders and parents are busy as for the plain spelling.
TEST_F(BusyFolderSet, TrailingSlashesDoNotHideRelatedFolders) {
  struct Case {
    const char* scanned;
    const char* asked;
    bool busy;
  };
  const Case cases[] = {
      {"/", "/data/photos", true},
      {"/", "/", true},
      {"/data/", "/data/photos", true},
      {"/data/", "/data", true},
      {"/data/", "/database", false},
      {"/data//", "/data/photos", true},
      {"/data/photos", "/data/", true},
      {"/data/photos", "/", true},
      {"/data/photos/", "/data/photos", true},
      {"/data/photos/", "/data/photos2", false},
      {"/data", "/data2/", false},
      {"/Data/", "/data/photos", false},
  };
  for (const Case& c : cases) {
    // Released at the end of each round, so one case's mark cannot make the next case's folder
    // busy.
    auto guard = mark_folder_busy(c.scanned);
    EXPECT_EQ(is_folder_busy(c.asked), c.busy) << c.scanned << " / " << c.asked;
  }
}

TEST_F(BusyFolderSet, TwoScansOfOneFolderEachHoldIt) {
  auto first = mark_folder_busy("/data");
  {
    auto second = mark_folder_busy("/data");
    // If both guards released, the two marks on "/data" would drop to none and the check after
    // this block would fail.
    auto moved = std::move(second);  // a moved-from guard releases nothing
  }
  EXPECT_TRUE(is_folder_busy("/data"));
  // Assigning an empty guard releases the mark held until now.
  first = BusyFolderGuard();
  EXPECT_FALSE(is_folder_busy("/data"));
}

TEST_F(BusyFolderSet, FailedScanReleasesAndTrackingGoesOn) {
  auto scan = [this](const char* folder) {
    auto guard = mark_folder_busy(folder);
    throw std::runtime_error("scan failed");
  };
  EXPECT_THROW(scan("/data"), std::runtime_error);
  EXPECT_FALSE(is_folder_busy("/data"));
  // A failure on another thread leaves the set usable for everyone.
  std::thread([&] {
    // An exception that left the thread's function would end the whole program, so it is caught
    // here.
    try {
      scan("/other");
    } catch (const std::exception&) {
    }
  }).join();
  auto guard = mark_folder_busy("/data");
  EXPECT_TRUE(is_folder_busy("/data"));
  EXPECT_FALSE(is_folder_busy("/other"));
}

TEST_F(BusyFolderSet, ConcurrentScans) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        auto g = mark_folder_busy("/shared");
        auto own = set_.mark("/own/" + std::to_string(t));
        // This thread holds its own mark at this point, so the answer must be true whatever the
        // other seven are releasing.
        EXPECT_TRUE(is_folder_busy("/shared"));
      }
    });
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quillet::catalog::asset_lifecycle
