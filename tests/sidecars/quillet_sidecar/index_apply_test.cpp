/*
 * Runs apply_native_sidecar on media files in a temporary folder and checks which asset each file
 * becomes and what the catalog then holds. A case puts media and sidecars on disk, applies a path
 * and reads the database back. The outcome is an asset, an empty optional when there is nothing to
 * index, or an error. Where one test applies several times, the later steps depend on rows and
 * files left by the earlier ones, so their order matters.
 */
#include "sidecars/quillet_sidecar/index_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/drafts.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

class IndexApplyTest : public SidecarFixture {
 protected:
  // The context is built anew for each call, but it refers to the same catalog and thumbnail
  // folder, so what one call stores is seen by the next.
  Result<std::optional<models::Asset>> apply(const fs::path& path) {
    IndexApplyContext apply_ctx{ctx(), services().tools(), thumbnails_};
    return apply_native_sidecar(apply_ctx, path.string());
  }
  // Only the id and title are filled in; the rest of the document keeps its defaults. The
  // serializer produces the text, so the result is a well-formed sidecar.
  void write_sidecar(const fs::path& path, const std::string& id, const std::string& title) {
    models::QuilletSidecarDocument doc;
    doc.asset.id = id;
    doc.metadata.title = title;
    test::write_text(path, models::serialize_quillet_sidecar_document(doc));
  }
  // Built from the base fixture's dir_, which is ready because base classes are constructed before
  // derived members.
  fs::path thumbnails_ = dir_ / "thumbnails";
};

TEST_F(IndexApplyTest, NewFilesTakeTheirSidecarsIdentity) {
  // A sidecar naming an id the catalog does not know: the file becomes that asset.
  test::write_text(media_ / "new.jpg", "new bytes");
  write_sidecar(media_ / "new.quillet", kIdC, "From sidecar");
  // A thumbnail left under this id would show an old picture for the newly indexed file, so
  // applying must remove it.
  const fs::path stale_thumbnail = thumbnails_ / "256" / (std::string(kIdC) + ".jpg");
  test::write_text(stale_thumbnail, "old picture");
  std::optional<models::Asset> asset = ok(apply(media_ / "new.jpg"));
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->id, kIdC);
  EXPECT_EQ(asset->root_folder, (media_).string());
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdC)).title, "From sidecar");
  EXPECT_TRUE(ok(db::load_sidecar_state(pool(), kIdC)));
  // The identity is recorded under the asset's basename key as well, not just in the asset row.
  EXPECT_EQ(ok(db::find_identity_asset_id(pool(), asset->basename_key)), kIdC);
  EXPECT_FALSE(fs::exists(stale_thumbnail));

  // A byte-identical copy elsewhere with a copy of the sidecar: a new asset, and
  // the sidecar beside it rewritten under the new id.
  fs::create_directories(media_ / "copy");
  fs::copy_file(media_ / "new.jpg", media_ / "copy" / "new.jpg");
  fs::copy_file(media_ / "new.quillet", media_ / "copy" / "new.quillet");
  // The first file is still in place with the same bytes, so the shared id is taken as a copy and
  // not as a move or a conflict.
  std::optional<models::Asset> copy = ok(apply(media_ / "copy" / "new.jpg"));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, kIdC);
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "copy" / "new.quillet")).asset.id, copy->id);
  // The copy gets a new id but keeps the title its sidecar carried.
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), copy->id)).title, "From sidecar");

  // The same copy whose bytes differ from the catalogued file is refused.
  test::write_text(media_ / "other" / "new.jpg", "different");
  // copy_file does not create folders; this one exists because write_text made it for the media
  // file.
  fs::copy_file(media_ / "new.quillet", media_ / "other" / "new.quillet");
  Result<std::optional<models::Asset>> refused = apply(media_ / "other" / "new.jpg");
  // The message names both the refused file and the file that holds the id.
  EXPECT_EQ(refused.error(), (media_ / "other" / "new.jpg").string() + ": portable UUID " + kIdC +
                                 " already belongs to " + (media_ / "new.jpg").string());
}

TEST_F(IndexApplyTest, ImsPropsBesideAnOwnSidecarIsNeverRead) {
  test::write_text(media_ / "both.jpg", "bytes");
  write_sidecar(media_ / "both.quillet", kIdB, "Own");
  test::write_text(media_ / "both.ims-props", "not json at all");  // reading it would fail
  std::optional<models::Asset> asset = ok(apply(media_ / "both.jpg"));
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->id, kIdB);
  // The ims-props import counts as done for this asset although the file was not read.
  EXPECT_TRUE(ok(db::has_legacy_ims_import(pool(), kIdB)));
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdB)).title, "Own");
}

