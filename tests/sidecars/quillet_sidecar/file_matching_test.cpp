#include "sidecars/quillet_sidecar/file_matching.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

TEST(SameTimestampTest, ComparesInstantsAndFallsBackToBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.000000000Z", true},
      {"2026-01-01T10:00:00Z", "2026-01-01T12:00:00+02:00", true},
      {"2026-01-01T10:00:00.000000001Z", "2026-01-01T10:00:00Z", false},
      {"garbage", "garbage", true},
      {"garbage", "2026-01-01T10:00:00Z", false},
      {"9999-12-31T23:59:59Z", "9000-01-01T00:00:00Z", true},  // both beyond 64-bit nanoseconds
  };
  for (const Case& c : cases) EXPECT_EQ(same_timestamp(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ProbeMissingPathRootTest, MissingOnlyOnAPresentVolume) {
  test::TempDir dir;
  test::write_text(dir / "here.jpg", "x");
  EXPECT_FALSE(probe_missing_path_root(dir / "here.jpg"));
  EXPECT_TRUE(probe_missing_path_root(dir / "gone.jpg"));
  EXPECT_FALSE(probe_missing_path_root("/media/nobody-here/NoDisk/gone.jpg"));
}

class FileMatchingTest : public SidecarFixture {};

TEST_F(FileMatchingTest, RootsAndCopyHistory) {
  fs::create_directories(media_ / "deep");
  EXPECT_EQ(relative_path_in_root((media_ / "deep").string(), {media_.string(), (media_ / "deep").string()}),
            (media_ / "deep").string());
  EXPECT_EQ(relative_path_in_root("/elsewhere", {media_.string()}), "/elsewhere");

  add_file(kIdA, "src.jpg", "same bytes");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  test::write_text(media_ / "copy" / "src.jpg", "same bytes");
  const std::string copy = (media_ / "copy" / "src.jpg").string();
  auto found = ok(resolve_copy_history(pool(), copy, models::AssetType::Image, 10));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->asset.id, kIdA);
  EXPECT_TRUE(ok(asset_matches_file_name(pool(), copy, kIdA)));

  // A second catalogued source with its own document makes the history ambiguous.
  add_file(kIdB, "other.jpg", "same bytes");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdB));
  Result<std::optional<models::QuilletSidecarDocument>> both =
      resolve_copy_history(pool(), copy, models::AssetType::Image, 10);
  EXPECT_EQ(both.error(), "quillet:copyHistoryAmbiguous|" + copy);
  EXPECT_FALSE(ok(resolve_copy_history(pool(), copy, models::AssetType::Video, 10)));
}

TEST_F(FileMatchingTest, CopyHistoryTakesOnlyTheFileAGroupShowsAndTheGroupsDocument) {
  // A vector file and its JPEG preview share a basename: the group shows the EPS,
  // under the id its identity names (the JPEG's). Their one sidecar names that id.
  const models::Asset eps = add_file(kIdA, "pic.eps", "vector bytes", models::AssetType::Vector);
  const models::Asset jpg = add_file(kIdB, "pic.jpg", "preview bytes");
  ok(db::upsert_logical_identity(pool(), media_.string(), eps.basename_key, kIdB, "2026-01-01T00:00:00Z"));
  const auto [published_id, sidecar] = ok(publish_and_record_quillet_sidecar(ctx(), kIdB));
  ASSERT_EQ(published_id, kIdB);
  ok(db::upsert_sidecar_state(pool(), kIdA, sidecar, "", "h"));

  fs::create_directories(media_ / "copy");
  test::write_text(media_ / "copy" / "pic.eps", "vector bytes");
  test::write_text(media_ / "copy" / "pic.jpg", "preview bytes");
  // The EPS is the file the group shows: its copy gets the group's document.
  auto from_eps = ok(resolve_copy_history(pool(), (media_ / "copy" / "pic.eps").string(), models::AssetType::Vector,
                                          eps.file_size));
  ASSERT_TRUE(from_eps);
  EXPECT_EQ(from_eps->asset.id, kIdB);
  // The preview beside it is never a source, though it has a sidecar state too.
  EXPECT_FALSE(ok(resolve_copy_history(pool(), (media_ / "copy" / "pic.jpg").string(), models::AssetType::Image,
                                       jpg.file_size)));
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
