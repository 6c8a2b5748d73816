// copy_assets as the front end calls it, over a real catalog and real files in a
// temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "lib/json/value.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

class CopyAssetsCommandTest : public quillet::testing::CommandFixture<AssetRepositoryFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    fs::create_directories(dest());
  }
  fs::path root() const { return dir_ / "photos"; }
  fs::path dest() const { return dir_ / "d"; }
  // Catalog ids are UUIDs (the sidecars insist); the tests name them by a short tag.
  static std::string uuid(const std::string& tag) {
    std::string id = "00000000-0000-4000-8000-000000000000";
    return id.replace(id.size() - tag.size(), tag.size(), tag);
  }
  models::Asset on_disk(const std::string& tag, const std::string& name) {
    test::write_text(root() / name, "bytes of " + name);
    return asset_at(uuid(tag), root().string(), (root() / name).string());
  }
  static std::string request(const std::vector<std::string>& tags, const fs::path& folder, const std::string& tmpl) {
    std::string list;
    for (const auto& tag : tags) list += (list.empty() ? "\"" : ",\"") + uuid(tag) + "\"";
    return R"({"request":{"assetIds":[)" + list + R"(],"destinationFolder":")" + folder.string() +
           R"(","basenameTemplate":")" + tmpl + R"("}})";
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t asset_rows() { return int_of(db_, "SELECT COUNT(*) FROM assets"); }
};

