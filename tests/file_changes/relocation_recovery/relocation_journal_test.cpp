// Writing, reading and removing relocation journals on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/catalog/asset.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::file_changes::relocation_recovery {
namespace {

namespace fs = std::filesystem;
using quillet::test::TempDir;

// Sets only the id and the file name, the two values from which the journal's logicalAssetId and
// logicalFileName are built.
models::Asset named(const std::string& id, const std::string& file_name) {
  models::Asset a;
  a.id = id;
  a.file_name = file_name;
  return a;
}

// Gives an empty string when the file can't be opened, so a missing journal shows up as a failed
// text comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The paths in plan_ don't exist on disk, which shows that writing a journal doesn't look at the
// files it names. The creation time is fixed so that the timestamp can be compared as text.
class JournalTest : public ::testing::Test {
 protected:
  // Neither of the two levels below the temporary folder exists at the start; the writer has to
  // create them.
  fs::path root() const { return dir_ / "data" / "relocation-recovery"; }
  TempDir dir_;
  RelocationPlan plan_{"tx-1", {{"/p/a.jpg", "/q/b.jpg"}}};
  const std::chrono::system_clock::time_point created_ = test::kTestInstant;
  RealFileIo io_;
};

TEST_F(JournalTest, WritesReadsAndRemoves) {
  auto handle = begin_relocation_journal(io_, root(), named("a1", "a.jpg"), plan_, created_);
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(handle->folder, root() / "tx-1");
  EXPECT_EQ(handle->transaction_id, "tx-1");
  // The text is written under this name and then renamed to journal.json, so nothing may be left
  // here after success.
  EXPECT_FALSE(fs::exists(root() / "tx-1" / "journal.tmp"));
  std::string text = read_file(root() / "tx-1" / "journal.json");
  // Pins the layout on disk: key order, two-space indent, milliseconds and a numeric UTC offset.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"transactionId\": \"tx-1\",\n  "
                              "\"createdAtUtc\": \"2026-03-04T05:06:07.120+00:00\",\n"))
      << text;
  // The search text begins with the end of the timestamp, which proves that the asset fields
  // follow it directly.
  EXPECT_NE(text.find("+00:00\",\n  \"logicalAssetId\": \"a1\",\n  \"logicalFileName\": \"a.jpg\",\n  \"plan\": {"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');

  auto loaded = read_relocation_journal(handle->folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->plan, plan_);
  EXPECT_EQ(loaded->journal.logical_asset_id, "a1");

  ASSERT_TRUE(remove_relocation_journal(io_, handle->folder).ok());
  EXPECT_FALSE(fs::exists(handle->folder));
  // Removing a folder that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(remove_relocation_journal(io_, handle->folder).ok());
}

TEST_F(JournalTest, BatchFields) {
  auto empty = begin_batch_relocation_journal(io_, root(), {}, plan_, created_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "quillet:recoveryBatchEmpty");
  // The empty batch is refused before anything is created, the root folder included.
  EXPECT_FALSE(fs::exists(root()));

  auto three =
      begin_batch_relocation_journal(io_, root(), {named("a", "x"), named("b", "y"), named("c", "z")}, plan_, created_);
  ASSERT_TRUE(three.ok()) << three.error();
  auto loaded = read_relocation_journal(three->folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // A batch joins its ids with commas and replaces the file name with a count; a batch of one,
  // below, keeps the file's own name.
  EXPECT_EQ(loaded->journal.logical_asset_id, "a,b,c");
  EXPECT_EQ(loaded->journal.logical_file_name, "3 assets");

  RelocationPlan other = plan_;
  // A journal's folder is named by its transaction id and must be new, and tx-1 is already taken.
  other.transaction_id = "tx-2";
  auto one = begin_batch_relocation_journal(io_, root(), {named("a", "x.jpg")}, other, created_);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(read_relocation_journal(one->folder)->journal.logical_file_name, "x.jpg");
}

TEST_F(JournalTest, Failures) {
  fs::create_directories(root() / "tx-1");
  std::ofstream(root() / "tx-1" / "keep") << "k";
  auto exists = write_relocation_journal(io_, root(), "a", "a.jpg", plan_, created_);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), (root() / "tx-1").string() + ": File exists (os error 17)");
  // A write that finds the folder taken must leave its contents alone, since they belong to
  // another transaction.
  EXPECT_TRUE(fs::exists(root() / "tx-1" / "keep"));

  // The byte 0xff can't occur in UTF-8, so this path can't be written as JSON text. The refusal
  // comes before the folder is made.
  RelocationPlan bad{"tx-3", {{fs::path("/p/\xff.jpg"), "/q/b.jpg"}}};
  auto invalid = write_relocation_journal(io_, root(), "a", "a.jpg", bad, created_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(root() / "tx-3"));

  // tx-1 still exists from above but holds only the file keep, so it is the journal that is
  // missing, not the folder.
  auto missing = read_relocation_journal(root() / "tx-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with((root() / "tx-1" / "journal.json").string() + ": ")) << missing.error();

  std::ofstream(root() / "tx-1" / "journal.json")
      << R"({"version":1,"transactionId":"t","createdAtUtc":"c","logicalAssetId":"a","logicalFileName":"f"})";
  auto no_plan = read_relocation_journal(root() / "tx-1");
  ASSERT_FALSE(no_plan.ok());
  EXPECT_NE(no_plan.error().find("missing field `plan`"), std::string::npos) << no_plan.error();

  std::ofstream(dir_ / "file") << "f";
  // An absent path counts as removed, but a path that is a file is an error.
  auto not_dir = remove_relocation_journal(io_, dir_ / "file");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), (dir_ / "file").string() + " is not a directory");
}

}  // namespace
}  // namespace quillet::file_changes::relocation_recovery
