/*
 * Follows one logical asset to the files that carry its metadata and back. Assets are first
 * resolved into groups of members, from which the write targets are planned; in the other
 * direction, the metadata read from the members is reduced to one source and a list of those that
 * differ. The first tests work on plain data, while the fixture's test runs ExifTool on real
 * files.
 */
#include "file_changes/compound_recovery/compound_members.h"

#include <gtest/gtest.h>

#include "file_changes/compound_recovery/compound_test_support.h"
#include "lib/never_stopped.h"

namespace quillet::file_changes::compound_recovery {
namespace {

using models::Asset;
using models::AssetMetadata;

// The XMP path is not among the files, so it has to become a member by itself. The .ims-props path
// must not become one.
Asset logical_with_files() {
  Asset a;
  a.id = "a";
  a.file_name = "a.jpg+eps";
  a.full_path = "/m/a.eps";
  a.root_folder = "/m";
  a.preview_path = "/m/a.jpg";
  a.ims_xmp_path = "/m/xmp/a.xmp";
  a.ims_props_path = "/m/a.ims-props";
  a.files = {models::AssetFile{"e", "a.eps", "/m/a.eps", "eps", models::AssetFileRole::Main,
                               models::AssetType::Vector, 10},
             models::AssetFile{"j", "a.jpg", "/m/a.jpg", "jpg", models::AssetFileRole::Preview,
                               models::AssetType::Image, 20}};
  return a;
}

TEST(ResolveCompoundMembers, FileMembersThenTheXmpMemberAndMissingRequests) {
  Asset single;
  single.id = "s";
  single.file_name = "s.png";
  single.full_path = "/m/s.png";
  const ResolvedGroups r = resolve_compound_members(
      {logical_with_files(), single}, {AssetMetadata{"a", "T", "", {"k"}}, AssetMetadata{"gone", "", "", {}},
                                       AssetMetadata{"s", "", "", {}}});
  // A request whose asset is not given yields a message and no group; the other requests go on.
  EXPECT_EQ(r.messages, std::vector<std::string>{"gone: logical asset is missing from the catalog."});
  ASSERT_EQ(r.groups.size(), 2u);

  const CompoundGroup& g = r.groups[0];
  ASSERT_EQ(g.members.size(), 3u);
  EXPECT_EQ(g.members[0].id, "e");
  EXPECT_EQ(g.members[0].asset_type, models::AssetType::Vector);
  EXPECT_EQ(g.members[0].root_folder, "/m");
  // A member stands for a single file, so it carries neither the preview nor the file list of its
  // logical asset.
  EXPECT_FALSE(g.members[0].preview_path);
  EXPECT_TRUE(g.members[0].files.empty());
  EXPECT_EQ(g.members[1].full_path, "/m/a.jpg");
  EXPECT_EQ(g.members[2].id, "a::xmp");
  EXPECT_EQ(g.members[2].file_name, "a.xmp");
  EXPECT_EQ(g.members[2].full_path, "/m/xmp/a.xmp");
  EXPECT_FALSE(g.members[2].ims_props_path);
  // The XMP member's id is made up from the asset's id, so it is not listed among the catalog's
  // ids.
  EXPECT_EQ(g.catalog_member_ids, (std::unordered_set<std::string>{"e", "j"}));

  // An asset without a file list is its own only member, unchanged.
  ASSERT_EQ(r.groups[1].members.size(), 1u);
  EXPECT_EQ(r.groups[1].members[0], single);

  const MemberWritePlan plan = plan_member_metadata_targets(r.groups);
  // Three members and one make 4 targets. Each repeats its asset's metadata under the member's own
  // id.
  ASSERT_EQ(plan.targets.size(), 4u);
  EXPECT_EQ(plan.targets[2], (AssetMetadata{"a::xmp", "T", "", {"k"}}));
  EXPECT_EQ(plan.targets[3], (AssetMetadata{"s", "", "", {}}));
}

TEST(DescribeMemberSources, SourceAndDivergence) {
  CompoundGroup g;
  g.asset.id = "L";
  // The order of the members matters: it decides which of them becomes the source.
  for (const char* name : {"a.jpg", "b.png", "c.eps"}) {
    Asset m;
    m.id = name;
    m.file_name = name;
    g.members.push_back(m);
  }
  struct Case {
    const char* name;
    std::unordered_map<std::string, AssetMetadata> read;
    std::string source;
    std::vector<std::string> divergent;
  };
  // Titles are trimmed, and keywords compare as a set without case, so Sea, sky equals sky, sea,
  // SEA. The third case lists c.eps first, yet a.jpg is the source because it comes first in the
  // group. When no member carries anything, the first one is still named.
  const Case cases[] = {
      {"blank and case-insensitive keywords agree",
       {{"a.jpg", {"a.jpg", "Sunset", "", {"Sea", "sky"}}}, {"b.png", {"b.png", " Sunset ", "", {"sky", "sea", "SEA"}}}},
       "a.jpg",
       {}},
      {"a member carrying nothing is neither source nor divergent",
       {{"a.jpg", {"a.jpg", "", "", {}}}, {"b.png", {"b.png", "T", "", {}}}},
       "b.png",
       {}},
      {"titles compare case-sensitively; labels sorted",
       {{"c.eps", {"c.eps", "sunset", "", {}}}, {"a.jpg", {"a.jpg", "Sunset", "", {}}},
        {"b.png", {"b.png", "Dawn", "", {}}}},
       "a.jpg",
       {"b.png", "c.eps"}},
      {"nothing anywhere", {{"a.jpg", {"a.jpg", "", "", {}}}, {"b.png", {"b.png", "", "", {}}}}, "a.jpg", {}},
  };
  for (const Case& c : cases) {
    const MemberSourceSummary s = describe_member_sources(g, c.read);
    EXPECT_EQ(s.source, c.source) << c.name;
    EXPECT_EQ(s.divergent_members, c.divergent) << c.name;
    EXPECT_EQ(s.metadata.asset_id, "L") << c.name;
  }
}

class CompoundRead : public testing::CompoundFixture {};

TEST_F(CompoundRead, ReadsAllMembersAndWarnsAboutConflicts) {
  const auto jpg = test::make_jpeg(media_ / "a.jpg");
  const auto eps = testing::make_plain_eps(media_ / "a.eps");
  test::exiftool_set(jpg, {"-XMP-dc:Title=Sunset", "-XMP-dc:Subject=Sky"});
  test::exiftool_set(eps, {"-XMP-dc:Title=Dawn"});
  catalogue(testing::kJpgId, jpg);
  catalogue(testing::kEpsId, eps, models::AssetType::Vector);
  // Both files were catalogued, but asking for the JPEG's id brings back one asset that holds the
  // two.
  const auto assets = load({testing::kJpgId});
  ASSERT_EQ(assets.size(), 1u);

  auto read = read_compound_metadata(services().tools(), assets, never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->entries.size(), 1u);
  // The names are taken from the loaded asset, so the test does not depend on which file is listed
  // first.
  const std::string first = assets[0].files[0].file_name;
  const std::string second = assets[0].files[1].file_name;
  EXPECT_EQ(read->warnings, std::vector<std::string>{assets[0].file_name + ": metadata conflict; using " + first +
                                                     ", differs: " + second});
  EXPECT_EQ(read->entries[0].metadata.asset_id, assets[0].id);

  auto state = compound_member_state(services().tools(), assets, never_stopped());
  ASSERT_TRUE(state.ok()) << state.error();
  // In order: the asset, its 2 members, the one that differs and the source.
  EXPECT_EQ(*state, (std::vector<CompoundMemberState>{{assets[0].id, 2, {second}, first}}));

  // Without ExifTool the read must fail, not return empty metadata.
  services().tools() = test::tools_without_exiftool();
  EXPECT_FALSE(read_compound_metadata(services().tools(), assets, never_stopped()).ok());
}

}  // namespace
}  // namespace quillet::file_changes::compound_recovery
