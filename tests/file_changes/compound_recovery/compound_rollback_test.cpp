#include "file_changes/compound_recovery/compound_rollback.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/commits.h"
#include "lib/json/codec.h"
#include "lib/uuid.h"
#include "media/exiftool/exiftool_leftover.h"
#include "support/file_holder.h"
#include "support/file_mode.h"
#include "support/file_mutation.h"
#include "support/recording_file_io.h"

namespace quillet::file_changes::compound_recovery {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

using models::AssetMetadata;
using testing::kJpgId;

class CompoundRecovery : public testing::CompoundFixture {
 protected:
  // A transaction folder for `journal` as the writer leaves it (no journal file
  // when `text` is empty and no journal is given).
  fs::path write_journal(RecoveryJournal journal) {
    if (journal.transaction_id.empty()) journal.transaction_id = new_uuid_v4();
    const fs::path folder = recovery_root() / journal.transaction_id;
    fs::create_directories(folder);
    test::write_text(folder / "journal.json", json::to_json_pretty(journal));
    return folder;
  }

  // The journal of a one-file asset whose file held "Old" before the write.
  RecoveryJournal journal_for(const models::Asset& member) {
    RecoveryJournal j;
    j.transaction_id = new_uuid_v4();
    j.created_at_utc = "2026-01-01T00:00:00.000Z";
    j.logical_asset_id = member.id;
    j.logical_file_name = member.file_name;
    j.members = {member};
    j.catalog_member_ids = {member.id};
    j.previous_metadata = {AssetMetadata{member.id, "Old", "", {"old"}}};
    j.target_metadata = AssetMetadata{member.id, "New", "", {}};
    return j;
  }

  Status guard() { return quillet::testing::try_file_mutation(services()); }
};

TEST_F(CompoundRecovery, UnsupportedVersionBlocksWithTheLogicalFileName) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  RecoveryJournal j = journal_for(catalogue(kJpgId, jpg));
  j.version = 2;
  const fs::path folder = write_journal(j);
  add_marker("elsewhere");

  Status st = guard();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Filesystem mutation is blocked by metadata recovery: Compound metadata recovery is incomplete: "
            "a.jpg: unsupported recovery journal version 2");
  EXPECT_TRUE(fs::exists(folder / "journal.json"));
  EXPECT_EQ(marker_count(), 1);
}

TEST_F(CompoundRecovery, UncommittedTransactionIsRolledBackCommittedOneOnlyRemoved) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  test::exiftool_set(jpg, {"-XMP-dc:Title=New"});
  models::Asset member = catalogue(kJpgId, jpg);
  const fs::path props = media_ / "a.ims-props";
  member.ims_props_path = props.string();
  commit(AssetMetadata{kJpgId, "Committed", "", {"kept"}});

  RecoveryJournal j = journal_for(member);
  const std::string before = std::string(R"({"assetId":")") + kJpgId + R"(","props":{"":{"title":"before"}}})";
  j.sidecar = SidecarBackup{kJpgId, props.string(), "sidecar.bin"};
  const fs::path folder = write_journal(j);
  test::write_text(folder / "sidecar.bin", before);
  test::write_text(props, R"({"assetId":"changed"})");
  test::write_text(recovery_root() / "stray-file", "ignored");
  add_marker("leftover");

  ASSERT_TRUE(guard().ok());
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
  EXPECT_EQ(test::read_text(props), before);
  EXPECT_EQ(committed(kJpgId), (AssetMetadata{kJpgId, "Committed", "", {"kept"}}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(marker_count(), 0);
  EXPECT_EQ(db::testing::text_of(db_, "SELECT imstocker_asset_id FROM assets"), kJpgId);

  // The same state with its marker: the catalog commit happened, the file keeps
  // what was written and only the folder goes.
  test::exiftool_set(jpg, {"-XMP-dc:Title=New"});
  RecoveryJournal done = journal_for(member);
  const fs::path done_folder = write_journal(done);
  ok(db::commit_file_metadata(pool(), revision_, {AssetMetadata{kJpgId, "New", "", {}}}, {done.transaction_id}));
  auto count = recover_pending_compound_transactions(services());
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "New");
  EXPECT_FALSE(fs::exists(done_folder));
  EXPECT_EQ(marker_count(), 0);
}

TEST_F(CompoundRecovery, UnfinishedAndUnreadableJournals) {
  add_marker("m1");
  const fs::path unfinished = recovery_root() / "unfinished";
  fs::create_directories(unfinished);
  test::write_text(unfinished / "journal.tmp", "{");
  auto count = recover_pending_compound_transactions(services());
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_EQ(marker_count(), 0);

  add_marker("m2");
  for (const char* name : {"bad1", "bad2"}) {
    fs::create_directories(recovery_root() / name);
    test::write_text(recovery_root() / name / "journal.json", "not json");
  }
  count = recover_pending_compound_transactions(services());
  ASSERT_FALSE(count.ok());
  const std::string& e = count.error();
  EXPECT_EQ(e.rfind("Compound metadata recovery is incomplete: ", 0), 0u) << e;
  EXPECT_NE(e.find((recovery_root() / "bad1" / "journal.json").string() + ": "), std::string::npos) << e;
  EXPECT_NE(e.find(" | "), std::string::npos) << e;
  EXPECT_TRUE(fs::exists(recovery_root() / "bad1"));
  EXPECT_EQ(marker_count(), 1);

  fs::remove_all(recovery_root());
  test::write_text(recovery_root(), "a file");
  count = recover_pending_compound_transactions(services());
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), recovery_root().string() + " is not a directory");
  EXPECT_EQ(marker_count(), 1);

  fs::remove(recovery_root());
  count = recover_pending_compound_transactions(services());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(marker_count(), 0);
}