TEST_F(IndexApplyTest, ChangedSidecarOverDraftsFailsAndUnchangedOnlyUpdatesState) {
  add_file(kIdA, "photo.jpg");
  write_sidecar(media_ / "photo.quillet", kIdA, "First");
  ok(apply(media_ / "photo.jpg"));
  // The draft is stored after the first apply and stays for the rest of the test. The next apply
  // therefore shows that a draft alone does not block a sidecar whose content is unchanged.
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));

  // Same bytes, newer time: only the state row follows.
  const auto later = fs::last_write_time(media_ / "photo.quillet") + std::chrono::seconds(5);
  // Setting the time directly gives a newer timestamp with identical bytes, without having to wait
  // for the clock.
  fs::last_write_time(media_ / "photo.quillet", later);
  ok(apply(media_ / "photo.jpg"));
  const std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), kIdA));
  ASSERT_TRUE(state);
  EXPECT_EQ(ok(load_quillet_sidecar(media_ / "photo.quillet")).modified_at_utc, state->modified_at_utc);

  // Now the content differs while the draft still exists. Applying has to fail, and the committed
  // title must stay "First".
  write_sidecar(media_ / "photo.quillet", kIdA, "Edited outside");
  Result<std::optional<models::Asset>> r = apply(media_ / "photo.jpg");
  EXPECT_EQ(r.error(), (media_ / "photo.quillet").string() +
                           ": native sidecar changed while local metadata drafts exist; use explicit Restore or "
                           "discard/save the drafts first");
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "First");
}

TEST_F(IndexApplyTest, GroupMemberBesideTheGroupsSidecarIsIndexed) {
  // Two files with the same stem share the sidecar a.quillet, which is published under the id of
  // the vector file.
  add_file(kIdA, "a.eps", "eps", models::AssetType::Vector);
  add_file(kIdB, "a.jpg", "jpg");
  ok(republish_all_quillet_sidecars(ctx()));
  EXPECT_EQ(ok(load_quillet_sidecar_document(media_ / "a.quillet")).asset.id, kIdA);
  // The JPEG was added as kIdB, but applying it gives the group's asset kIdA. The shared sidecar
  // naming another file's id must not be taken for a conflict.
  std::optional<models::Asset> primary = ok(apply(media_ / "a.jpg"));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->id, kIdA);
  std::optional<models::Asset> again = ok(apply(media_ / "a.eps"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, kIdA);
}

TEST_F(IndexApplyTest, AMovedFileKeepsItsAssetThroughItsSidecar) {
  add_file(kIdA, "before.jpg", "moved bytes");
  // Publishing first is what puts the id on disk; after the move, the sidecar is what ties the
  // renamed file to its asset.
  ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  fs::create_directories(media_ / "later");
  fs::rename(media_ / "before.jpg", media_ / "later" / "after.jpg");
  fs::rename(media_ / "before.quillet", media_ / "later" / "after.quillet");
  std::optional<models::Asset> moved = ok(apply(media_ / "later" / "after.jpg"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, kIdA);
  EXPECT_EQ(moved->full_path, (media_ / "later" / "after.jpg").string());
  // The root stays the media folder and does not become the new subfolder.
  EXPECT_EQ(moved->root_folder, media_.string());
  // The old path must no longer find an asset: the row has moved and was not duplicated.
  EXPECT_FALSE(ok(db::find_asset_by_path(pool(), (media_ / "before.jpg").string())));
}

TEST_F(IndexApplyTest, NonMediaAndMissingFilesGiveNothing) {
  test::write_text(media_ / "anim.gif", "gif");
  write_sidecar(media_ / "anim.quillet", kIdA, "x");
  // ok() requires success, so both files must give an empty result and not an error, even the GIF
  // with a well-formed sidecar beside it.
  EXPECT_FALSE(ok(apply(media_ / "anim.gif")));
  EXPECT_FALSE(ok(apply(media_ / "absent.jpg")));
  EXPECT_FALSE(ok(db::load_asset(pool(), kIdA)));
}

// The catalog keeps paths as text: a file whose name or folder is not UTF-8 is
// refused, its own sidecar unread, and nothing is written; the valid spelling of
// the same name beside it is indexed.
TEST_F(IndexApplyTest, PathsThatAreNotUtf8AreRefused) {
  struct Case {
    fs::path path;
    // The path as the error prints it, with each invalid byte replaced by U+FFFD.
    std::string shown;
    // False for a path that does not exist. It must still be refused for its encoding, where a
    // missing file with a valid name gives an empty result.
    bool on_disk;
  };
  for (const Case& c : std::vector<Case>{
           {media_ / std::string("caf\xe9.jpg"), (media_ / "caf\uFFFD.jpg").string(), true},
           {media_ / std::string("Fot\xf3s") / "a.jpg", (media_ / "Fot\uFFFDs" / "a.jpg").string(), true},
           {media_ / std::string("gone\xff.jpg"), (media_ / "gone\uFFFD.jpg").string(), false}}) {
    if (c.on_disk) {
      test::write_text(c.path, "bytes");
      write_sidecar(fs::path(c.path).replace_extension(".quillet"), kIdA, "x");
    }
    Result<std::optional<models::Asset>> r = apply(c.path);
    ASSERT_FALSE(r.ok()) << c.shown;
    EXPECT_EQ(r.error(), "quillet:pathNotUtf8|" + c.shown + ": the path is not valid UTF-8");
  }
  EXPECT_EQ(db::testing::int_of(db_, "SELECT COUNT(*) FROM assets"), 0);

  // The same letter as the lone byte \xe9 above, this time as valid UTF-8.
  test::write_text(media_ / "caf\u00e9.jpg", "bytes");
  std::optional<models::Asset> valid = ok(apply(media_ / "caf\u00e9.jpg"));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->full_path, (media_ / "caf\u00e9.jpg").string());
  EXPECT_EQ(db::testing::int_of(db_, "SELECT COUNT(*) FROM assets"), 1);
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
