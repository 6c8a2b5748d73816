/*
 * Covers reading metadata sets out of a stored props document, writing its info record, and
 * merging sidecar markers. The metadata sets come out as pairs of name and compact JSON text, in
 * document order. Markers are matched on name and subject together, and the merge updates the list
 * in place.
 */
#include "models/catalog/ims_props.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

TEST(ImsPropsMetadataSets, PropsFirstThenMetadataSetsInDocumentOrder) {
  ImsPropsDocument doc;
  // Here metadataSets is ignored because props is an object: x is missing from the result. The
  // values are rewritten without spaces, so "n": 1 becomes "n":1.
  doc.raw_json = R"({"metadataSets":{"x":{}},"props":{"shutterstock":{"title":"T", "n": 1},"":[1, 2],"a":null}})";
  EXPECT_EQ(ims_props_metadata_sets(doc),
            (std::vector<std::pair<std::string, std::string>>{
                {"shutterstock", R"({"title":"T","n":1})"}, {"", "[1,2]"}, {"a", "null"}}));
  // A props member that is not an object does not count, so the lookup falls back to metadataSets.
  doc.raw_json = R"({"props":3,"metadataSets":{"x":{"k":true}}})";
  EXPECT_EQ(ims_props_metadata_sets(doc), (std::vector<std::pair<std::string, std::string>>{{"x", R"({"k":true})"}}));
  for (const char* text : {"[]", "{}", "not json", R"({"props":[]})"}) {
    doc.raw_json = text;
    EXPECT_TRUE(ims_props_metadata_sets(doc).empty()) << text;
  }
}

TEST(ImsPropsInfoJson, AllTenKeysAlways) {
  ImsPropsInfo info;
  info.path = "/r/a.ims-props";
  info.modified_at_utc = "m";
  info.content_hash = "h";
  // Unset optionals are written as null and empty lists as [], unlike the marker record below,
  // which drops absent values.
  EXPECT_EQ(json::to_json(info),
            R"({"path":"/r/a.ims-props","assetId":null,"switchedType":null,"metadataSetNames":[],"markers":[],)"
            R"("updatedAt":null,"modifiedAtUtc":"m","contentHash":"h","accountId":null,"primaryCommon":null})");
}

TEST(SidecarMarkers, RecordFormLeavesOutAbsentValues) {
  QuilletSidecarMarker m{"upload", std::nullopt, "t", nullptr, "L"};
  EXPECT_EQ(json::to_json(m), R"({"name":"upload","at":"t","accountLabel":"L"})");
  EXPECT_EQ(*serialize_asset_ims_marker(m), R"({"name":"upload","at":"t","accountLabel":"L"})");
  EXPECT_EQ(*json::from_text<QuilletSidecarMarker>(R"({"name":"n"})"), (QuilletSidecarMarker{"n", {}, {}, nullptr, {}}));
}

TEST(SidecarMarkers, EntriesMatchByNameAndSubjectIncludingEarlierAppends) {
  std::vector<QuilletSidecarMarker> list = {{"upload", "a", "t0", 1, "Acct"}, {"submit", "a", "t0", nullptr, {}}};
  // The first entry updates (upload, a) and keeps Acct because it brings no label. The second
  // matches nothing and is appended; the third then finds that new marker, sets 4 and keeps L.
  // Subject A differs from a by case, so it is appended too. The submit marker keeps t0.
  upsert_marker_entries(list, "upload",
                        {{"a", 2, std::nullopt}, {std::nullopt, 3, "L"}, {std::nullopt, 4, std::nullopt}, {"A", 5, {}}},
                        "t1");
  EXPECT_EQ(list, (std::vector<QuilletSidecarMarker>{{"upload", "a", "t1", 2, "Acct"},
                                                    {"submit", "a", "t0", nullptr, {}},
                                                    {"upload", std::nullopt, "t1", 4, "L"},
                                                    {"upload", "A", "t1", 5, {}}}));
}

}  // namespace
}  // namespace quillet::models