TEST_F(CopyAssetsCommandTest, CopiesEachAssetUnderItsNumberedName) {
  save({on_disk("a", "a.jpg"), on_disk("b", "b.jpg"), on_disk("c", "c.jpg")});
  json::Value result = ok_value(call("copy_assets", request({"a", "b", "c"}, dest(), "{name}-{n}")));
  EXPECT_EQ(result.find("copiedFiles")->as_u64(), 3u);
  const auto& assets = result.find("assets")->as_array();
  ASSERT_EQ(assets.size(), 3u);
  const char* copies[] = {"a-1", "b-2", "c-3"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(assets[i].find("fullPath")->as_string(), (dest() / (std::string(copies[i]) + ".jpg")).string());
  EXPECT_EQ(test::read_text(dest() / "b-2.jpg"), "bytes of b.jpg");
  // Each copy carries its own sidecar; no staging file is left.
  EXPECT_EQ(names_in(dest()), (std::vector<std::string>{"a-1.jpg", "a-1.quillet", "b-2.jpg", "b-2.quillet", "c-3.jpg",
                                                        "c-3.quillet"}));
  EXPECT_EQ(asset_rows(), 6);
}

TEST_F(CopyAssetsCommandTest, CopiesEveryMemberButNoSidecar) {
  save({on_disk("f", "photo.jpg"), on_disk("e", "photo.eps")});
  test::write_text(root() / "photo.quillet", "{}");
  test::write_text(root() / "photo.ims-props", "{}");
  json::Value result = ok_value(call("copy_assets", request({"f"}, dest(), "trip-{n}")));
  EXPECT_EQ(result.find("copiedFiles")->as_u64(), 2u);
  EXPECT_EQ(test::read_text(dest() / "trip-1.eps"), "bytes of photo.eps");
  EXPECT_EQ(test::read_text(dest() / "trip-1.jpg"), "bytes of photo.jpg");
  // The copy's sidecar comes from the metadata projection, not from the source's file.
  EXPECT_NE(test::read_text(dest() / "trip-1.quillet"), "{}");
  EXPECT_EQ(result.find("assets")->as_array().size(), 1u);
}

// The files are copied several at once. Each copy holds its own source's bytes,
// and when copies fail, the one reported is the first in the request's order, as
// when copying one by one; no copy, staging file or catalog row is left.
TEST_F(CopyAssetsCommandTest, ConcurrentCopiesKeepTheirOrder) {
  // A file that even root may not read: a write-only attribute of the kernel's.
  const fs::path unreadable = "/sys/bus/cpu/uevent";
  if (!fs::is_regular_file(unreadable)) QUILLET_SKIP_MISSING("no " + unreadable.string());
  std::vector<models::Asset> assets;
  std::vector<std::string> tags;
  for (const char* tag : {"a", "b", "c", "d", "e", "f", "1", "2", "3"}) {
    tags.emplace_back(tag);
    assets.push_back(on_disk(tag, tags.back() + ".jpg"));
  }
  save(assets);
  json::Value result = ok_value(call("copy_assets", request(tags, dest(), "{name}-copy")));
  EXPECT_EQ(result.find("copiedFiles")->as_u64(), tags.size());
  ASSERT_EQ(result.find("assets")->as_array().size(), tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(result.find("assets")->as_array()[i].find("fullPath")->as_string(),
              (dest() / (tags[i] + "-copy.jpg")).string());
    EXPECT_EQ(test::read_text(dest() / (tags[i] + "-copy.jpg")), "bytes of " + tags[i] + ".jpg");
  }
  const std::int64_t rows = asset_rows();

  for (const char* tag : {"2", "e"}) {
    fs::remove(root() / (std::string(tag) + ".jpg"));
    fs::create_symlink(unreadable, root() / (std::string(tag) + ".jpg"));
  }
  const fs::path again = dir_ / "again";
  fs::create_directories(again);
  EXPECT_EQ(error_of(call("copy_assets", request(tags, again, "{name}"))),
            "quillet:copyFailed|" + (root() / "e.jpg").string() + ": Permission denied (os error 13).");
  EXPECT_EQ(names_in(again), std::vector<std::string>{});
  EXPECT_EQ(asset_rows(), rows);
}

// Each copy takes its own source's metadata into its sidecar and the catalog, also
// where two sources hold the same bytes and only the source tells their copies apart.
TEST_F(CopyAssetsCommandTest, EachCopyCarriesItsOwnSourcesMetadata) {
  struct Case {
    const char* name;
    std::vector<std::string> bytes;
  } cases[] = {
      {"different files", {"bytes of one", "bytes of two", "bytes of three"}},
      {"two files alike", {"bytes of one", "the same bytes", "the same bytes"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tags;
    std::vector<models::Asset> assets;
    std::vector<models::AssetMetadata> metadata;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      tags.push_back(std::to_string(++round));
      const std::string name = "m" + tags.back() + ".jpg";
      test::write_text(root() / name, c.bytes[i]);
      assets.push_back(asset_at(uuid(tags.back()), root().string(), (root() / name).string()));
      metadata.push_back({uuid(tags.back()), "Title " + tags.back(), "", {"k" + tags.back()}});
    }
    save(assets);
    db::CommittedKeywordsRevision revision;
    ASSERT_TRUE(db::commit_file_metadata(pool(), revision, metadata, {}).ok());
    json::Value result = ok_value(call("copy_assets", request(tags, dest(), "{name}-copy")));
    const auto& copies = result.find("assets")->as_array();
    ASSERT_EQ(copies.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const std::string id = copies[i].find("id")->as_string();
      EXPECT_EQ(ok(db::load_committed_metadata(pool(), id)).title, "Title " + tags[i]);
      const fs::path sidecar = dest() / ("m" + tags[i] + "-copy.quillet");
      const std::string text = test::read_text(sidecar);
      EXPECT_NE(text.find("\"Title " + tags[i] + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(id), std::string::npos) << text;
      const std::optional<db::SidecarState> state = ok(db::load_sidecar_state(pool(), id));
      ASSERT_TRUE(state);
      EXPECT_EQ(state->sidecar_path, sidecar.string());
    }
  }
  for (const std::string& name : names_in(dest())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A copy that fails to be catalogued after earlier copies have had their sidecars
// written (and flushed side by side) takes everything back: no copy, sidecar or
// temporary file stays, and the catalog has no row of a copy. The failure: the
// catalog refuses the row of the third copy.
TEST_F(CopyAssetsCommandTest, AFailedCataloguingTakesBackTheCopiesBeforeIt) {
  save({on_disk("a", "a.jpg"), on_disk("b", "b.jpg"), on_disk("c", "c.jpg")});
  db::CommittedKeywordsRevision revision;
  ASSERT_TRUE(db::commit_file_metadata(pool(), revision, {{uuid("a"), "One", "", {}}, {uuid("b"), "Two", "", {}}}, {})
                  .ok());
  exec_ok(db_, "CREATE TRIGGER refuse_copy BEFORE INSERT ON assets WHEN NEW.full_path = '" +
                   (dest() / "c-copy.jpg").string() + "' BEGIN SELECT RAISE(ABORT, 'no room for this row'); END");
  const std::int64_t rows = asset_rows();
  EXPECT_EQ(error_of(call("copy_assets", request({"a", "b", "c"}, dest(), "{name}-copy"))),
            "Copy indexing failed: quillet:dbSaveAsset|no room for this row.");
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{});
  EXPECT_EQ(asset_rows(), rows);
}

// One photo copied into one agency folder and then into another, from the photo or
// from a copy of it, in either order: each copy is a new asset with the metadata of
// the asset it was copied from, in the catalog and in its own sidecar. After each
// copy the copy gets metadata of its own, so that a copy of it is told apart from a
// copy of the photo.
TEST_F(CopyAssetsCommandTest, EveryCopyTakesItsSourcesMetadataUnderANewId) {
  struct Step {
    std::size_t from;  // 0: the photo; i: the copy made by step i
    const char* folder;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the photo into two folders", {{0, "a"}, {0, "b"}}},
      {"the photo, then its copy", {{0, "a"}, {1, "b"}}},
      {"its copy, then the photo again", {{0, "a"}, {1, "b"}, {0, "c"}}},
  };
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services());
  db::CommittedKeywordsRevision revision;
  auto commit = [&](const std::string& id, const std::string& title) {
    ASSERT_TRUE(db::commit_file_metadata(pool(), revision, {{id, title, "", {title + " keyword"}}}, {}).ok());
    ASSERT_TRUE(sidecars::quillet_sidecar::publish_and_record_quillet_sidecar(sidecars, id).ok());
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "e" + std::to_string(++round);  // hex: ids are UUIDs
    const std::string stem = "shot" + tag;
    models::Asset photo = on_disk(tag, stem + ".jpg");
    photo.file_size = static_cast<std::int64_t>(fs::file_size(photo.full_path));  // as a scan records it
    save({photo});
    commit(uuid(tag), "Photo " + tag);
    std::vector<std::string> ids{uuid(tag)}, titles{"Photo " + tag};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i + 1);
      const fs::path folder = dir_ / (tag + "-" + step.folder);
      fs::create_directories(folder);
      const std::string asked = R"({"request":{"assetIds":[")" + ids[step.from] + R"("],"destinationFolder":")" +
                                folder.string() + R"(","basenameTemplate":"{name}"}})";
      json::Value result = ok_value(call("copy_assets", asked));
      const json::Value* assets = result.find("assets");
      if (!assets || assets->as_array().size() != 1u) {
        ADD_FAILURE() << "no copy";
        break;
      }
      const std::string id = assets->as_array()[0].find("id")->as_string();
      EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
      const models::AssetMetadata metadata = ok(db::load_committed_metadata(pool(), id));
      EXPECT_EQ(metadata.title, titles[step.from]);
      EXPECT_EQ(metadata.keywords, std::vector<std::string>{titles[step.from] + " keyword"});
      const std::string sidecar = test::read_text(folder / (stem + ".quillet"));
      EXPECT_NE(sidecar.find("\"" + titles[step.from] + "\""), std::string::npos) << sidecar;
      EXPECT_NE(sidecar.find(id), std::string::npos) << sidecar;
      EXPECT_TRUE(ok(db::load_sidecar_state(pool(), id)));
      ids.push_back(id);
      titles.push_back("Copy " + std::to_string(i + 1) + " of " + tag);
      commit(id, titles.back());
    }
  }
}

