/*
 * Publishes sidecars from catalog state and checks the bytes, the recorded state rows, the order
 * of file steps and the error texts. The entry points treat failure differently: the sync batch
 * and republishing all go on, republish_quillet_sidecars stops at the first failure, and the
 * many-at-once call answers with one Status per id. Assets whose paths differ only in extension
 * share a sidecar, which is published under one member's id. The path rule and the record of own
 * writes are tested without a catalog, the latter with times passed in.
 */
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/assets/sidecar_state.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata/commits.h"
#include "lib/fnv1a.h"
#include "sidecars/quillet_sidecar/ims_export.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/recording_file_io.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::read_bytes;

class SidecarPublishingTest : public SidecarFixture {};

// The sidecar context of a running program writes through its services' seam.
class SidecarSeamTest : public db::testing::RecordingSeam<SidecarFixture> {
 protected:
  // The steps but the catalog's commits; a temporary file is "<temp>" in its folder.
  std::vector<test::FileStep> file_steps() const {
    std::vector<test::FileStep> out = io_->file_steps();
    for (test::FileStep& step : out) {
      const std::string name = step.path.filename().string();
      // Temporary names hold changing parts such as a process id, so they are folded to one fixed
      // name that a literal path can match; the folder stays and is still compared. The journal's
      // temporary file has a constant name and is left alone.
      if (name.ends_with(".tmp") && name != "sidecar-republish.json.tmp") step.path.replace_filename("<temp>");
    }
    return out;
  }
};

