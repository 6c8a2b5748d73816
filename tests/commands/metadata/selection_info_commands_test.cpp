// get_selection_info over a real catalog whose assets have files and markers.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "lib/json/write.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

// Marks two assets as uploaded, asks for the selection's summary and compares its JSON text
// exactly. The markers and files are set up so that stock names, account labels, file extensions
// and time zones each need normalising before they can be grouped.
class SelectionInfoCommandTest : public quillet::testing::CommandFixture<SidecarFixture> {};

TEST_F(SelectionInfoCommandTest, CountsMarkersByStockAndOwnedFilesByType) {
  add_file(kIdA, "a.JPG");
  test::write_text(media_ / "a.ims-props", "{}");
  add_file(kIdB, "b");
  ok(db::record_asset_marker(pool(), kIdA, "upload", {models::MarkerEntry{"Shutterstock", {}, " main "}},
                             "2024-05-01T10:00:00+02:00"));
  // The first marker's 10:00 at +02:00 is 08:00 UTC, so this one at 09:00Z is the newer, although
  // its text sorts lower.
  ok(db::record_asset_marker(pool(), kIdB, "upload", {models::MarkerEntry{"shutterstock", {}, "main"}},
                             "2024-05-01T09:00:00Z"));

  const std::string missing = "44444444-4444-4444-8444-444444444444";
  // Four ids are given: A, B, one unknown and B again. All four count as selected.
  json::Value info = ok_value(call("get_selection_info", std::string(R"({"assetIds":[")") + kIdA + R"(",")" + kIdB +
                                                             R"(",")" + missing + R"(",")" + kIdB + R"("]})"));
  EXPECT_EQ(info.find("selectedCount")->as_u64(), 4u);
  // Statuses come per given id, repeats repeated; files per loaded asset, once each.
  EXPECT_EQ(json::write_compact(*info.find("fileGroups")), R"({"file":1,"ims-props":1,"jpg":1})");
  std::string uploads;
  for (const json::Value& entry : info.find("statuses")->as_array())
    if (entry.find("markerName")->as_string() == "upload") uploads += json::write_compact(entry);
  // A counts once and B twice, hence 3. "Shutterstock" and " main " merge with "shutterstock" and
  // "main", and the unknown id adds nothing.
  EXPECT_EQ(uploads, R"({"markerName":"upload","subject":"shutterstock","count":3,"newestAt":"2024-05-01T09:00:00Z",)"
                     R"("accountLabels":[{"accountLabel":"main","count":3}]})");

  json::Value none = ok_value(call("get_selection_info", R"({"assetIds":[]})"));
  EXPECT_EQ(json::write_compact(none), R"({"selectedCount":0,"statuses":[],"fileGroups":{}})");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
