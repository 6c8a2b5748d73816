#include "lib/path_keys.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <fstream>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetFileRole;
using models::AssetType;

// Creates a small file under the folder and returns its path as text.
std::string touch(const quillet::test::TempDir& dir, const std::string& rel) {
  fs::path p = dir / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  return p.string();
}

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

// Keys follow the Linux file system: case is kept and only "/" separates.
TEST(PathKeys, KeysKeepCaseAndOnlySlashSeparates) {
  struct Case {
    const char* path;
    const char* path_key;
    const char* basename_key;
  };
  const Case cases[] = {
      {"/Photos/IMG_001.JPG", "/Photos/IMG_001.JPG", "/Photos/IMG_001"},
      {"/Photos/IMG_001.eps", "/Photos/IMG_001.eps", "/Photos/IMG_001"},
      {"/photos/img_001.eps", "/photos/img_001.eps", "/photos/img_001"},
      {"/a\\b/c.JPG", "/a\\b/c.JPG", "/a\\b/c"},  // a backslash is part of the name
      {"/photos/archive.tar.gz", "/photos/archive.tar.gz", "/photos/archive.tar"},
      {"/photos/.hidden", "/photos/.hidden", "/photos/.hidden"},
      {"/photos/name.", "/photos/name.", "/photos/name"},
      {"/photos/IMG.jpg/", "/photos/IMG.jpg/", "/photos/IMG"},  // trailing separator
      {"/photos//IMG.jpg", "/photos//IMG.jpg", "/photos/IMG"},
      {"/photos/./IMG.jpg", "/photos/./IMG.jpg", "/photos/IMG"},
      {"IMG.jpg", "IMG.jpg", "IMG"},
      {"/IMG.jpg", "/IMG.jpg", "/IMG"},
      {"/", "/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_key(c.path), c.path_key);
    EXPECT_EQ(basename_key_of_str(c.path), c.basename_key);
    EXPECT_EQ(basename_key_of_path(fs::path(c.path)), c.basename_key);
  }
  // Two spellings of one name in different case are two files here.
  EXPECT_NE(basename_key_of_str("/p/IMG_001.JPG"), basename_key_of_str("/p/img_001.eps"));
  EXPECT_EQ(path_key(std::string("/p/\xff.jpg")), "/p/\xEF\xBF\xBD.jpg");
}

TEST(PathKeys, FolderKeys) {
  EXPECT_EQ(folder_key("/Photos/"), "/Photos");
  EXPECT_EQ(folder_key("/Photos///"), "/Photos");
  EXPECT_EQ(folder_key("///"), "");
  EXPECT_EQ(folder_key("/Photos\\"), "/Photos\\");
  EXPECT_TRUE(contains_folder_key({"/a", "/Photos/"}, "/Photos"));
  EXPECT_FALSE(contains_folder_key({"/a", "/photos/"}, "/Photos"));
  EXPECT_FALSE(contains_folder_key({}, "/Photos"));
}

TEST(PathKeys, ExtensionsAndPriorities) {
  struct Case {
    const char* path;
    const char* ext;
    std::uint16_t member, preview;
  };
  const Case cases[] = {
      {"/x/PHOTO.JPEG", "jpeg", 690, 500}, {"/x/clip.M4V", "m4v", 810, 0},
      {"/x/a.EPS", "eps", 900, 0},         {"/x/notes.txt", "txt", 0, 0},
      {"/x/noext", "", 0, 0},              {"/x/.hidden", "", 0, 0},
      {"/x/name.", "", 0, 0},              {"/x/..", "", 0, 0},
      {"/x/a.tar.gz", "gz", 0, 0},         {"/x/b.Tiff", "tiff", 710, 470},
      {"/x/c.png/", "png", 720, 490},      {"/", "", 0, 0},
      {"/x/d.\xC3\x89PS", "\xC3\x89ps", 0, 0},  // only A-Z fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lower_extension(c.path), c.ext);
    EXPECT_EQ(member_extension_priority(c.path), c.member);
    EXPECT_EQ(raster_preview_priority(c.path), c.preview);
  }
  EXPECT_EQ(lower_extension(std::string("/x/a.j\xffg")), "");
  EXPECT_EQ(lower_extension_of_str("/x/IMG.JPG"), "jpg");
}

TEST(PathKeys, FileNameIsTheLastComponentAsGiven) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/p/My photo (1).JPG", "My photo (1).JPG"}, {"/p/x.jpg/", "x.jpg"}, {"/p//x/.", "x"},
      {"x", "x"},  {"./x", "x"},     {"/x", "x"},     {"/p/\xff", "\xff"},
      {"/", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"./", std::nullopt},
      {"/p/..", std::nullopt}, {"..", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of_str(path), name) << path;
}

TEST(PathKeys, UnicodeLowerForOrdering) {
  EXPECT_EQ(unicode_lower("ÉCOLE Straße"), "école straße");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδος σα");  // final sigma only at a word's end
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("A\xff"), "a\xEF\xBF\xBD");
}