// A member that is not at its path any more. Where its folder can be listed,
// another writer deleted or replaced it: it is left and named, the other member is
// put back and the transaction goes. Where the folder itself is gone (an unplugged
// disk), the file may come back with it: the rollback fails and keeps the folder
// for the next pass.
TEST_F(CompoundRecovery, AMemberGoneFromAListedFolderIsLeftOneWhoseFolderIsGoneIsTriedAgain) {
  struct Case {
    const char* name;
    fs::path path;
    void (*make)(const fs::path&);
    bool left;
  };
  const std::vector<Case> cases = {
      {"deleted", media_ / "gone.jpg", [](const fs::path&) {}, true},
      {"a folder in its place", media_ / "folder.jpg", [](const fs::path& p) { fs::create_directories(p / "x"); },
       true},
      {"an empty folder in its place", media_ / "empty.jpg", [](const fs::path& p) { fs::create_directories(p); },
       true},
      {"a link in its place", media_ / "link.jpg",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "a.jpg", p); }, true},
      {"its folder gone", media_ / "unplugged" / "gone.jpg", [](const fs::path&) {}, false},
      {"its folder a file", media_ / "file" / "gone.jpg", [](const fs::path& p) { test::write_text(p.parent_path(), "x"); },
       false},
  };
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const models::Asset member = catalogue(kJpgId, jpg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::exiftool_set(jpg, {"-XMP-dc:Title=New"});
    models::Asset missing = member;
    missing.id = "gone";
    missing.full_path = c.path.string();
    c.make(c.path);
    RecoveryJournal j = journal_for(member);
    j.members.push_back(missing);
    j.previous_metadata.push_back(AssetMetadata{"gone", "", "", {}});
    const fs::path folder = write_journal(j);

    auto st = rollback_compound_journal_at(services(), folder);
    EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
    if (c.left) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(*st, std::vector<std::string>{"quillet:metadataChangedElsewhere|" + missing.full_path});
      EXPECT_FALSE(fs::exists(folder));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "embedded rollback was not verified; missing: " + missing.full_path +
                                "; errors: quillet:fileMissing|" + missing.full_path);
      EXPECT_TRUE(fs::exists(folder));
      fs::remove_all(folder);
    }
  }
}

