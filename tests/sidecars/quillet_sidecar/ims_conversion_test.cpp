/*
 * Drives the conversion of .ims-props files into .quillet sidecars, and the recovery of sidecars
 * from them, over real files in the media folder and a real repository. The fixture tests
 * catalogue assets, plant the source files, run one batch and read its result lists first:
 * succeeded, skipped and failed ids. They then compare the files on disk, and in places the stored
 * rows, with that result. Drafts and existing sidecars must be stored before the batch runs, since
 * they decide its outcome. The last test exercises the JSON key merge alone and needs no fixture.
 */
#include "sidecars/quillet_sidecar/ims_conversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/repository/assets/sidecar_state.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;
using models::ImsPropsDisposition;

// Each value is in a loose form the reader has to accept: keywords as one string with a blank
// piece and a trailing comma, a boolean as "TRUE" and another as 2. They come out as sky, sea, sun
// and two trues.
constexpr const char* kGeneralSet =
    R"({"assetId":"ims-1:acc","props":{"":{"title":"T","keywords":"sky, sea; ;sun,","mature":"TRUE","render3d":2}}})";

class ImsConversionTest : public SidecarFixture {
 protected:
  // Recovery takes this lock as an argument; conversion is called without it.
  FilesystemMutationLock lock_;
};

TEST_F(ImsConversionTest, ConversionImportsTolerantValuesAndLeavesTheFile) {
  add_file(kIdA, "photo.jpg");
  add_file(kIdB, "plain.jpg");
  test::write_text(media_ / "photo.ims-props", kGeneralSet);

  // Delete is passed, and even so the source keeps its bytes and no backup is listed. An unknown
  // id fails alone, without stopping the other two.
  SidecarBatchResult r = convert_ims_props_batch(ctx(), {kIdA, kIdB, "missing"}, ImsPropsDisposition::Delete);
  EXPECT_EQ(r.succeeded_asset_ids, (std::vector<std::string>{kIdA, kIdB}));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].error, "Asset not found: missing");
  // With no catalogue row to supply a file name, the id itself is shown.
  EXPECT_EQ(r.failures[0].file_name, "missing");
  EXPECT_TRUE(r.backup_paths.empty());

  const models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "photo.quillet"));
  EXPECT_EQ(doc.metadata.title, "T");
  EXPECT_EQ(doc.metadata.keywords, (std::vector<std::string>{"sky", "sea", "sun"}));
  ASSERT_TRUE(doc.common);
  EXPECT_EQ(doc.common->mature, true);
  EXPECT_EQ(doc.common->render3d, true);
  EXPECT_EQ(test::read_text(media_ / "photo.ims-props"), kGeneralSet);
  // An asset without an .ims-props file still counts as converted and gets a sidecar.
  EXPECT_TRUE(fs::exists(media_ / "plain.quillet"));
}

TEST_F(ImsConversionTest, ConversionOverADraftStoresAndWritesNothing) {
  add_file(kIdA, "photo.jpg");
  test::write_text(media_ / "photo.ims-props", kGeneralSet);
  // The uncommitted draft is what the batch must collide with, so it is stored first.
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdA, "Draft", "", {}})));

  SidecarBatchResult r = convert_ims_props_batch(ctx(), {kIdA}, ImsPropsDisposition::Keep);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].error, "quillet:imsRecoveryDraftConflict");
  EXPECT_EQ(r.failures[0].file_name, "photo.jpg");
  // The refusal has to come before the first write: a sidecar, a committed title or an .ims-props
  // record left behind would mean the asset was half converted.
  EXPECT_FALSE(fs::exists(media_ / "photo.quillet"));
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).title, "");
  EXPECT_FALSE(ok(db::load_ims_props_info(pool(), kIdA)));
}

