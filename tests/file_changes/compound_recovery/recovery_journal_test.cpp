/*
 * Exercises the recovery journal against real files in a temporary directory: groups go in, one
 * transaction folder per group comes out, and the journal inside is read back and compared. The
 * fixture builds the groups, holds the metadata they had before, and owns a recording file layer
 * whose list of steps shows the order and durability of the writes. Other tests feed the reader
 * hand-written documents, remove folders, and check byte comparison and synced copying on their
 * own.
 */
#include "file_changes/compound_recovery/recovery_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "file_changes/compound_recovery/file_ops.h"
#include "lib/json/codec.h"
#include "support/file_mode.h"
#include "support/file_size_limit.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::file_changes::compound_recovery {
namespace {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetMetadata;

class RecoveryJournalTest : public ::testing::Test {
 protected:
  // Builds a group whose one member is the asset itself and, as a side effect, stores its old
  // metadata in `previous_` under the same id. No file is created, so a test that needs the photo
  // or the .ims-props writes it separately.
  CompoundGroup group(const std::string& id, std::optional<std::string> ims_props = std::nullopt) {
    CompoundGroup g;
    g.asset.id = id;
    g.asset.file_name = id + ".jpg";
    g.asset.full_path = (dir_ / (id + ".jpg")).string();
    g.asset.ims_props_path = std::move(ims_props);
    g.members = {g.asset};
    g.catalog_member_ids = {id};
    // Title and keywords both differ from the old values below, so a journal that swapped the two
    // sets would not compare equal.
    g.metadata = AssetMetadata{id, "New", "", {"k"}};
    previous_[id] = AssetMetadata{id, "Old", "", {}};
    return g;
  }
  fs::path root() const { return dir_ / "data" / "compound-recovery"; }
  // A root that was never created counts as 0; iterating over a missing directory would throw.
  std::size_t folder_count() const {
    if (!fs::exists(root())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root()), fs::directory_iterator()));
  }

  test::TempDir dir_;
  // Keyed by asset id. Creating a journal fails for a group that has no entry here.
  PreviousMetadata previous_;
  const std::chrono::system_clock::time_point created_ = test::kTestInstant;
  // Carries the operations out as well as recording them, which is why the tests also find the
  // files on disk.
  test::RecordingFileIo io_;
};

