/*
 * Checks how files that share a folder and base name, such as an EPS with its JPG, are merged into
 * one asset record. Extension priorities choose the member that describes the record and the one
 * that serves as preview; the id may come from a different member. Combining rows groups them by
 * key, merges each group and sorts the records by name, while deduplication keeps the order of
 * first appearance. Keys are case-sensitive, but the sorting folds case.
 */
#include "models/catalog/compound_assets.h"

#include <gtest/gtest.h>

#include "lib/path_keys.h"

namespace quillet::models {
namespace {

namespace fs = std::filesystem;

// Derives name, folder and grouping key from the path, so rows with the same folder and stem fall
// into one group without further setup.
Asset member(std::string id, std::string full_path, AssetType type, std::int64_t size = 1) {
  Asset a;
  a.id = std::move(id);
  a.full_path = full_path;
  fs::path p(full_path);
  a.file_name = p.filename().string();
  a.parent_folder = p.parent_path().string();
  a.asset_type = type;
  a.file_size = size;
  a.basename_key = basename_key_of_str(full_path);
  return a;
}

TEST(CompoundAssets, MemberAndPreviewPriorities) {
  struct Case {
    const char* path;
    std::uint16_t member, preview;
  };
  // Zero means the extension has no rank. The two scales differ: PNG beats JPEG as a member (720
  // against 690) but loses to it as a preview (490 against 500), and vector and video files are
  // never previews. Only the last suffix counts, so "a.tar.gz" is judged by "gz"; a leading dot
  // starts a name, not an extension; and a trailing slash is ignored.
  const Case cases[] = {
      {"/x/PHOTO.JPEG", 690, 500}, {"/x/clip.M4V", 810, 0}, {"/x/a.EPS", 900, 0},
      {"/x/notes.txt", 0, 0},      {"/x/noext", 0, 0},      {"/x/.hidden", 0, 0},
      {"/x/name.", 0, 0},          {"/x/..", 0, 0},         {"/x/a.tar.gz", 0, 0},
      {"/x/b.Tiff", 710, 470},     {"/x/c.png/", 720, 490}, {"/", 0, 0},
      {"/x/d.\xC3\x89PS", 0, 0},  // only A-Z fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(member_extension_priority(c.path), c.member);
    EXPECT_EQ(raster_preview_priority(c.path), c.preview);
  }
}

TEST(PickPrimaryMember, SingleMember) {
  Asset a = member("a", "/p/IMG.jpg", AssetType::Image, 10);
  // A preview left from an earlier merge must not survive: it is worked out again from the
  // members, and a lone file has none.
  a.preview_path = "/p/old.png";
  auto c = pick_primary_member({a}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "a");
  EXPECT_EQ(c->file_name, "IMG.jpg");
  EXPECT_EQ(c->preview_path, std::nullopt);
  EXPECT_EQ(c->file_size, 10);
  // Even a single file gets a files list, with itself as the main entry, so readers of the record
  // need no special case.
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_EQ(c->files[0].role, AssetFileRole::Main);
  EXPECT_EQ(c->files[0].extension, "jpg");
  // No members means no record.
  EXPECT_FALSE(pick_primary_member({}, std::nullopt));
}

TEST(PickPrimaryMember, VectorWithRasterPreview) {
  Asset jpg = member("j", "/p/IMG_001.JPG", AssetType::Image, 5);
  jpg.width = 4000;
  jpg.height = 3000;
  Asset eps = member("e", "/p/IMG_001.eps", AssetType::Vector, 7);
  Asset png = member("n", "/p/IMG_001.png", AssetType::Image, 3);
  // The EPS is passed second to show that extension rank, not input order, picks the main file.
  auto c = pick_primary_member({jpg, eps, png}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "e");
  EXPECT_EQ(c->full_path, "/p/IMG_001.eps");
  // The shown name is the main file's name plus the preview's extension in lower case, while the
  // full path still points at the EPS alone.
  EXPECT_EQ(c->file_name, "IMG_001.eps+jpg");
  EXPECT_EQ(c->preview_path, "/p/IMG_001.JPG");
  // The EPS has no dimensions of its own, so they are taken from the JPG.
  EXPECT_EQ(c->width, 4000);
  // The size is the sum over all members, 7 + 5 + 3, including the PNG that is neither main nor
  // preview.
  EXPECT_EQ(c->file_size, 15);
  ASSERT_EQ(c->files.size(), 3u);
  // Files are listed main first, then the preview, then the rest as alternates.
  EXPECT_EQ(c->files[0].asset_id, "e");
  EXPECT_EQ(c->files[0].role, AssetFileRole::Main);
  EXPECT_EQ(c->files[1].asset_id, "j");
  EXPECT_EQ(c->files[1].role, AssetFileRole::Preview);
  EXPECT_EQ(c->files[2].asset_id, "n");
  EXPECT_EQ(c->files[2].role, AssetFileRole::Alternate);
}

TEST(PickPrimaryMember, IdsRankingAndImstockerData) {
  // Two members of equal priority: the representative sorts first, the id last.
  Asset a = member("a", "/p/A/x.jpg", AssetType::Image);
  Asset b = member("b", "/p/b/x.jpg", AssetType::Image);
  auto c = pick_primary_member({b, a}, std::nullopt);
  EXPECT_EQ(c->full_path, "/p/A/x.jpg");
  EXPECT_EQ(c->id, "b");
  // A preferred id that names a member wins; one that names none is ignored.
  EXPECT_EQ(pick_primary_member({b, a}, "a")->id, "a");
  EXPECT_EQ(pick_primary_member({b, a}, "zzz")->id, "b");

  // The JPG carries the .ims-props: it gives the id and the ImStocker data, the
  // EPS still describes the record.
  Asset jpg = member("j", "/p/IMG.jpg", AssetType::Image);
  jpg.ims_props_path = "/p/IMG.ims-props";
  jpg.ims_marker_count = 3;
  jpg.ims_metadata_set_names = {"s1"};
  jpg.captured_at_utc = "2024-01-01T00:00:00Z";
  Asset eps = member("e", "/p/IMG.eps", AssetType::Vector);
  eps.ims_marker_count = 9;
  auto d = pick_primary_member({eps, jpg}, std::nullopt);
  EXPECT_EQ(d->id, "j");
  EXPECT_EQ(d->full_path, "/p/IMG.eps");
  EXPECT_EQ(d->asset_type, AssetType::Vector);
  EXPECT_EQ(d->ims_props_path, "/p/IMG.ims-props");
  // The count comes whole from the member that gave the id. It is neither the EPS's 9 nor the sum
  // of 12.
  EXPECT_EQ(d->ims_marker_count, 3u);
  EXPECT_EQ(d->ims_metadata_set_names, std::vector<std::string>{"s1"});
  EXPECT_EQ(d->captured_at_utc, "2024-01-01T00:00:00Z");
}

TEST(CombineCompoundAssets, GroupsByBasenameKeyAndSorts) {
  std::vector<Asset> rows = {
      member("1", "/p/photo.jpg", AssetType::Image), member("2", "/p/Zeta.mov", AssetType::Video),
      member("3", "/p/photo.eps", AssetType::Vector), member("4", "/p/Photo.png", AssetType::Image),
      member("5", "/p/alpha.png", AssetType::Image)};
  // An empty key must not throw such rows into one common group; the key is then derived from the
  // path.
  rows[4].basename_key.clear();  // grouped by its own path key
  // Without this identity the merged photo would take the EPS's id "3". The map keeps the id "1"
  // that the group is already known by.
  auto out = combine_compound_assets(rows, {{"/p/photo", "1"}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].file_name, "alpha.png");
  // Names are compared in lower case, so "photo.eps+jpg" comes before "Photo.png" by "e" against
  // "p", and "Zeta.mov" goes last instead of first.
  EXPECT_EQ(out[1].file_name, "photo.eps+jpg");
  EXPECT_EQ(out[1].id, "1");  // the logical identity keeps its id
  EXPECT_EQ(out[1].files.size(), 2u);
  EXPECT_EQ(out[2].file_name, "Photo.png");  // another case is another asset
  EXPECT_EQ(out[3].file_name, "Zeta.mov");
}

// Groups given by the caller combine as the groups found by key do.
TEST(CombineCompoundAssets, GivenGroupsCombineAsFoundOnes) {
  std::vector<Asset> rows = {
      member("1", "/p/photo.jpg", AssetType::Image), member("2", "/p/Zeta.mov", AssetType::Video),
      member("3", "/p/photo.eps", AssetType::Vector), member("4", "/p/Photo.png", AssetType::Image),
      member("5", "/p/alpha.png", AssetType::Image), member("6", "/p/Zeta.jpg", AssetType::Image)};
  rows[4].basename_key.clear();
  const std::unordered_map<std::string, std::string> identities = {{"/p/photo", "1"}, {"/p/Zeta", "6"}};
  const std::vector<Asset> found = combine_compound_assets(rows, identities);
  ASSERT_EQ(found.size(), 4u);
  std::vector<std::size_t> groups_of_found;
  // The second argument gives each row its group number: rows 0 and 2 are the photo, rows 1 and 5
  // are Zeta. The output vector then tells, for each sorted record, which group it came from, so a
  // caller can match records to its own groups after the sort.
  EXPECT_EQ(combine_compound_assets(rows, {0, 1, 0, 2, 3, 1}, identities, &groups_of_found), found);
  // alpha.png (group 3), photo (0), Photo.png (2), Zeta (1).
  EXPECT_EQ(groups_of_found, (std::vector<std::size_t>{3, 0, 2, 1}));
}

// By lower-cased file name, then lower-cased full path, rows that tie on both in
// their own order; each record arrives whole wherever the order sends it.
TEST(CombineCompoundAssets, SortsByNameThenPathAndKeepsTiesInOrder) {
  // No two rows share a key, because their stems or folders differ at least in case, so seven
  // records come out. Rows 2, 5 and 7 all fold to "/a/img.png" and keep their input order; row 1
  // has the same folded name but a greater folder, so it follows them.
  const std::vector<std::pair<std::string, std::string>> rows = {  // id, full path
      {"1", "/b/IMG.png"}, {"2", "/a/img.png"}, {"3", "/c/Alpha.jpg"}, {"4", "/a/beta.jpg"},
      {"5", "/A/img.png"}, {"6", "/b/alpha.jpg"}, {"7", "/a/Img.PNG"}};
  std::vector<Asset> assets;
  // Each size equals the row's id, so a record whose fields were mixed up while sorting would be
  // caught below.
  for (const auto& [id, path] : rows) assets.push_back(member(id, path, AssetType::Image, std::stoi(id)));
  const std::vector<Asset> out = combine_compound_assets(assets, {});
  std::vector<std::string> ids;
  for (const Asset& a : out) {
    ids.push_back(a.id);
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].full_path, a.full_path);
    EXPECT_EQ(a.files[0].asset_id, a.id);
    EXPECT_EQ(a.file_size, std::stoi(a.id));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "3", "4", "2", "5", "7", "1"}));
}