TEST_F(ImsConversionTest, RecoveryHandlesEachIdOnceAndReportsWhyOthersFail) {
  // Each asset stands for one outcome: a is recoverable, b has a draft, c has no .ims-props file,
  // and d has a sidecar with a foreign id. The id "gone" is not catalogued at all.
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  add_file(kIdC, "c.jpg");
  const std::string d = "44444444-4444-4444-8444-444444444444";
  const models::Asset d_asset = add_file(d, "d.jpg");
  const std::string release_file = R"({"assetId":"ims-1:acc","switchedType":"release","props":{"":{"title":"T",)"
                                   R"("keywords":"sky, sea; ;sun,"}}})";
  test::write_text(media_ / "a.ims-props", release_file);
  for (const char* name : {"b", "d"}) test::write_text(media_ / (std::string(name) + ".ims-props"), kGeneralSet);
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdB, "Draft", "", {}})));
  // d's sidecar names another asset.
  models::QuilletSidecarDocument foreign;
  foreign.asset.id = kIdA;
  ok(write_quillet_sidecar_file(ctx(), d_asset, foreign));

  // kIdA is passed twice and must appear once in the result, under succeeded and not a second time
  // under skipped.
  SidecarBatchResult r =
      recover_missing_sidecars_from_ims_props(ctx(), lock_, {kIdA, kIdA, kIdB, kIdC, d, "gone"});
  EXPECT_EQ(r.succeeded_asset_ids, (std::vector<std::string>{kIdA}));
  // Having nothing to recover from is a skip, not a failure, and no empty sidecar is written for
  // c.
  EXPECT_EQ(r.skipped_asset_ids, (std::vector<std::string>{kIdC}));
  ASSERT_EQ(r.failures.size(), 3u);
  // Failures keep the order of the ids passed in: b, d, then "gone".
  EXPECT_EQ(r.failures[0].error, "quillet:imsRecoveryDraftConflict");
  EXPECT_EQ(r.failures[1].error, "quillet:imsRecoveryIdentity");
  EXPECT_EQ(r.failures[2].error, "quillet:assetNotFound");
  EXPECT_EQ(r.failures[2].file_name, "gone");
  EXPECT_FALSE(fs::exists(media_ / "b.quillet"));
  EXPECT_FALSE(fs::exists(media_ / "c.quillet"));

  const models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "a.quillet"));
  EXPECT_EQ(doc.metadata.title, "T");
  // The file's switchedType of "release" arrives as the release flag of the sidecar's asset part.
  EXPECT_TRUE(doc.asset.release_asset);
  EXPECT_EQ(ok(db::load_committed_metadata(pool(), kIdA)).keywords, (std::vector<std::string>{"sky", "sea", "sun"}));
  EXPECT_TRUE(ok(db::has_legacy_ims_import(pool(), kIdA)));
  EXPECT_EQ(test::read_text(media_ / "a.ims-props"), release_file);
}

TEST_F(ImsConversionTest, RecoveryFillsOnlyTheGapsOfAnExistingSidecar) {
  const models::Asset a = add_file(kIdA, "a.jpg");
  test::write_text(media_ / "a.ims-props",
                   R"({"assetId":"ims-1","switchedType":"release","props":{"":{"title":"From file",
                      "description":"Desc","keywords":["x"]},"pond5":{"includesAudio":true}},
                      "markers":[{"name":"upload","subject":"s","data":{"a":1,"b":2}}]})");
  models::QuilletSidecarDocument mine;
  // The id has to be the asset's own, or recovery would stop with the identity error that d gets
  // in the test above.
  mine.asset.id = kIdA;
  mine.metadata.description = "Mine";
  // Same name and subject as the file's marker, so the two are merged instead of standing side by
  // side.
  mine.markers.push_back({"upload", "s", std::nullopt, json::parse_json_value(R"({"a":0})").value(), std::nullopt});
  ok(write_quillet_sidecar_file(ctx(), a, mine));

  SidecarBatchResult r = recover_missing_sidecars_from_ims_props(ctx(), lock_, {kIdA});
  EXPECT_EQ(r.succeeded_asset_ids, (std::vector<std::string>{kIdA}));
  const models::QuilletSidecarDocument doc = ok(load_quillet_sidecar_document(media_ / "a.quillet"));
  EXPECT_EQ(doc.metadata.title, "From file");
  EXPECT_EQ(doc.metadata.description, "Mine");
  EXPECT_FALSE(doc.asset.release_asset);  // the existing sidecar's own identity part stays
  ASSERT_EQ(doc.markers.size(), 1u);
  // Key a is in both and keeps the sidecar's 0; only b comes from the file.
  EXPECT_EQ(json::write_compact(doc.markers[0].data), R"({"a":0,"b":2})");
  // The sidecar had no pond5 set, so the file's set is taken over whole.
  ASSERT_EQ(doc.metadata_sets.count("pond5"), 1u);
  EXPECT_EQ(json::write_compact(doc.metadata_sets.at("pond5")), R"({"includesAudio":true})");

  // The sidecar now holds everything the file has: nothing to write, restored again.
  r = recover_missing_sidecars_from_ims_props(ctx(), lock_, {kIdA});
  EXPECT_EQ(r.skipped_asset_ids, (std::vector<std::string>{kIdA}));
  EXPECT_TRUE(r.failures.empty());
}

// A key the target has keeps its value and its place, and missing keys are appended. The merge
// goes deeper only where both sides hold objects: o keeps x at 1 and gains y, while an o of 1 is
// not replaced by an object. A target or source that is no object at the top leaves the target as
// it was.
TEST(MergeMissingJsonKeys, AddsOnlyWhatTheTargetLacks) {
  struct Case {
    const char* target;
    const char* source;
    const char* merged;
  };
  for (const Case& c : {Case{R"({"a":1})", R"({"b":2,"a":3})", R"({"a":1,"b":2})"},
                        Case{R"({"o":{"x":1}})", R"({"o":{"x":2,"y":{"z":1}}})", R"({"o":{"x":1,"y":{"z":1}}})"},
                        Case{R"({"o":1})", R"({"o":{"x":2}})", R"({"o":1})"},
                        Case{R"([1])", R"({"a":1})", R"([1])"},
                        Case{R"({"a":null})", R"(7)", R"({"a":null})"}}) {
    json::Value target = json::parse_json_value(c.target).value();
    merge_missing_json_keys(target, json::parse_json_value(c.source).value());
    EXPECT_EQ(json::write_compact(target), c.merged) << c.target << " + " << c.source;
  }
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
