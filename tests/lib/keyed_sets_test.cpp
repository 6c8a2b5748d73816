/*
 * Tests the helpers that collect things by key: relocation moves, checks run side by side per id,
 * folders marked busy, title and value pairs, and comparison of text lists. Most of the tests are
 * about busy folders, where a guard holds a folder from mark() until it is destroyed or assigned
 * over. Those tests share a fixture that checks for leftover holds after each one. Threads are
 * used where results or holds must not depend on timing.
 */
#include "lib/keyed_sets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet {
namespace {

TEST(KeyedSets, RelocationMoves) {
  auto moves = collect_relocation_moves({{"/a/X.jpg", "/b/1.jpg"},
                                         {"/a/x.jpg", "/b/2.jpg"},
                                         {"/a/X.jpg", std::string("/b/\xff.jpg")}});
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves["/a/X.jpg"], "/b/\xEF\xBF\xBD.jpg");
  EXPECT_EQ(moves["/a/x.jpg"], "/b/2.jpg");
}

TEST(JoinKeyChecks, ResultsFollowTheIdsWhateverFinishesFirst) {
  EXPECT_TRUE(join_key_checks({}, [](const std::string&) { return 1; }).empty());
  std::atomic<int> running{0}, peak{0};
  auto results = join_key_checks({"slow", "fast", "mid"}, [&](const std::string& id) {
    int now = ++running;
    int p = peak.load();
    // Raises the peak to `now` without a lock. A failed exchange reloads p, so the loop ends once
    // this thread has stored its count or another has stored one at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // The sleeps make the checks finish in the order fast, mid, slow, which differs from the order
    // of the ids.
    std::this_thread::sleep_for(std::chrono::milliseconds(id == "slow" ? 60 : id == "mid" ? 30 : 1));
    --running;
    return id + "!";
  });
  EXPECT_EQ(results, (std::vector<std::string>{"slow!", "fast!", "mid!"}));
  // A peak above 1 shows that at least two checks were inside the callback at the same time.
  EXPECT_GT(peak.load(), 1);
}

class BusyFolderSet : public ::testing::Test {
 protected:
  // Runs after the test body, when the guards local to it are gone, so a hold that was never
  // released fails whichever test left it.
  void TearDown() override { EXPECT_TRUE(set_.keys().empty()); }

  BusyFolderGuard mark_folder_busy(const std::string& folder) { return set_.mark(folder); }
  bool is_folder_busy(const char* folder) const { return set_.is_busy(folder); }
  std::vector<std::string> busy_folder_keys() const { return set_.keys(); }
  void release_busy_folder(const char* key) { set_.release(key); }

  BusyFolders set_;
};

TEST_F(BusyFolderSet, RelatedFoldersCountAsBusy) {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement
  // and release the folder.
  auto guard = mark_folder_busy("/data/photos");
  EXPECT_TRUE(is_folder_busy("/data/photos"));
  EXPECT_TRUE(is_folder_busy("/data"));              // a parent of a scanned folder
  EXPECT_TRUE(is_folder_busy("/data/photos/2024"));  // inside a scanned folder
  // The names share a prefix but differ as path components, so comparing plain text prefixes would
  // give the wrong answer here.
  EXPECT_FALSE(is_folder_busy("/data/photos2"));
  EXPECT_FALSE(is_folder_busy("/Data/photos"));
  // Only the marked folder is listed. Its parents and subfolders are matched when asked about, not
  // stored.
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
    // The guard goes at the end of each round, so no case sees the folder of the one before.
    auto guard = mark_folder_busy(c.scanned);
    EXPECT_EQ(is_folder_busy(c.asked), c.busy) << c.scanned << " / " << c.asked;
  }
}

TEST_F(BusyFolderSet, TwoScansOfOneFolderEachHoldIt) {
  auto first = mark_folder_busy("/data");
  {
    auto second = mark_folder_busy("/data");
    // Two holds exist here. Leaving the block must drop exactly one, through `moved`; if `second`
    // released as well, the count would reach zero and "/data" would look free while `first` still
    // holds it.
    auto moved = std::move(second);  // a moved-from guard releases nothing
  }
  EXPECT_TRUE(is_folder_busy("/data"));
  // Assigning an empty guard releases the hold at once, without waiting for `first` to go out of
  // scope.
  first = BusyFolderGuard();
  EXPECT_FALSE(is_folder_busy("/data"));
}

TEST_F(BusyFolderSet, FailedScanReleasesAndTrackingGoesOn) {
  auto scan = [this](const char* folder) {
    auto guard = mark_folder_busy(folder);
    // Unwinding destroys the guard, which is the only thing here that releases the folder.
    throw std::runtime_error("scan failed");
  };
  EXPECT_THROW(scan("/data"), std::runtime_error);
  EXPECT_FALSE(is_folder_busy("/data"));
  // A failure on another thread leaves the set usable for everyone.
  std::thread([&] {
    // The exception has to be caught inside the thread, since one that leaves a thread function
    // ends the program.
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
        // All eight threads hold the same key, so it must stay busy while this guard lives,
        // however many others let go meanwhile. TearDown then finds any hold lost or left over
        // from the 1600 rounds.
        auto g = mark_folder_busy("/shared");
        auto own = set_.mark("/own/" + std::to_string(t));
        EXPECT_TRUE(is_folder_busy("/shared"));
      }
    });
  for (auto& th : threads) th.join();
}

TEST(KeyedSets, TitleValueMap) {
  auto list = json::parse_json_value(
      R"([{"title":"X","value":1},{"title":"X","value":2},{"title":3,"value":4},{"title":"Y"},)"
      R"("loose",{"title":"Z","value":null}])");
  // Of six elements two entries remain. The second "X" replaces the first; the numeric title, the
  // object without a value and the loose string are passed over.
  auto map = collect_title_value_map(list->as_array());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(json::write_compact(map["X"]), "2");
  EXPECT_TRUE(map["Z"].is_null());  // a null value is still a value
  EXPECT_FALSE(map.contains("Y"));
}

TEST(TextLists, ElementWiseEquality) {
  EXPECT_TRUE(text_lists_equal({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(text_lists_equal({"a", "b"}, {"b", "a"}));
  // One list is a prefix of the other, so the lengths must be compared too.
  EXPECT_FALSE(text_lists_equal({"a"}, {"a", "b"}));
  EXPECT_TRUE(text_pair_lists_equal({{"a", "1"}}, {{"a", "1"}}));
  EXPECT_FALSE(text_pair_lists_equal({{"a", "1"}}, {{"a", "2"}}));
}

}  // namespace
}  // namespace quillet
