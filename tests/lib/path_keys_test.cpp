#include "lib/path_keys.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <fstream>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Creates a small file under the folder and returns its path as text.
std::string touch(const quillet::test::TempDir& dir, const std::string& rel) {
  quillet::test::write_text(dir / rel, "x");
  return (dir / rel).string();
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

TEST(PathKeys, LowerExtensions) {
  struct Case {
    const char* path;
    const char* ext;
  };
  const Case cases[] = {
      {"/x/PHOTO.JPEG", "jpeg"}, {"/x/clip.M4V", "m4v"}, {"/x/a.EPS", "eps"},
      {"/x/notes.txt", "txt"},   {"/x/noext", ""},       {"/x/.hidden", ""},
      {"/x/name.", ""},          {"/x/..", ""},          {"/x/a.tar.gz", "gz"},
      {"/x/b.Tiff", "tiff"},     {"/x/c.png/", "png"},   {"/", ""},
      {"/x/d.\xC3\x89PS", "\xC3\x89ps"},  // only A-Z fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lower_extension(c.path), c.ext);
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

TEST(PathKeys, StemSiblingPaths) {
  EXPECT_EQ(stem_sibling_path("/p/IMG.jpg", "quillet"), "/p/IMG.quillet");
  EXPECT_EQ(stem_sibling_path("/p/a.tar.gz", "ims-props"), "/p/a.tar.ims-props");
  EXPECT_EQ(stem_sibling_path("/p//noext", "quillet"), "/p//noext.quillet");
  EXPECT_EQ(stem_sibling_path("IMG.JPG", "quillet"), "IMG.quillet");
  EXPECT_EQ(stem_sibling_path("/", "quillet"), std::nullopt);
  EXPECT_EQ(stem_sibling_path("", "quillet"), std::nullopt);
}

TEST(PathKeys, UnicodeLowerForOrdering) {
  EXPECT_EQ(unicode_lower("ÉCOLE Straße"), "école straße");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδος σα");  // final sigma only at a word's end
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(unicode_lower("A\xff"), "a\xEF\xBF\xBD");
}

TEST(PathWithin, TableOfCases) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b", true},       // the folder itself
           {"/a/b/c/d", "/a/b", true},   // below it
           {"/a", "/a/b", false},        // above it
           {"/a/bc", "/a/b", false},     // a longer name is no child
           {"/a/b", "/a/bc", false},
           {"/a/c", "/a/b", false},      // a sibling
           {"/a/b/", "/a/b", true},      // a trailing "/" on either side is ignored
           {"/a/b", "/a/b/", true},
           {"/a/b/c", "/a/b/", true},
           {"/a/bc", "/a/b/", false},
           {"/a/b//", "/a/b///", true},
           {"/a//b/c", "/a/b", true},    // runs of separators are one
           {"/a/b", "//a//b", true},
           {"/a/./b", "/a/b", true},     // "." is nothing
           {"/a/b", "/a/b/.", true},
           {"/a/b/../c", "/a/b", false}, // ".." cancels its folder, never climbs back in
           {"/a/b/c/..", "/a/b", true},
           {"/a/b/..", "/a/b", false},
           {"/a/c", "/a/b/../c", true},
           {"/..", "/", true},           // nothing is above the root
           {"/", "/", true},
           {"/x/y", "/", true},
           {"a/b", "a", true},           // relative paths compare the same way
           {"a", "a/b", false},
           {"a", "/a", false},           // absolute and relative never mix
           {"/a", "a", false},
           {"a/b", "", true},            // the empty path is the current folder
           {"", "", true},
           {".", "", true},
           {"/a", "", false},
           {"../a", "", false},          // a climb out of the outer folder
           {"../a", ".", false},
           {"../a", "..", true},
           {"../../a", "..", false},
           {"", "/a", false},
       }) {
    EXPECT_EQ(path_within(c.inner, c.outer), c.within) << '"' << c.inner << "\" within \"" << c.outer << '"';
  }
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

}  // namespace
}  // namespace quillet