// A byte restore gives the file back the mode it had when its copy was made, on its
// temporary before the rename, but never more than the file has at the restore; a
// journal of the shape of before, which recorded no mode, restores as it always
// did: the backup's bits less the umask.
TEST_F(CompoundRecovery, AByteRestoreGivesBackTheModeTheFileHad) {
  const fs::path jpg = media_ / "a.jpg";
  const fs::path props = media_ / "a.ims-props";
  test::write_text(jpg, "written");
  models::Asset member = catalogue(kJpgId, jpg);
  member.ims_props_path = props.string();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> recorded;
    mode_t backups;  // the mode of the byte copies in the folder
    mode_t now;      // the files' at the restore
    mode_t want;
  };
  constexpr const char* kBefore = R"({"assetId":"before"})";
  const Case cases[] = {
      {"a private file comes back private", 0600, 0600, 0666, 0600},
      {"a group-readable file comes back so", 0640, 0600, 0666, 0640},
      {"a file made private since stays private", 0644, 0600, 0600, 0600},
      {"a file narrowed since takes both narrowings", 0664, 0600, 0646, 0644},
      {"a journal without the mode", std::nullopt, 0644, 0666, 0644 & ~027},
  };
  const mode_t umask_before = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& file : {jpg, props}) {
      test::write_text(file, "written");
      fs::permissions(file, static_cast<fs::perms>(c.now));
    }
    RecoveryJournal j = journal_for(member);
    j.exact_file_backups = {ExactFileBackup{kJpgId, jpg.string(), "member-0.bin", c.recorded}};
    j.sidecar = SidecarBackup{kJpgId, props.string(), "sidecar.bin", c.recorded};
    const fs::path folder = write_journal(j);
    if (!c.recorded) EXPECT_EQ(test::read_text(folder / "journal.json").find("\"mode\""), std::string::npos);
    for (const char* backup : {"member-0.bin", "sidecar.bin"}) {
      test::write_text(folder / backup, kBefore);
      fs::permissions(folder / backup, static_cast<fs::perms>(c.backups));
    }
    Status st = guard();
    ASSERT_TRUE(st.ok()) << st.error();
    for (const fs::path& file : {jpg, props}) {
      EXPECT_EQ(test::read_text(file), kBefore) << file;
      EXPECT_EQ(test::file_mode(file), c.want) << file;
    }
    EXPECT_FALSE(fs::exists(folder));
  }
  ::umask(umask_before);
}

// A byte copy is not put back over a member another writer deleted, and an MIE
// backup is not restored into one: the journal goes with the member left.
TEST_F(CompoundRecovery, ABackupIsNotRestoredWhereTheMemberWasDeleted) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const models::Asset member = catalogue(kJpgId, jpg);
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "byte copy" : "MIE backup");
    test::make_jpeg(jpg);
    RecoveryJournal j = journal_for(member);
    if (exact) {
      j.exact_file_backups = {ExactFileBackup{kJpgId, jpg.string(), "member-0.bin"}};
    } else {
      j.mie_backups = {MieBackup{kJpgId, jpg.string(), "a.mie", true}};
    }
    const fs::path folder = write_journal(j);
    test::write_text(folder / (exact ? "member-0.bin" : "a.mie"), "before");
    fs::remove(jpg);

    auto st = rollback_compound_journal_at(services(), folder);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(*st, std::vector<std::string>{"quillet:metadataChangedElsewhere|" + jpg.string()});
    EXPECT_FALSE(fs::exists(jpg));
    EXPECT_FALSE(fs::exists(folder));
  }
}

// What the operation's own write does to a member, noted in its journal entry as
// the operation notes it: ExifTool's rename of another inode over it.
void write_and_note(const fs::path& file, ExactFileBackup& entry) {
  testing::replace_by_rename(file, "written");
  entry.written.push_back(testing::identity_of(file));
}

void append_theirs(const fs::path& file) { std::ofstream(file, std::ios::app) << " and theirs"; }