// Compares the whole recorded list for each writer, so a step that bypassed the seam would show up
// as missing. The order matters as much as the steps: the content is flushed before the rename
// makes it visible, and the folder is flushed after it so that the new name lasts.
TEST_F(SidecarSeamTest, EveryWriterReachesTheContextsSeamWithItsGrade) {
  constexpr Durability J = Durability::journal;
  constexpr Durability R = Durability::replace;
  SidecarContext program = sidecar_context(services());
  add_file(kIdA, "photo.jpg");
  add_file(kIdB, "other.jpg");
  const fs::path temp = media_ / "<temp>";
  const fs::path journal = services().profile().sidecar_republish_journal_path();
  const fs::path journal_temp = journal.parent_path() / "sidecar-republish.json.tmp";
  const std::vector<test::FileStep> journal_written = {{"write", journal_temp, J},
                                                       {"flush_file", journal_temp, J},
                                                       {"rename", journal, J},
                                                       {"flush_folder", journal.parent_path(), J}};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<test::FileStep> expected;
  };
  // The cases share one catalog and folder and run in this order. The staged case uses kIdB
  // because a staged write needs a path with no sidecar yet, and the first case has already
  // created photo.quillet.
  const std::vector<Case> cases = {
      {"a sidecar published", [&] { ok(publish_and_record_quillet_sidecar(program, kIdA)); },
       {{"write", temp, R},
        {"flush_file", temp, R},
        {"rename", media_ / "photo.quillet", R},
        {"flush_folder", media_, R}}},
      {"a sidecar staged, published and recorded",
       [&] {
         // Begin, publish and record together give the same four file steps as a plain publish;
         // recording adds none of its own.
         StagedSidecarWrite staged = ok(begin_write_and_apply_quillet_sidecar(
             program, kIdB, ok(build_quillet_sidecar_document(pool(), kIdB))));
         ok(publish_staged_sidecar(staged));
         ok(record_staged_sidecar(program, staged));
       },
       {{"write", temp, R},
        {"flush_file", temp, R},
        {"rename", media_ / "other.quillet", R},
        {"flush_folder", media_, R}}},
      {"a change noted in the republish journal, then settled",
       [&] {
         // ASSERT_TRUE returns from this lambda only, so after a failed note the step comparison
         // in the loop still runs.
         Result<PendingRepublish> noted = PendingRepublish::note(program.journal, {kIdA});
         ASSERT_TRUE(noted.ok()) << noted.error();
         ok((*noted).settle());
       },
       [&] {
         // Called on the spot to build the list: noting and settling each rewrite the journal in
         // full, so the four steps are expected twice, eight in all.
         std::vector<test::FileStep> twice = journal_written;
         twice.insert(twice.end(), journal_written.begin(), journal_written.end());
         return twice;
       }()},
      {"an .ims-props file merged",
       [&] {
         // The merge replaces the very file it reads, so the source has to exist before the call.
         // This setup write has no entry among the expected steps.
         test::write_text(media_ / "photo.ims-props", R"({"assetId":"ims-1"})");
         EXPECT_EQ(merge_ims_props(program, {kIdA}).succeeded_asset_ids, std::vector<std::string>{kIdA});
       },
       {{"create_folders", media_, R},
        {"create_folders", media_, R},
        {"write", temp, R},
        {"flush_file", temp, R},
        {"rename", media_ / "photo.ims-props", R},
        {"flush_folder", media_, R}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the setup or the previous case recorded; without it the lists would pile up.
    io_->clear();
    c.run();
    EXPECT_EQ(file_steps(), c.expected);
  }
}

TEST(SidecarPathTest, ReplacesOnlyTheFileNamesLastExtension) {
  struct Case {
    const char* full_path;
    const char* sidecar;
  } cases[] = {{"/p/photo.jpg", "/p/photo.quillet"},      {"/p/clip.final.mp4", "/p/clip.final.quillet"},
               {"/p/noext", "/p/noext.quillet"},          {"/p/.hidden", "/p/.hidden.quillet"},
               {"/p/name.", "/p/name.quillet"},           {"/p.d/file", "/p.d/file.quillet"}};
  for (const Case& c : cases) {
    models::Asset a;
    a.full_path = c.full_path;
    EXPECT_EQ(quillet_sidecar_path(a), fs::path(c.sidecar)) << c.full_path;
  }
}

TEST_F(SidecarPublishingTest, PublishesOnceAndRecordsTheState) {
  const models::Asset a = add_file(kIdA, "photo.jpg");
  auto published = ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  const fs::path sidecar = media_ / "photo.quillet";
  EXPECT_EQ(published.first, kIdA);
  EXPECT_EQ(published.second, sidecar.string());
  // Metadata without values is written as {}, sections without content are left out, and no
  // newline ends the file. The same string is hashed for the state check below, so any change of
  // formatting breaks both expectations.
  const std::string expected = std::string("{\n  \"schema\": \"quillet-sidecar\",\n  \"version\": 1,\n  \"asset\": {\n") +
                               "    \"id\": \"" + kIdA + "\"\n  },\n  \"metadata\": {}\n}";
  EXPECT_EQ(read_bytes(sidecar), expected);
  EXPECT_TRUE(own_writes_.is_recent(sidecar, std::chrono::seconds(4)));

  std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdA));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sidecar_path, sidecar.string());
  EXPECT_EQ(state->content_hash, fnv1a_64_hex(expected));
  EXPECT_EQ(state->modified_at_utc.size(), 24u) << state->modified_at_utc;  // milliseconds and Z
  const auto mtime = fs::last_write_time(sidecar);

  // The same catalog state again: nothing written, nothing noted.
  OwnSidecarWrites fresh;
  // Shares the pool, revision, journal and file access with ctx() but starts with an empty record
  // of own writes. The record in ctx() still holds the first publish, so only a fresh one can show
  // that the second publish noted nothing.
  SidecarContext again{pool(), revision_, fresh, ctx().journal, ctx().file_io};
  ok(publish_and_record_quillet_sidecar(again, kIdA));
  EXPECT_EQ(fs::last_write_time(sidecar), mtime);
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(ok(db::load_sidecar_state(pool(), kIdA)), state);
}

TEST_F(SidecarPublishingTest, BatchReportsEachFailureAndGoesOn) {
  add_file(kIdA, "newer.jpg");
  add_file(kIdB, "fine.jpg");
  test::write_text(media_ / "newer.quillet", "{\"version\":2}");
  const std::string missing = "44444444-4444-4444-8444-444444444444";

  // The id in the middle has no asset and the first has a sidecar that may not be replaced, yet
  // the last is still published. Failures keep the order of the request.
  SidecarBatchResult result = sync_quillet_sidecar_batch(ctx(), {kIdA, missing, kIdB});
  EXPECT_EQ(result.succeeded_asset_ids, std::vector<std::string>{kIdB});
  ASSERT_EQ(result.failures.size(), 2u);
  EXPECT_EQ(result.failures[0].asset_id, kIdA);
  EXPECT_EQ(result.failures[0].file_name, "newer.jpg");
  EXPECT_EQ(result.failures[0].error, "quillet:profileNewer|" + (media_ / "newer.quillet").string());
  EXPECT_EQ(result.failures[1].asset_id, missing);
  // With no asset there is no file name to report, so the id takes its place.
  EXPECT_EQ(result.failures[1].file_name, missing);
  EXPECT_EQ(result.failures[1].error, "Asset not found: " + missing);
  EXPECT_EQ(read_bytes(media_ / "newer.quillet"), "{\"version\":2}");
  EXPECT_FALSE(ok(db::load_sidecar_state(pool(), kIdA)));

  // Republishing stops at the first failure: the asset after it is not tried.
  add_file(kIdC, "later.jpg");
  // kIdB passes, which makes kIdA the first failure. Its error comes back as it is, without the id
  // in front that republishing all adds.
  Status st = republish_quillet_sidecars(ctx(), {kIdB, kIdA, kIdC});
  EXPECT_EQ(st.error(), "quillet:profileNewer|" + (media_ / "newer.quillet").string());
  EXPECT_FALSE(fs::exists(media_ / "later.quillet"));
}

