/*
 * Tests how the cache of job input folders is measured, removed and pruned, on real files in
 * temporary folders. The first group calls the folder functions directly and needs no database;
 * the second uses a repository fixture to check that the stored jobs and the folders on disk
 * change together. Expected values are sums of the few bytes each test writes, so changing a
 * file's text means changing the numbers too. Files that have to survive are checked after the
 * call, since an error alone wouldn't prove that nothing was deleted.
 */
#include "ai/automation_jobs/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/automation_jobs/jobs_test_support.h"
#include "support/temp_dir.h"

namespace quillet::ai::automation_jobs {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using quillet::test::make_stored_job;
using quillet::test::read_text;
using quillet::test::stored_job;
using quillet::test::TempDir;
using quillet::test::write_text;

// Fixed ids in UUID form: removal accepts such folder names and refuses a plain one like "notes".
constexpr const char* kJobA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kJobB = "0b0b0b0b-0000-4000-8000-00000000000b";

TEST(AutomationCacheFolders, MeasuringCountsFilesBelowAndFollowsNoLink) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "big.bin", std::string(1000, 'x'));
  const fs::path folder = dir.path() / "job";
  write_text(folder / "a.jpg", "12345");
  write_text(folder / "deep" / "er" / "b.mp4", "123");
  // Links to a folder and to a file are both tried. Following either would add the 1000-byte file,
  // giving 3 files and 1008 bytes instead of 2 files and 5 + 3 = 8 bytes.
  fs::create_directory_symlink(outside, folder / "linked-folder");
  fs::create_symlink(outside / "big.bin", folder / "linked-file");
  EXPECT_EQ(measure_cache_dir(folder), (CacheFiles{2, 8}));
  EXPECT_EQ(measure_cache_dir(dir.path() / "missing"), (CacheFiles{0, 0}));
}

// Covers names that lead out of the root, names that aren't job ids, and entries with a proper id
// that aren't real folders. The last kind shows that the form of the name isn't enough.
TEST(AutomationCacheFolders, RemovalRefusesWhatIsNotAJobFolderOfTheRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "cache" / "automation-inputs";
  const fs::path outside = dir.path() / "precious";
  write_text(outside / "keep.txt", "keep");
  fs::create_directories(root);
  write_text(root / "notes" / "n.txt", "n");
  write_text(root / kJobB, "a file named like a job");
  fs::create_directory_symlink(outside, root / kJobA);

  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"..\\x", "quillet:automationCacheUnsafe"},
      {"notes", "quillet:automationCacheUnsafe"},
      {"../precious", "quillet:automationCacheUnsafe"},
      {"", "quillet:automationCacheUnsafe"},
      {kJobA, "quillet:automationCacheUnsafe"},  // a link to a folder outside
      {kJobB, "quillet:automationCacheUnsafe"},  // a file
  };
  for (const Case& c : cases) {
    auto removed = remove_cache_dir_safely(dir.path(), root, c.name);
    ASSERT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(removed.error(), c.error) << c.name;
  }
  // The link must stay as well as its target: removal may neither go through it nor unlink it.
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / kJobA));
  EXPECT_TRUE(fs::exists(root / "notes" / "n.txt"));

  // Nothing there, or no root at all: nothing to remove.
  const std::string absent = "0c0c0c0c-0000-4000-8000-00000000000c";
  EXPECT_EQ(ok(remove_cache_dir_safely(dir.path(), root, absent)), (CacheFiles{0, 0}));
  EXPECT_EQ(ok(remove_cache_dir_safely(dir.path(), dir.path() / "no-root", absent)), (CacheFiles{0, 0}));

  // Gives the absent id a real folder, so that the refusal below can't come from there being
  // nothing to remove.
  write_text(root / absent / "x.jpg", "1234");
  // A root reached through a link on the way is no root of this profile's.
  fs::create_directory_symlink(dir.path() / "cache", dir.path() / "linked-cache");
  const auto linked = remove_cache_dir_safely(dir.path(), dir.path() / "linked-cache" / "automation-inputs", absent);
  // error() is read only on failure; a removal that wrongly succeeds shows up as the text
  // "removed" in the mismatch.
  EXPECT_EQ(linked.ok() ? "removed" : linked.error(), "quillet:automationCacheUnsafe");
  EXPECT_TRUE(fs::exists(root / absent / "x.jpg"));
  // The same folder goes when named through the real root, 1 file of 4 bytes, which proves that
  // the link caused the refusal.
  EXPECT_EQ(ok(remove_cache_dir_safely(dir.path(), root, absent)), (CacheFiles{1, 4}));
  EXPECT_FALSE(fs::exists(root / absent));
}

TEST(AutomationCacheFolders, UsageCountsJobFoldersOnly) {
  TempDir dir;
  const fs::path root = dir.path() / "inputs";
  // The root doesn't exist yet at this point, and that counts as empty, not as an error.
  EXPECT_EQ(ok(read_cache_usage(root)), (CacheUsage{0, 0, 0}));
  write_text(root / kJobA / "a.jpg", "12");
  fs::create_directories(root / kJobB);
  write_text(root / "notes" / "n.txt", "123");
  fs::create_directory_symlink(root / kJobA, root / "0d0d0d0d-0000-4000-8000-00000000000d");
  // The two job folders include the empty one; "notes" and the link aren't counted as jobs. The
  // file totals do take in notes/n.txt: 2 files with 2 + 3 = 5 bytes. The link adds nothing, or
  // a.jpg would count twice.
  EXPECT_EQ(ok(read_cache_usage(root)), (CacheUsage{2, 2, 5}));
}