// A byte copy goes back over the file it was made of, or over what the operation's
// own writes left there as its journal noted them; any other file at the path is
// another writer's and stays, named. Where a write may have been cut before it
// was noted, the metadata decides, as for a journal that recorded no identity.
TEST_F(CompoundRecovery, ABytesRestoreGoesOverOnlyTheFilesTheOperationKnows) {
  using testing::replace_by_rename;
  struct Case {
    const char* name;
    // What happens to the file after its copy was made, and to its journal entry.
    void (*after_copy)(const fs::path& file, ExactFileBackup& entry);
    bool restored;
  };
  const Case cases[] = {
      {"the original, untouched", [](const fs::path&, ExactFileBackup&) {}, true},
      {"the original, appended to in place", [](const fs::path& f, ExactFileBackup&) { append_theirs(f); }, false},
      {"what a noted write left", write_and_note, true},
      {"what a noted write left, copied back with its times on another inode",
       [](const fs::path& f, ExactFileBackup& e) {
         write_and_note(f, e);
         e.writes_ended = true;
         const fs::file_time_type kept = fs::last_write_time(f);
         replace_by_rename(f, "written");
         fs::last_write_time(f, kept);
       },
       true},
      {"a write cut before it was noted, on the inode the original had",
       [](const fs::path& f, ExactFileBackup& e) {
         write_and_note(f, e);
         replace_by_rename(f, "rewritten");
         e.identity->inode = testing::identity_of(f).inode;
       },
       true},
      {"what a noted write left, appended to since",
       [](const fs::path& f, ExactFileBackup& e) {
         write_and_note(f, e);
         append_theirs(f);
       },
       false},
      {"another file over it once the writes ended",
       [](const fs::path& f, ExactFileBackup& e) {
         write_and_note(f, e);
         e.writes_ended = true;
         replace_by_rename(f, "theirs, longer");
       },
       false},
      {"another file over it while ExifTool was cut writing it",
       [](const fs::path& f, ExactFileBackup&) {
         replace_by_rename(f, "theirs, longer");
         test::write_text(media::exiftool::exiftool_leftover_path(f.string()), "partial");
       },
       false},
      {"a write cut before it was noted", [](const fs::path& f, ExactFileBackup&) { replace_by_rename(f, "written"); },
       true},
      {"the copy's bytes, which a killed restore put there",
       [](const fs::path& f, ExactFileBackup& e) {
         write_and_note(f, e);
         e.writes_ended = true;
         replace_by_rename(f, "before");
       },
       true},
      {"a journal that recorded no identity",
       [](const fs::path& f, ExactFileBackup& e) {
         e.identity.reset();
         append_theirs(f);
       },
       true},
  };
  const fs::path jpg = media_ / "a.jpg";
  test::write_text(jpg, "before");
  const models::Asset member = catalogue(kJpgId, jpg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(jpg, "before");
    RecoveryJournal j = journal_for(member);
    ExactFileBackup entry{kJpgId, jpg.string(), "member-0.bin", 0644, testing::identity_of(jpg), {}};
    c.after_copy(jpg, entry);
    const std::string there = test::read_text(jpg);
    j.exact_file_backups = {entry};
    const fs::path folder = write_journal(j);
    test::write_text(folder / "member-0.bin", "before");

    auto st = rollback_compound_journal_at(services(), folder);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(media::exiftool::exiftool_leftover_path(jpg.string())));
    if (c.restored) {
      EXPECT_TRUE(st->empty()) << ::testing::PrintToString(*st);
      EXPECT_EQ(test::read_text(jpg), "before");
    } else {
      EXPECT_EQ(*st, std::vector<std::string>{"quillet:metadataChangedElsewhere|" + jpg.string()});
      EXPECT_EQ(test::read_text(jpg), there);
    }
  }
}

// Rolled back together, each transaction keeps its own outcome: the one that
// cannot be verified keeps its folder, the others go. A journal whose member
// ExifTool cannot be given fails the shared run as a whole; the others are then
// rolled back one by one, and only it stays.
TEST_F(CompoundRecovery, TransactionsRolledBackTogetherKeepTheirOwnOutcomes) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (int i = 0; i < 3; ++i) {
    files.push_back(test::make_jpeg(media_ / ("p" + std::to_string(i) + ".jpg")));
    test::exiftool_set(files.back(), {"-XMP-dc:Title=New"});
    folders.push_back(write_journal(journal_for(catalogue("id-" + std::to_string(i), files.back()))));
  }
  models::Asset unplugged = test::asset("unplugged", media_ / "unplugged" / "u.jpg");
  unplugged.file_name = "u.jpg";
  const fs::path kept = write_journal(journal_for(unplugged));

  RollbackOutcomes rolled = rollback_compound_journals_at(services(), {folders[0], kept, folders[1], folders[2]});
  ASSERT_EQ(rolled.size(), 4u);
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(rolled[i].ok()) << rolled[i].error();
  ASSERT_FALSE(rolled[1].ok());
  EXPECT_EQ(rolled[1].error(), "embedded rollback was not verified; missing: " + unplugged.full_path +
                                   "; errors: quillet:fileMissing|" + unplugged.full_path);
  for (const fs::path& file : files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(kept);

  const fs::path odd = test::make_jpeg(media_ / "line\nbreak.jpg");
  for (const fs::path& file : files) test::exiftool_set(file, {"-XMP-dc:Title=New"});
  folders.clear();
  for (int i = 0; i < 3; ++i) folders.push_back(write_journal(journal_for(catalogue("id-" + std::to_string(i), files[i]))));
  const fs::path poisoned = write_journal(journal_for(test::asset("odd", odd)));
  rolled = rollback_compound_journals_at(services(), {folders[0], poisoned, folders[1], folders[2]});
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(rolled[i].ok()) << rolled[i].error();
  ASSERT_FALSE(rolled[1].ok());
  EXPECT_EQ(rolled[1].error().rfind("quillet:exiftoolArgsNewline", 0), 0u) << rolled[1].error();
  for (const fs::path& file : files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(poisoned));
}