TEST(AssetOwnedFiles, PlainCompoundAndSidecars) {
  quillet::test::TempDir dir;
  std::string jpg = touch(dir, "IMG.jpg");
  Asset plain = member("a", jpg, AssetType::Image);
  EXPECT_EQ(asset_owned_files(plain), std::vector<fs::path>{jpg});
  plain.preview_path = dir.path() / "IMG.png";
  EXPECT_EQ(asset_owned_files(plain), (std::vector<fs::path>{jpg, dir.path() / "IMG.png"}));

  // Derived siblings count only when they exist as regular files; an
  // .ims-props path given in another case is another file on Linux.
  std::string props = touch(dir, "IMG.ims-props");
  std::string quillet = touch(dir, "IMG.quillet");
  fs::create_directories(dir.path() / "IMG.quillet.d");
  Asset a = member("a", jpg, AssetType::Image);
  a.ims_props_path = props;
  a.ims_xmp_path = dir.path() / "IMG.xmp";
  EXPECT_EQ(asset_owned_files(a),
            (std::vector<fs::path>{jpg, dir.path() / "IMG.xmp", props, quillet}));
  a.ims_props_path = (dir.path() / "img.IMS-PROPS").string();
  EXPECT_EQ(asset_owned_files(a).size(), 5u);

  // With members the members' paths stand in for fullPath and previewPath.
  Asset compound = a;
  compound.ims_props_path.reset();
  compound.ims_xmp_path.reset();
  compound.preview_path = "/elsewhere/p.jpg";
  compound.files = {{"a", "IMG.eps", (dir.path() / "IMG.eps").string(), "eps", AssetFileRole::Main,
                     AssetType::Vector, 1},
                    {"b", "IMG.jpg", jpg, "jpg", AssetFileRole::Preview, AssetType::Image, 1}};
  EXPECT_EQ(asset_owned_files(compound),
            (std::vector<fs::path>{dir.path() / "IMG.eps", jpg, props, quillet}));
}

TEST(ContainingRoot, DeepestRootWinsComponentWise) {
  quillet::test::TempDir dir;
  std::string file = touch(dir, "Data/Stock/a.jpg");
  touch(dir, "Database/x.jpg");
  std::string data = (dir.path() / "Data").string();
  std::string stock = (dir.path() / "Data/Stock/").string();
  std::string missing = (dir.path() / "Nope").string();
  EXPECT_EQ(containing_root(file, {data, stock, missing}), stock);
  EXPECT_EQ(containing_root(file, {stock, data}), stock);
  EXPECT_EQ(containing_root((dir.path() / "Database/x.jpg").string(), {data}), std::nullopt);
  EXPECT_EQ(containing_root((dir.path() / "Data/none.jpg").string(), {data}), std::nullopt);
  // Equal canonical roots: the later text is returned as given.
  std::string data_slash = data + "/";
  EXPECT_EQ(containing_root(file, {data, data_slash}), data_slash);
  // Links resolve: a root reached through a link still contains the file.
  fs::create_directory_symlink(dir.path() / "Data", dir.path() / "Link");
  EXPECT_EQ(containing_root((dir.path() / "Link/Stock/a.jpg").string(), {data}), data);
}

TEST(PickPrimaryMember, SingleMember) {
  Asset a = member("a", "/p/IMG.jpg", AssetType::Image, 10);
  a.preview_path = "/p/old.png";
  auto c = pick_primary_member({a}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "a");
  EXPECT_EQ(c->file_name, "IMG.jpg");
  EXPECT_EQ(c->preview_path, std::nullopt);
  EXPECT_EQ(c->file_size, 10);
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_EQ(c->files[0].role, AssetFileRole::Main);
  EXPECT_EQ(c->files[0].extension, "jpg");
  EXPECT_FALSE(pick_primary_member({}, std::nullopt));
}

TEST(PickPrimaryMember, VectorWithRasterPreview) {
  Asset jpg = member("j", "/p/IMG_001.JPG", AssetType::Image, 5);
  jpg.width = 4000;
  jpg.height = 3000;
  Asset eps = member("e", "/p/IMG_001.eps", AssetType::Vector, 7);
  Asset png = member("n", "/p/IMG_001.png", AssetType::Image, 3);
  auto c = pick_primary_member({jpg, eps, png}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "e");
  EXPECT_EQ(c->full_path, "/p/IMG_001.eps");
  EXPECT_EQ(c->file_name, "IMG_001.eps+jpg");
  EXPECT_EQ(c->preview_path, "/p/IMG_001.JPG");
  EXPECT_EQ(c->width, 4000);
  EXPECT_EQ(c->file_size, 15);
  ASSERT_EQ(c->files.size(), 3u);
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
  EXPECT_EQ(d->ims_marker_count, 3u);
  EXPECT_EQ(d->ims_metadata_set_names, std::vector<std::string>{"s1"});
  EXPECT_EQ(d->captured_at_utc, "2024-01-01T00:00:00Z");
}

TEST(CombineCompoundAssets, GroupsByBasenameKeyAndSorts) {
  std::vector<Asset> rows = {
      member("1", "/p/photo.jpg", AssetType::Image), member("2", "/p/Zeta.mov", AssetType::Video),
      member("3", "/p/photo.eps", AssetType::Vector), member("4", "/p/Photo.png", AssetType::Image),
      member("5", "/p/alpha.png", AssetType::Image)};
  rows[4].basename_key.clear();  // grouped by its own path key
  auto out = combine_compound_assets(rows, {{"/p/photo", "1"}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].file_name, "alpha.png");
  EXPECT_EQ(out[1].file_name, "photo.eps+jpg");
  EXPECT_EQ(out[1].id, "1");  // the logical identity keeps its id
  EXPECT_EQ(out[1].files.size(), 2u);
  EXPECT_EQ(out[2].file_name, "Photo.png");  // another case is another asset
  EXPECT_EQ(out[3].file_name, "Zeta.mov");
}

}  // namespace
}  // namespace quillet