TEST_F(RecoveryJournalTest, OneCompleteTransactionPerGroupWithProgress) {
  test::write_text(dir_ / "a.ims-props", R"({"assetId":"x"})");
  const CompoundGroup a = group("a", (dir_ / "a.ims-props").string());
  const CompoundGroup b = group("b");
  std::vector<std::tuple<std::size_t, std::size_t, std::optional<std::string>>> calls;
  auto opened = begin_compound_recovery_journal(
      io_, root(), {a, b}, previous_, created_,
      [&](std::size_t done, std::size_t total, const std::optional<std::string>& name) {
        calls.emplace_back(done, total, name);
      });
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Progress opens with 0 of 2 and no name, then gives the finished count with the name of the
  // group, so two groups make three calls.
  EXPECT_EQ(calls, (decltype(calls){{0, 2, std::nullopt}, {1, 2, "a.jpg"}, {2, 2, "b.jpg"}}));
  ASSERT_EQ(opened->size(), 2u);
  const CompoundTransaction& ta = opened->at("a");
  EXPECT_NE(ta.transaction_id, opened->at("b").transaction_id);
  EXPECT_EQ(ta.transaction_dir, root() / ta.transaction_id);
  EXPECT_EQ(ta.transaction_id.size(), 36u);
  EXPECT_FALSE(fs::exists(ta.transaction_dir / "journal.tmp"));
  EXPECT_EQ(test::read_text(ta.transaction_dir / "sidecar.bin"), R"({"assetId":"x"})");
  EXPECT_EQ(test::file_mode(ta.transaction_dir / "sidecar.bin"), 0600u);

  auto journal = read_recovery_journal(ta.transaction_dir);
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_EQ(journal->version, 1u);
  EXPECT_EQ(journal->transaction_id, ta.transaction_id);
  EXPECT_EQ(journal->logical_file_name, "a.jpg");
  EXPECT_EQ(journal->members, a.members);
  EXPECT_EQ(journal->previous_metadata, std::vector<AssetMetadata>{previous_["a"]});
  EXPECT_EQ(journal->target_metadata, a.metadata);
  // The backup is named relative to its transaction folder and the original by its full path. The
  // recorded mode is the original's, since the backup's own mode says nothing about it.
  EXPECT_EQ(journal->sidecar, (SidecarBackup{"a", (dir_ / "a.ims-props").string(), "sidecar.bin",
                                             test::file_mode(dir_ / "a.ims-props")}));
  // The stamp comes from the instant passed in, and the milliseconds keep three digits, so 120 ms
  // prints as .120.
  EXPECT_EQ(journal->created_at_utc, "2026-03-04T05:06:07.120Z");

  // Empty parts are written out, null for the sidecar and [] for the lists, even though the reader
  // also accepts a journal without them.
  const std::string text = test::read_text(opened->at("b").transaction_dir / "journal.json");
  EXPECT_NE(text.find("\n  \"sidecar\": null,\n  \"mieBackups\": [],\n  \"exactFileBackups\": []\n}"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(opened->at("b").transaction_dir / "sidecar.bin"));

  // Recovery reads all of this after a power cut: every step is journal-grade, the
  // sidecar backup is flushed before the journal that names it, and the root's
  // entries are flushed last.
  const std::vector<test::FileStep> steps = io_.steps();
  // An empty list would pass the loop below without checking a single step.
  ASSERT_FALSE(steps.empty());
  for (const test::FileStep& step : steps) EXPECT_EQ(step.grade, Durability::journal) << step;
  EXPECT_EQ(steps.back(), (test::FileStep{"flush_folder", root(), Durability::journal}));
  // Gives the position of the first matching step, or the size of the list when there is none. A
  // missing backup flush therefore fails the first comparison, and a missing rename fails the
  // last.
  auto at = [&](const test::FileStep& wanted) {
    return std::find(steps.begin(), steps.end(), wanted) - steps.begin();
  };
  const auto backup_flushed = at({"flush_file", ta.transaction_dir / "sidecar.bin", Durability::journal});
  const auto journal_renamed = at({"rename", ta.transaction_dir / "journal.json", Durability::journal});
  EXPECT_LT(backup_flushed, journal_renamed);
  EXPECT_LT(journal_renamed, at({"flush_folder", ta.transaction_dir, Durability::journal}));
  EXPECT_LT(journal_renamed, static_cast<std::ptrdiff_t>(steps.size()));
}

TEST_F(RecoveryJournalTest, ByteCopiesAreFlushedBeforeTheirJournalAndTheJournalGoesFirst) {
  // A member's byte copy is what a rollback restores the file from: the journal
  // that names it must never reach the disk before the copy does.
  // The copy is the owner's alone, whatever the file's mode, which it records.
  test::write_text(dir_ / "a.jpg", "original bytes");
  // 0664 differs from the 0600 of the copy, so the recorded mode cannot be mistaken for that of
  // the backup file.
  fs::permissions(dir_ / "a.jpg", static_cast<fs::perms>(0664));
  // An empty progress callback is accepted. The predicate after it selects the groups whose
  // members get byte copies; the first test passes none and its journal lists no such copies.
  auto opened = begin_compound_recovery_journal(io_, root(), {group("a")}, previous_, created_, {},
                                                [](const CompoundGroup&) { return true; });
  ASSERT_TRUE(opened.ok()) << opened.error();
  const fs::path t = opened->at("a").transaction_dir;
  EXPECT_EQ(test::read_text(t / "member-0.bin"), "original bytes");
  auto journal = read_recovery_journal(t);
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_EQ(journal->exact_file_backups,
            (std::vector<ExactFileBackup>{
                {"a", (dir_ / "a.jpg").string(), "member-0.bin", 0664, testing::identity_of(dir_ / "a.jpg"), {}}}));
  EXPECT_EQ(test::file_mode(t / "member-0.bin"), 0600u);
  EXPECT_EQ(test::file_mode(t), 0700u);
  constexpr Durability J = Durability::journal;
  // The whole list must match, so an extra step fails as well. Writing under a temporary name,
  // flushing and then renaming means that a stop midway leaves either no journal.json or a
  // complete one. Flushing the folder makes the new name last, and flushing the root does the same
  // for the folder.
  EXPECT_EQ(io_.steps(), (std::vector<test::FileStep>{{"create_folders", root(), J},
                                                       {"create_new_folder", t, J},
                                                       {"flush_file", t / "member-0.bin", J},
                                                       {"write", t / "journal.tmp", J},
                                                       {"flush_file", t / "journal.tmp", J},
                                                       {"rename", t / "journal.json", J},
                                                       {"flush_folder", t, J},
                                                       {"flush_folder", root(), J}}));

  io_.clear();
  // With the journal removed first, a stop partway through the tree removal leaves no journal that
  // names backups already deleted.
  ASSERT_TRUE(remove_compound_transaction(io_, t).ok());
  EXPECT_EQ(io_.steps(), (std::vector<test::FileStep>{
                             {"remove", t / "journal.json", J}, {"remove_tree", t, J}, {"flush_folder", root(), J}}));
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(RecoveryJournalTest, FailuresLeaveNoFolderOfTheCall) {
  const CompoundGroup a = group("a");
  // A recorded .ims-props that is gone has nothing to restore: no snapshot.
  const CompoundGroup gone = group("gone", (dir_ / "gone.ims-props").string());
  // One that exists but cannot be read fails the whole call.
  fs::create_directories(dir_ / "dir.ims-props");
  const CompoundGroup unreadable = group("u", (dir_ / "dir.ims-props").string());
  // The two usable groups come before the unreadable one, so an empty root afterwards shows that
  // nothing made for them outlives the failure.
  auto failed = begin_compound_recovery_journal(io_, root(), {a, gone, unreadable}, previous_, created_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind((dir_ / "dir.ims-props").string() + ": cannot snapshot .ims-props for recovery: ", 0),
            0u)
      << failed.error();
  EXPECT_EQ(folder_count(), 0u);

  CompoundGroup missing = group("m");
  // `group` has just stored this entry; erasing it gives a group whose old metadata is unknown.
  previous_.erase("m");
  failed = begin_compound_recovery_journal(io_, root(), {a, missing}, previous_, created_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "m.jpg: cannot create recovery journal; original metadata is missing for " +
                                missing.asset.full_path + ".");
  EXPECT_EQ(folder_count(), 0u);

  // The first failing group in order is the one reported, whichever step failed.
  failed = begin_compound_recovery_journal(io_, root(), {a, unreadable, missing}, previous_, created_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind((dir_ / "dir.ims-props").string() + ": ", 0), 0u) << failed.error();
  EXPECT_EQ(folder_count(), 0u);

  // The vanished .ims-props does not prevent a transaction, it only leaves the sidecar field
  // empty.
  auto ok = begin_compound_recovery_journal(io_, root(), {gone}, previous_, created_);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(read_recovery_journal(ok->at("gone").transaction_dir)->sidecar);

  // The root is cleared first, so its absence afterwards proves that an empty list of groups
  // succeeds without creating even the root.
  fs::remove_all(root());
  ok = begin_compound_recovery_journal(io_, root(), {}, previous_, created_);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RecoveryJournalTest, ReaderAcceptsOptionalKeysAndRefusesBrokenDocuments) {
  // Holds the required keys but no closing brace, so each case can append its own ending: an extra
  // or optional key, a repeated key, or text after the end.
  const std::string head =
      R"({"version":2,"transactionId":"t","createdAtUtc":"c","logicalAssetId":"a","logicalFileName":"a.jpg",)"
      R"("members":[],"catalogMemberIds":[],"previousMetadata":[],)"
      R"("targetMetadata":{"assetId":"a","title":"","description":"","keywords":[]})";
  const fs::path folder = dir_ / "t";
  fs::create_directories(folder);
  // Overwrites the same journal.json each time, which lets the broken cases share one error
  // prefix.
  auto read = [&](const std::string& text) {
    test::write_text(folder / "journal.json", text);
    return read_recovery_journal(folder);
  };
  auto minimal = read(head + R"(,"extra":1})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  // The reader hands back version 2 as it stands; it does not insist on the 1 that new journals
  // carry. The unknown key `extra` is ignored.
  EXPECT_EQ(minimal->version, 2u);
  EXPECT_FALSE(minimal->sidecar);
  EXPECT_TRUE(minimal->mie_backups.empty());
  EXPECT_TRUE(minimal->exact_file_backups.empty());

  auto mie = read(head + R"(,"sidecar":null,"mieBackups":[{"memberId":"m","originalPath":"/p","backupFile":"b"}]})");
  ASSERT_TRUE(mie.ok()) << mie.error();
  // The fourth field is absent from the JSON and reads as false.
  EXPECT_EQ(mie->mie_backups, (std::vector<MieBackup>{{"m", "/p", "b", false}}));

  const std::string prefix = (folder / "journal.json").string() + ": ";
  // One document repeats transactionId, one is followed by a second document, and one lacks
  // required keys. Each error must start with the path of the journal.
  for (const std::string& broken : {head + R"(,"transactionId":"u"})", head + "} {}",
                                    std::string(R"({"version":1,"transactionId":"t"})")}) {
    auto r = read(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

TEST_F(RecoveryJournalTest, RemovalRefusesWhatIsNotAFolder) {
  // An absent folder counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_compound_transaction(io_, dir_ / "nothing").ok());
  test::write_text(dir_ / "file", "x");
  fs::create_directories(dir_ / "target");
  // The link leads to a real directory, so a check that follows links would accept it; the refusal
  // shows that the entry itself is examined.
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  for (const char* name : {"file", "link"}) {
    Status st = remove_compound_transaction(io_, dir_ / name);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), (dir_ / name).string() + " is not a directory");
    // `symlink_status` looks at the link, where a plain `exists` on the path would answer for its
    // target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / name)));
  }
  test::write_text(dir_ / "target" / "inner", "x");
  // A folder that holds no journal.json is removed too, along with its contents.
  EXPECT_TRUE(remove_compound_transaction(io_, dir_ / "target").ok());
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST(CompoundFileOps, ByteComparisonAndSyncedCopy) {
  test::TempDir dir;
  test::write_text(dir / "a", "abcdef");
  test::write_text(dir / "b", "abcdeg");
  test::write_text(dir / "e1", "");
  test::write_text(dir / "e2", "");
  test::write_text(dir / "long", "abcdefg");
  // The first pair has equal lengths and differs in the sixth byte. The second agrees on all six
  // bytes and differs only in length, so a comparison that stopped at the shorter file would
  // wrongly call it equal.
  EXPECT_FALSE(*files_equal_chunked(dir / "a", dir / "b"));
  EXPECT_FALSE(*files_equal_chunked(dir / "a", dir / "long"));
  EXPECT_TRUE(*files_equal_chunked(dir / "e1", dir / "e2"));
  EXPECT_EQ(files_equal_chunked(dir / "none", dir / "a").error(),
            (dir / "none").string() + ": No such file or directory (os error 2)");

  // Larger than one comparison chunk, differing only in the last byte.
  std::string big(3 * 1024 * 1024 + 5, 'x');
  test::write_text(dir / "big", big);
  RealFileIo io;
  const auto exactly = platform::CopyMode::exactly(0600);
  ASSERT_TRUE(copy_file_synced(io, Durability::journal, dir / "big", dir / "copy", exactly).ok());
  EXPECT_TRUE(*files_equal_chunked(dir / "big", dir / "copy"));
  big.back() = 'y';
  test::write_text(dir / "copy", big);
  EXPECT_FALSE(*files_equal_chunked(dir / "big", dir / "copy"));
  EXPECT_EQ(copy_file_synced(io, Durability::journal, dir / "none", dir / "c", exactly).error(),
            (dir / "none").string() + ": No such file or directory (os error 2)");
  // A copy cut short names both files.
  test::HeldFileSize limit(1024 * 1024);
  // Without the cap in force the copy would succeed and the next check would say nothing about a
  // cut one.
  ASSERT_TRUE(limit.held());
  EXPECT_EQ(copy_file_synced(io, Durability::journal, dir / "big", dir / "cut", exactly).error(),
            (dir / "big").string() + " -> " + (dir / "cut").string() + ": File too large (os error 27)");
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