TEST_F(CompoundRecovery, MieBackupsReplaceTheMetadataRewrite) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  test::exiftool_set(jpg, {"-XMP-dc:Title=FromBackup", "-EXIF:Artist=Ann"});
  RecoveryJournal j = journal_for(catalogue(kJpgId, jpg));
  j.mie_backups = {MieBackup{kJpgId, jpg.string(), "a.mie", false}};
  const fs::path folder = write_journal(j);
  test::run_ok("exiftool", {"-q", "-o", (folder / "a.mie").string(), jpg.string()});
  test::exiftool_set(jpg, {"-all=", "-XMP-dc:Title=New"});

  auto st = rollback_compound_journal_at(services(), folder);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->empty());
  // The backup's state, not the journal's previous title "Old".
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "FromBackup");
  EXPECT_EQ(test::exiftool_print(jpg, "-EXIF:Artist"), "Ann");
  EXPECT_FALSE(fs::exists(folder));
}

// A kill in the middle of ExifTool's write leaves its temporary file beside the
// member, and ExifTool refuses every later write of it, the rollback's included,
// while the member still holds the new title. The rollback removes the leftover
// when no process holds it. One that a live process holds is another writer's:
// the member is left to it, named as changed elsewhere, and the transaction does
// not wait for it, keeping every file change of the profile waiting too.
TEST_F(CompoundRecovery, RollbackClearsTheLeftoverOfADeadExifToolAndLeavesALiveOnesMember) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const models::Asset member = catalogue(kJpgId, jpg);
  const std::string leftover = media::exiftool::exiftool_leftover_path(jpg.string());
  {
    test::exiftool_set(jpg, {"-XMP-dc:Title=New"});
    test::write_bytes(leftover, "being written");
    const fs::path folder = write_journal(journal_for(member));
    test::FileHolder writer(leftover);
    ::testing::internal::CaptureStderr();
    const Status recovered = guard();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_NE(log.find(leftover + ": ExifTool's temporary file is in the way of writing " + jpg.string() +
                       "; it is held open by process " + std::to_string(writer.pid()) +
                       " (another ExifTool may be writing the file): try again when it has finished\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("a.jpg: quillet:metadataChangedElsewhere|" + jpg.string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(leftover), "being written");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "New");
  }

  test::write_bytes(leftover, "partial copy");
  const fs::path folder = write_journal(journal_for(member));
  ::testing::internal::CaptureStderr();
  const Status recovered = guard();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_NE(log.find("Removed ExifTool's leftover temporary file " + leftover + ": no process holds it open\n"),
            std::string::npos) << log;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
  EXPECT_FALSE(fs::exists(folder));
}

// Another program or instance wrote a member after this operation began: it holds
// neither its previous values nor the targets. The rollback puts the other member
// back, leaves that one and the asset's .ims-props file as the other writer made
// them, and says so: to the command as a coded error, at start-up on standard error.
TEST_F(CompoundRecovery, AMemberAnotherWriterChangedIsLeftWithTheImsProps) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto other = test::make_jpeg(media_ / "b.jpg");
  const models::Asset member = catalogue(kJpgId, jpg);
  const models::Asset second = catalogue(testing::kEpsId, other);
  const fs::path props = media_ / "a.ims-props";
  auto journal_of_both = [&] {
    RecoveryJournal j = journal_for(member);
    j.members.push_back(second);
    j.previous_metadata.push_back(AssetMetadata{second.id, "Old", "", {"old"}});
    j.sidecar = SidecarBackup{kJpgId, props.string(), "sidecar.bin"};
    const fs::path folder = write_journal(j);
    test::write_text(folder / "sidecar.bin", R"({"assetId":"before"})");
    test::exiftool_set(jpg, {"-XMP-dc:Title=New"});
    test::exiftool_set(other, {"-XMP-dc:Title=Elsewhere"});
    test::write_text(props, R"({"assetId":"elsewhere"})");
    return folder;
  };

  const fs::path folder = journal_of_both();
  auto left = rollback_compound_journal_at(services(), folder);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(*left, std::vector<std::string>{"quillet:metadataChangedElsewhere|" + other.string()});
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
  EXPECT_EQ(test::exiftool_print(other, "-XMP:Title"), "Elsewhere");
  EXPECT_EQ(test::read_text(props), R"({"assetId":"elsewhere"})");
  EXPECT_FALSE(fs::exists(folder));

  const fs::path pending = journal_of_both();
  ::testing::internal::CaptureStderr();
  const Status recovered = guard();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_NE(log.find("a.jpg: quillet:metadataChangedElsewhere|" + other.string() + "\n"), std::string::npos) << log;
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "Old");
  EXPECT_EQ(test::exiftool_print(other, "-XMP:Title"), "Elsewhere");
  EXPECT_FALSE(fs::exists(pending));
}