// Groups keep the order of their first rows; the single files among them are
// combined where they stand and moved up past the rows a group took.
TEST(DedupeAssetsByPathKey, SingleFilesBetweenGroupsKeepTheirOrder) {
  // Row 3 joins row 1 and row 5 joins row 2, leaving gaps before the single files 4 and 6, which
  // have to close up without swapping or losing data.
  std::vector<Asset> rows = {member("1", "/p/a.jpg", AssetType::Image, 3), member("2", "/p/b.jpg", AssetType::Image),
                             member("3", "/p/a.eps", AssetType::Vector, 4), member("4", "/p/c.png", AssetType::Image),
                             member("5", "/p/b.eps", AssetType::Vector), member("6", "/p/d.png", AssetType::Image)};
  auto out = dedupe_assets_by_path_key(rows, std::unordered_map<std::string, std::string>{});
  std::vector<std::string> names, main_files;
  for (const Asset& a : out) {
    names.push_back(a.file_name);
    ASSERT_FALSE(a.files.empty());
    main_files.push_back(a.files.front().asset_id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.eps+jpg", "b.eps+jpg", "c.png", "d.png"}));
  // The main file of each merged pair is the EPS, although the JPG came first and fixed the
  // group's place.
  EXPECT_EQ(main_files, (std::vector<std::string>{"3", "5", "4", "6"}));
  // Both members of the first group are counted, 3 + 4.
  EXPECT_EQ(out[0].file_size, 7);
  EXPECT_EQ(out[2].full_path, "/p/c.png");
  // A single file that was moved up still lists only itself.
  EXPECT_EQ(out[3].files.size(), 1u);
}

}  // namespace
}  // namespace quillet::models