class AutomationCacheJobs : public db::testing::RepositoryFixture {
 protected:
  // The base goes first because add_asset() relies on what it sets up; the jobs stored below refer
  // to asset "a1".
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"a1", "a2"}) add_asset(id);
  }
  fs::path root() const { return services_->profile().automation_inputs_dir(); }
  // A job in `state` with a one-file folder.
  std::string job_with_folder(const std::string& id, const std::string& state) {
    // Stores the job with its folder, so that its item starts with a proxy path that the tests can
    // see being cleared. The file adds 4 bytes per job to the expected totals.
    make_stored_job(pool(), id, state, {"a1"}, (root() / id).string());
    write_text(root() / id / "i.jpg", "1234");
    return id;
  }
};

TEST_F(AutomationCacheJobs, PruningRemovesTheFoldersOfUnsuccessfulJobs) {
  struct Case {
    std::string state;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"ready", false},  {"ready_with_errors", false}, {"validated", false},         {"failed", true},
      {"cancelled", true}, {"validation_failed", true}, {"insufficient_space", true},
  };
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    // A single digit completes the first group to eight characters, as in "10000003-0000-...", so
    // the ids keep their UUID form for up to ten cases.
    ids.push_back(job_with_folder("1000000" + std::to_string(n) + "-0000-4000-8000-000000000000", cases[n].state));
  }
  // A failed job that is kept, and a folder without a job.
  const std::string kept = job_with_folder(kJobA, "failed");
  write_text(root() / kJobB / "orphan.jpg", "1");

  const CacheCleanupResult result = ok(prune_automation_cache(services(), std::string(kept)));
  // The first three numbers are what was removed: 4 jobs, 4 files, 4 × 4 = 16 bytes. The last
  // three are what is left: three successful jobs, the kept one and the orphan make 5 folders and
  // 5 files, with 4 × 4 + 1 = 17 bytes.
  EXPECT_EQ(result, (CacheCleanupResult{4, 4, 16, 5, 5, 17}));
  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(fs::exists(root() / ids[n]), !cases[n].removed) << cases[n].state;
    const AutomationJob job = stored_job(pool(), ids[n]);
    // The proxy path has to go with the folder and stay with it, or a job would point to files
    // that no longer exist.
    EXPECT_EQ(job.items.at(0).proxy_path.has_value(), !cases[n].removed) << cases[n].state;
  }
  EXPECT_TRUE(fs::exists(root() / kept));
  EXPECT_TRUE(fs::exists(root() / kJobB / "orphan.jpg"));
}

TEST_F(AutomationCacheJobs, PruningAnEmptyFolderCountsNoJob) {
  make_stored_job(pool(), kJobA, "failed", {"a1"});
  fs::create_directories(root() / kJobA);
  // The empty folder is deleted, yet the result equals a default one: pruning doesn't count a
  // folder without files as a removed job.
  EXPECT_EQ(ok(prune_automation_cache(services(), std::nullopt)), (CacheCleanupResult{}));
  EXPECT_FALSE(fs::exists(root() / kJobA));
  // No cache folder at all.
  fs::remove_all(root());
  EXPECT_EQ(ok(prune_automation_cache(services(), std::nullopt)), (CacheCleanupResult{}));
}

TEST_F(AutomationCacheJobs, RemovingOneJobsCache) {
  job_with_folder(kJobA, "ready");
  job_with_folder(kJobB, "failed");
  // A job named directly loses its cache even in state "ready", which pruning would spare. The
  // second half of the result is the other job's folder, 1 file of 4 bytes.
  EXPECT_EQ(ok(remove_job_cache(services(), kJobA)), (CacheCleanupResult{1, 1, 4, 1, 1, 4}));
  EXPECT_FALSE(stored_job(pool(), kJobA).items.at(0).proxy_path);

  // Folder already gone: nothing removed, the proxies are forgotten all the same.
  fs::remove_all(root() / kJobB);
  EXPECT_EQ(ok(remove_job_cache(services(), kJobB)), (CacheCleanupResult{}));
  EXPECT_FALSE(stored_job(pool(), kJobB).items.at(0).proxy_path);

  // An empty folder still counts as a removed job folder.
  fs::create_directories(root() / kJobB);
  // Differs from pruning, where the same empty folder leaves the count at 0.
  EXPECT_EQ(ok(remove_job_cache(services(), kJobB)).removed_jobs, 1u);

  const std::string unknown = "0e0e0e0e-0000-4000-8000-00000000000e";
  // The folder exists but no job is stored under its id. The call has to fail on the missing job
  // before deleting anything, so the file is still there at the end.
  write_text(root() / unknown / "x.jpg", "1");
  auto missing = remove_job_cache(services(), unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "automation.job_not_found: " + unknown);
  EXPECT_TRUE(fs::exists(root() / unknown / "x.jpg"));
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