// The recovery guard's rollbacks and removals through the seam of the services it
// runs on.
class CompoundRecoverySeam : public db::testing::RecordingSeam<CompoundRecovery> {
 protected:
  // The steps but the catalog's commits, a restore's temporary file under one name.
  std::vector<test::FileStep> file_steps() const {
    std::vector<test::FileStep> out = io_->file_steps();
    for (test::FileStep& step : out) {
      const std::string name = step.path.filename().string();
      if (name.starts_with(".a.jpg.vantorel-recovery-") && name.ends_with(".tmp"))
        step.path.replace_filename(".a.jpg.vantorel-recovery-*.tmp");
    }
    return out;
  }
};

// A member judged the operation's own is replaced only if it is still the same file
// once its copy's bytes are written beside it: one another writer changed in the
// meantime stays, and the restore's temporary file goes.
TEST_F(CompoundRecoverySeam, AMemberChangedWhileItsBytesAreCopiedIsLeft) {
  const fs::path original = media_ / "a.jpg";
  test::write_text(original, "written");
  const models::Asset member = catalogue(kJpgId, original);
  RecoveryJournal j = journal_for(member);
  j.exact_file_backups = {ExactFileBackup{kJpgId, original.string(), "member-0.bin", 0644,
                                          testing::identity_of(original), {}}};
  const fs::path folder = write_journal(j);
  test::write_text(folder / "member-0.bin", "before");
  io_->before_each_step([&](const test::FileStep& step) {
    if (step.op == "flush_file" && step.path.filename().string().starts_with(".a.jpg.vantorel-recovery-"))
      append_theirs(original);
  });
  auto st = rollback_compound_journal_at(services(), folder);
  io_->before_each_step({});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(*st, std::vector<std::string>{"quillet:metadataChangedElsewhere|" + original.string()});
  EXPECT_EQ(test::read_text(original), "written and theirs");
  for (const auto& e : fs::directory_iterator(media_))
    EXPECT_EQ(e.path().filename().string().find(".vantorel-recovery-"), std::string::npos) << e.path();
}

TEST_F(CompoundRecoverySeam, RestoresAndRemovalsReachTheServicesSeamInOrder) {
  constexpr Durability J = Durability::journal;
  constexpr Durability R = Durability::replace;
  const fs::path original = media_ / "a.jpg";
  test::write_text(original, "written");
  const models::Asset member = catalogue(kJpgId, original);
  struct Case {
    const char* name;
    bool committed;
    std::vector<test::FileStep> (*expected)(const fs::path& media, const fs::path& original, const fs::path& folder);
    const char* bytes_after;
  };
  const std::vector<Case> cases = {
      {"an uncommitted write is undone from its byte copy", false,
       [](const fs::path& media, const fs::path& file, const fs::path& folder) {
         return std::vector<test::FileStep>{{"create_folders", media, R},
                                            {"flush_file", media / ".a.jpg.vantorel-recovery-*.tmp", R},
                                            {"rename", file, R},
                                            {"flush_folder", media, R},
                                            {"remove", folder / "journal.json", J},
                                            {"remove_tree", folder, J},
                                            {"flush_folder", folder.parent_path(), J}};
       },
       "before"},
      {"a committed one is only removed", true,
       [](const fs::path&, const fs::path&, const fs::path& folder) {
         return std::vector<test::FileStep>{{"remove", folder / "journal.json", J},
                                            {"remove_tree", folder, J},
                                            {"flush_folder", folder.parent_path(), J}};
       },
       "written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(original, "written");
    RecoveryJournal j = journal_for(member);
    j.exact_file_backups = {ExactFileBackup{kJpgId, original.string(), "member-0.bin"}};
    const fs::path folder = write_journal(j);
    test::write_text(folder / "member-0.bin", "before");
    if (c.committed) add_marker(j.transaction_id);
    io_->clear();
    Status st = guard();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(file_steps(), c.expected(media_, original, folder));
    EXPECT_EQ(test::read_text(original), c.bytes_after);
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