TEST_F(SidecarPublishingTest, ManyAtOnceAnswerEachIdAndWriteASharedSidecarOnce) {
  add_file(kIdA, "a.eps", "eps", models::AssetType::Vector);
  add_file(kIdB, "a.jpg", "jpg");
  add_file(kIdC, "newer.jpg");
  test::write_text(media_ / "newer.quillet", "{\"version\":2}");
  const std::string missing = "44444444-4444-4444-8444-444444444444";

  // Each answer stands at the position of its id. kIdB and kIdA share a.quillet, so positions 0
  // and 3 both report success for a single file.
  const std::vector<Status> published = publish_and_record_quillet_sidecars(ctx(), {kIdB, missing, kIdC, kIdA});
  ASSERT_EQ(published.size(), 4u);
  EXPECT_TRUE(published[0].ok()) << published[0].error();
  EXPECT_EQ(published[1].error(), "Asset not found: " + missing);
  EXPECT_EQ(published[2].error(), "quillet:profileNewer|" + (media_ / "newer.quillet").string());
  EXPECT_TRUE(published[3].ok()) << published[3].error();

  // The shared sidecar carries the eps's id although the jpg came first in the request, and only
  // the eps gets a state row. The state's hash matches the bytes on disk.
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "a.quillet")).asset.id, kIdA);
  std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdA));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->content_hash, fnv1a_64_hex(read_bytes(media_ / "a.quillet")));
  EXPECT_FALSE(ok(db::load_sidecar_state(pool(), kIdB)));
  EXPECT_FALSE(ok(db::load_sidecar_state(pool(), kIdC)));
  EXPECT_EQ(read_bytes(media_ / "newer.quillet"), "{\"version\":2}");
  EXPECT_TRUE(publish_and_record_quillet_sidecars(ctx(), {}).empty());
}

TEST_F(SidecarPublishingTest, RepublishingAllGoesOnPastFailuresAndNamesEach) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "gone/b.jpg");
  add_file(kIdC, "c.jpg");
  // The asset stays in the catalog but its folder is gone, so it fails for another reason than the
  // version refusal of kIdA.
  fs::remove_all(media_ / "gone");
  test::write_text(media_ / "a.quillet", "{\"version\":2}");
  Status st = republish_all_quillet_sidecars(ctx());
  ASSERT_FALSE(st.ok());
  const std::string first = std::string(kIdA) + ": quillet:profileNewer|" + (media_ / "a.quillet").string() + " | ";
  // Failures are joined as "id: error | id: error". Searching backwards from position 0 tests for
  // a prefix; the check ends after the second id because the rest of that message comes from the
  // failed write.
  EXPECT_EQ(st.error().rfind(first + kIdB + ": ", 0), 0u) << st.error();
  EXPECT_EQ(st.error().find(kIdC), std::string::npos) << st.error();
  EXPECT_TRUE(ok(db::load_sidecar_state(pool(), kIdC)));
  EXPECT_TRUE(fs::exists(media_ / "c.quillet"));
}