// Refusals before the first file is copied: the destination and the catalog stay
// as they were.
TEST_F(CopyAssetsCommandTest, RefusalsCopyNothing) {
  save({on_disk("a", "a.jpg"), on_disk("b", "b.jpg"), on_disk("a2", "a.png"), on_disk("c", "c.png")});
  test::write_text(dest() / "a-1.quillet", "someone else's");
  struct Case {
    std::vector<std::string> ids;
    std::string tmpl;
    std::string error;
  };
  const std::string exists = "quillet:relocationDestinationExists|";
  for (const Case& c : std::vector<Case>{
           {{}, "{name}", "quillet:relocationSelectAsset"},
           {{"a"}, "   ", "quillet:relocationTemplateEmpty"},
           {{"a"}, "../{name}", "quillet:filenameInvalid"},
           {{"a"}, "{name}.", "quillet:filenameInvalid"},
           {{"a"}, "{name}-{n}", exists + (dest() / "a-1.quillet").string()},
           {{"b", "a"}, "same", exists + (dest() / "same.jpg").string()},
           // x.jpg and x.png would make one group of two copies: their sidecar is taken.
           {{"b", "c"}, "x", exists + (dest() / "x.quillet").string()},
           {{"a", "a2"}, "x{n}", "quillet:relocationDuplicateAsset"},
           {{"b", "e"}, "{name}", "Catalog asset no longer exists: " + uuid("e")}}) {
    EXPECT_EQ(error_of(call("copy_assets", request(c.ids, dest(), c.tmpl))), c.error) << c.tmpl;
  }
  EXPECT_EQ(error_of(call("copy_assets", request({"a"}, dir_ / "missing", "{name}"))),
            "quillet:relocationDestinationNotFolder|" + (dir_ / "missing").string());
  EXPECT_EQ(names_in(dest()), (std::vector<std::string>{"a-1.quillet"}));
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg"));
  EXPECT_EQ(asset_rows(), 4);
}

}  // namespace
}  // namespace quillet
