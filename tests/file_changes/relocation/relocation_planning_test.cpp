// Basename templates and the planning checks of a selection, against a real
// catalog and real files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/repository/asset_test_support.h"
#include "file_changes/relocation/relocation_planning.h"

namespace quillet::file_changes::relocation {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// The number for {n} is index + 1, padded with zeros to as many digits as count has: index 0 of 12
// gives 01, index 99 of 100 gives 100, index 0 of 100 gives 001. A count of 9 needs one digit and
// a count of 10 needs two.
TEST(RelocationNameTemplate, NumbersAndNames) {
  struct Case {
    std::string name_template, name;
    std::size_t index, count;
    std::string expected;
  };
  // {name} is filled in before {n}, so a placeholder inside the asset's own name is expanded too:
  // a{n}b at index 0 of 2 becomes a1b. A count of 0 still yields 1.
  for (const Case& c : std::vector<Case>{{"{name}-{n}", "beach", 0, 12, "beach-01"},
                                         {"{name}_{n}", "x", 99, 100, "x_100"},
                                         {"{name}_{n}", "x", 0, 100, "x_001"},
                                         {"{name}_{n}", "x", 0, 1, "x_1"},
                                         {"trip {n}", "", 8, 9, "trip 9"},
                                         {"trip {n}", "", 0, 10, "trip 01"},
                                         {"{name}", "a{n}b", 0, 2, "a1b"},
                                         {"same", "x", 3, 4, "same"},
                                         {"{n}", "x", 0, 0, "1"}})
    EXPECT_EQ(format_relocation_name(c.name_template, c.name, c.index, c.count), c.expected) << c.name_template;
}

class PlanningTest : public AssetRepositoryFixture {
 protected:
  fs::path root() const { return dir_ / "photos"; }
  std::string p(const std::string& rel) const { return (root() / rel).string(); }
  // Writes a real file holding the id and returns its asset without storing it, so each test
  // passes the result to save before planning. The folder is made first because an ofstream
  // doesn't create one.
  models::Asset file_asset(const std::string& id, const std::string& rel) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << id;
    return asset_at(id, root().string(), p(rel));
  }
  RelocationPreview preview(std::vector<std::string> ids, std::string folder, std::string name_template) {
    return preview_relocate_assets(pool(), {std::move(ids), std::move(folder), std::move(name_template)});
  }
};

// A refusal leaves no rows and exactly one error, while asset_count still reports the ids as
// requested, with duplicates and unknown ids included.
TEST_F(PlanningTest, RefusalsInThePreview) {
  save({file_asset("j", "a.jpg"), file_asset("e", "a.eps"), file_asset("b", "b.jpg"), file_asset("c", "c.jpg")});
  struct Case {
    std::vector<std::string> ids;
    std::string name_template;
    std::uint64_t asset_count;
    std::string error;
  };
  // Assets j and e are a.jpg and a.eps, which differ only in extension, and together they are
  // refused just like one id given twice. The last case collides because both files are .jpg in
  // one folder and the template has no placeholder to tell them apart.
  for (const Case& c : std::vector<Case>{
           {{}, "", 0, "quillet:relocationSelectAsset"},
           {{"j"}, "   ", 1, "quillet:relocationTemplateEmpty"},
           {{"j"}, " {name}", 1, "quillet:filenameEmpty"},
           {{"j", "j"}, "{name}", 2, "quillet:relocationDuplicateAsset"},
           {{"j", "e"}, "{name}", 2, "quillet:relocationDuplicateAsset"},
           {{"zz", "j", "b"}, "{name}", 3, "Catalog asset no longer exists: zz"},
           {{"b", "c"}, "same", 2, "Multiple selected assets would create the same file: " + p("same.jpg")}}) {
    RelocationPreview r = preview(c.ids, "", c.name_template);
    EXPECT_EQ(r.asset_count, c.asset_count) << c.error;
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.errors, std::vector<std::string>{c.error});
  }
}

TEST_F(PlanningTest, UnchangedAssetsAndRenames) {
  save({file_asset("b", "Beach.jpg"), file_asset("c", "c.jpg")});
  // A blank folder keeps each file where it is, and {name} alone gives back its present name, so
  // nothing moves and the assets count as unchanged, not as errors.
  RelocationPreview r = preview({"b", "c"}, "  ", "{name}");
  EXPECT_EQ(r.asset_count, 2u);
  EXPECT_EQ(r.unchanged_asset_count, 2u);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.errors.empty());
  // Letter case alone is a move.
  auto entries = collect_relocation_selection(pool(), {{"b", "beach"}, {"c", "{n}"}});
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->at(0).plan.moves.size(), 1u);
  EXPECT_EQ(entries->at(0).plan.moves[0].destination, root() / "beach.jpg");
  // Names passed here are literal, unlike templates: {n} stays as typed and only the extension is
  // added.
  EXPECT_EQ(entries->at(1).plan.moves.at(0).destination, root() / "{n}.jpg");
  EXPECT_EQ(collect_relocation_selection(pool(), {{"b", "  "}}).error(), "quillet:relocationTemplateEmpty");
  EXPECT_EQ(collect_relocation_selection(pool(), {}).error(), "quillet:relocationSelectAsset");
}

TEST(RelocationPaths, RemapByKey) {
  // Both pairs share a source, so the second replaces the first. Lookup is by exact case, and a
  // path without an entry comes back as it was.
  RelocationKeyMap map = collect_relocation_key_map({{"/p/A.jpg", "/q/b.jpg"}, {"/p/A.jpg", "/q/c.jpg"}});
  EXPECT_EQ(remap_relocated_path("/p/A.jpg", map), "/q/c.jpg");
  EXPECT_EQ(remap_relocated_path("/p/a.jpg", map), "/p/a.jpg");
  EXPECT_EQ(remap_relocated_path("/p/A.jpg", {}), "/p/A.jpg");
}

// A later move from the same source wins; keys keep case.
TEST(RelocationKeyMap, LaterMoveOfOneSourceWins) {
  auto moves = collect_relocation_key_map({{"/a/X.jpg", "/b/1.jpg"},
                                           {"/a/x.jpg", "/b/2.jpg"},
                                           {"/a/X.jpg", "/b/3.jpg"}});
  // Three pairs make two entries: X.jpg is first mapped to 1.jpg, then to 3.jpg, while x.jpg has
  // its own key.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves["/a/X.jpg"], "/b/3.jpg");
  EXPECT_EQ(moves["/a/x.jpg"], "/b/2.jpg");
}

}  // namespace
}  // namespace quillet::file_changes::relocation