// Publishing reads the sidecar that is already there, and one that cannot be parsed stops it.
// Overwriting would destroy whatever could still be recovered from the file. Only the path at the
// start of the error is checked, not the parser's wording.
TEST_F(SidecarPublishingTest, BrokenSidecarIsNeverOverwritten) {
  add_file(kIdA, "broken.jpg");
  test::write_text(media_ / "broken.quillet", "{\"schema\":");
  Result<PublishedQuilletSidecar> r = publish_quillet_sidecar(ctx(), kIdA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind((media_ / "broken.quillet").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(read_bytes(media_ / "broken.quillet"), "{\"schema\":");
}

TEST_F(SidecarPublishingTest, DocumentCarriesUserStatusesOfItsMarkersOnly) {
  add_file(kIdA, "photo.jpg");
  ok(db::commit_file_metadata(pool(), revision_, {{kIdA, "Title", "Desc", {"k1", "k2"}}}, {}));
  models::StatusDefinition mine;
  mine.name = "mine";
  mine.title = "Mine";
  mine.color = "#123456";
  ok(db::upsert_status_definition(pool(), {mine}));
  const std::vector<models::StatusDefinition> all = ok(db::list_status_definitions(pool()));
  // Takes whichever built-in status the catalog lists first instead of relying on a name. The
  // assertion after it is needed because system is dereferenced below.
  auto system = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.is_system; });
  ASSERT_NE(system, all.end());
  for (const std::string& name : {std::string("mine"), system->name})
    ok(db::record_asset_marker(pool(), kIdA, name, {models::MarkerEntry{"s1", {}, {}}, models::MarkerEntry{"s2", {}, {}}},
                               "2026-01-01T00:00:00.000Z"));

  models::QuilletSidecarDocument doc = ok(build_quillet_sidecar_document(pool(), kIdA));
  EXPECT_EQ(doc.metadata.title, "Title");
  EXPECT_EQ(doc.metadata.keywords, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(doc.common);
  // Each subject becomes a marker of its own: two names with two subjects give 2 x 2 = 4. Both
  // names travel as markers, but only the user's status brings its definition along.
  EXPECT_EQ(doc.markers.size(), 4u);
  ASSERT_EQ(doc.portable_definitions.statuses.size(), 1u);
  EXPECT_EQ(doc.portable_definitions.statuses[0].name, "mine");
}

TEST_F(SidecarPublishingTest, GroupMembersPublishTheGroupsLogicalRecord) {
  add_file(kIdA, "a.eps", "eps", models::AssetType::Vector);
  add_file(kIdB, "a.jpg", "jpg");
  // Returns ok although the jpg ends up without a state row, so a missing row on a group member
  // does not mean that its publish failed.
  ok(republish_all_quillet_sidecars(ctx()));
  models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "a.quillet"));
  EXPECT_EQ(doc.asset.id, kIdA);  // the eps ranks above the jpg
  EXPECT_TRUE(ok(db::load_sidecar_state(pool(), kIdA)));
  EXPECT_FALSE(ok(db::load_sidecar_state(pool(), kIdB)));
}

TEST(OwnSidecarWritesTest, KeepsEntriesForFifteenSeconds) {
  OwnSidecarWrites writes;
  const auto t0 = OwnSidecarWrites::Clock::now();
  // The limit is inclusive. Noting new.quillet at t0 drops what is older than t0 - 15 s, so the
  // entry of exactly 15 s stays and the one of 16 s goes, leaving two.
  writes.note_at("/p/old.quillet", t0 - std::chrono::seconds(15));
  writes.note_at("/p/older.quillet", t0 - std::chrono::seconds(16));
  writes.note_at("/p/new.quillet", t0);
  EXPECT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes.is_recent("/p/new.quillet", std::chrono::seconds(4)));
  // Being kept and being recent are separate: this entry is still held, but its age is beyond the
  // four seconds asked for.
  EXPECT_FALSE(writes.is_recent("/p/old.quillet", std::chrono::seconds(4)));

  // The entries are looked through only when one may have expired: a path noted
  // again leaves the oldest time behind, and the entry after it still expires on time.
  using std::chrono::milliseconds;
  OwnSidecarWrites again;
  again.note_at("/p/a.quillet", t0);
  again.note_at("/p/b.quillet", t0 + milliseconds(1000));
  // Moves the one entry of a from t0 to t0 + 5000 ms instead of adding a second, which leaves b at
  // t0 + 1000 ms as the oldest.
  again.note_at("/p/a.quillet", t0 + milliseconds(5000));
  again.note_at("/p/c.quillet", t0 + milliseconds(15500));  // nothing older than t0 + 0.5 s
  EXPECT_EQ(again.size(), 3u);
  again.note_at("/p/d.quillet", t0 + milliseconds(16000));  // b is exactly 15 s old
  EXPECT_EQ(again.size(), 4u);
  // The cutoff is now t0 + 1001 ms, just past b, so b leaves as e arrives and the count stays at
  // four: a, c, d and e.
  again.note_at("/p/e.quillet", t0 + milliseconds(16001));  // b is gone
  EXPECT_EQ(again.size(), 4u);
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
