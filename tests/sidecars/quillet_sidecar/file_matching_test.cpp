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

// A batch answers each file as resolve_copy_history answers it alone: from its one
// read of candidates, and, once told, with what the batch itself catalogued or gave
// a sidecar since.
TEST_F(FileMatchingTest, CopyHistoryBatchAnswersAsEachFileAlone) {
  add_file(kIdA, "src.jpg", "same bytes");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  add_file(kIdB, "other.jpg", "else bytes");  // the same size, other bytes
  ok(publish_and_record_quillet_sidecar(ctx(), kIdB));
  test::write_text(media_ / "copy" / "src.jpg", "same bytes");
  test::write_text(media_ / "copy" / "short.jpg", "short");
  const std::string copy = (media_ / "copy" / "src.jpg").string();
  const std::string short_copy = (media_ / "copy" / "short.jpg").string();
  auto alone = [&](const std::string& path, std::int64_t size) {
    Result<std::optional<models::QuilletSidecarDocument>> r =
        resolve_copy_history(pool(), path, models::AssetType::Image, size);
    return r ? (*r ? (*r)->asset.id : std::string("none")) : r.error();
  };
  Result<CopyHistoryBatch> loaded = CopyHistoryBatch::load(pool(), {10});
  ASSERT_TRUE(loaded) << loaded.error();
  CopyHistoryBatch& batch = *loaded;
  auto batched = [&](const std::string& path, std::int64_t size) {
    Result<std::optional<models::QuilletSidecarDocument>> r = batch.resolve(path, models::AssetType::Image, size);
    return r ? (*r ? (*r)->asset.id : std::string("none")) : r.error();
  };
  EXPECT_EQ(batched(copy, 10), kIdA);
  EXPECT_EQ(batched(copy, 10), alone(copy, 10));

  // A source of a size the batch did not read is found all the same.
  add_file(kIdC, "short-src.jpg", "short");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdC));
  EXPECT_EQ(batched(short_copy, 5), kIdC);

  // A file the batch catalogues with its sidecar becomes a candidate of the next:
  // the same bytes under a second document make the history ambiguous.
  const models::Asset twin = add_file("44444444-4444-4444-8444-444444444444", "twin.jpg", "same bytes");
  ok(publish_and_record_quillet_sidecar(ctx(), twin.id));
  ok(batch.refresh(twin.full_path));
  EXPECT_EQ(alone(copy, 10), "quillet:copyHistoryAmbiguous|" + copy);
  EXPECT_EQ(batched(copy, 10), alone(copy, 10));

  // A candidate whose sidecar was missing when the batch looked counts once its
  // sidecar is written and the batch is told.
  const models::Asset late = add_file("55555555-5555-4555-8555-555555555555", "late.jpg", "late bytes");
  ok(publish_and_record_quillet_sidecar(ctx(), late.id));
  fs::rename(quillet_sidecar_path(late), media_ / "late.moved");
  Result<CopyHistoryBatch> reloaded = CopyHistoryBatch::load(pool(), {10});
  ASSERT_TRUE(reloaded) << reloaded.error();
  CopyHistoryBatch& fresh = *reloaded;
  test::write_text(media_ / "copy" / "late.jpg", "late bytes");
  const std::string late_copy = (media_ / "copy" / "late.jpg").string();
  EXPECT_FALSE(ok(fresh.resolve(late_copy, models::AssetType::Image, 10)));
  fs::rename(media_ / "late.moved", quillet_sidecar_path(late));
  ok(fresh.refresh(late.full_path));
  auto found = ok(fresh.resolve(late_copy, models::AssetType::Image, 10));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->asset.id, late.id);
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
