// Catalog markers of delivered assets: which markers an item calls for, and each
// recorded once per agency, in the catalog and in the asset's own sidecar.

#include "delivery/delivery_results/delivery_markers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/ims_props/asset_markers.h"
#include "lib/json/parse.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::delivery::delivery_results {
namespace {

using db::testing::ok;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::SidecarFixture;

json::Value parse(const char* text) { return json::parse_json_value(text).value(); }

TEST(DeliveryMarkers, MarkersForItem) {
  models::ResultItem failed{"a", "failed", {}, {}, std::nullopt};
  EXPECT_TRUE(delivery_markers_for_item(failed).value().empty());
  // "uploaded" without a remote is an invalid result, whereas "failed" above needs none and simply
  // calls for no marker.
  models::ResultItem bare_upload{"a", "uploaded", {}, {}, std::nullopt};
  EXPECT_EQ(delivery_markers_for_item(bare_upload).error(), "quillet:destinationResultInvalid");

  models::ResultItem present{"a", "upload_present", {}, {}, models::ResultRemote{}};
  EXPECT_EQ(delivery_markers_for_item(present).value(), (std::vector<DeliveryMarker>{{"upload", json::Value()}}));
  // A submit implies the upload, so two markers come back, upload first and without data. The id
  // text "12345" becomes the number 12345 in the submit data.
  models::ResultItem submitted{"a", "submitted", {}, {}, models::ResultRemote{"12345", "u-1", std::nullopt, "submitted"}};
  EXPECT_EQ(delivery_markers_for_item(submitted).value(),
            (std::vector<DeliveryMarker>{{"upload", json::Value()}, {"submit", parse(R"({"mid":12345,"muuid":"u-1"})")}}));
  // With an empty remote the submit marker stays, but its data is an empty object, not null.
  submitted.remote = models::ResultRemote{};
  const std::vector<DeliveryMarker> empty = delivery_markers_for_item(submitted).value();
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1].data, parse("{}"));
}

TEST(DeliveryMarkers, SubmitMidIsANumberOnlyForPlainUnsignedDigits) {
  struct Case {
    const char* text;
    json::Value mid;
  };
  // One leading plus is accepted and leading zeros are dropped. 18446744073709551615 is the
  // largest unsigned 64-bit value; one more no longer fits and is kept as text, as is everything
  // else that does not parse, so no id is lost or cut short.
  const Case cases[] = {
      {"12345", json::Value(std::uint64_t{12345})},
      {"+7", json::Value(std::uint64_t{7})},
      {"007", json::Value(std::uint64_t{7})},
      {"18446744073709551615", json::Value(std::uint64_t{18446744073709551615u})},
      {"18446744073709551616", json::Value("18446744073709551616")},
      {"-7", json::Value("-7")},
      {"7a", json::Value("7a")},
      {"", json::Value("")},
      {"+", json::Value("+")},
      {"++7", json::Value("++7")},
      {" 7", json::Value(" 7")},
  };
  for (const Case& c : cases) EXPECT_EQ(submit_marker_mid(c.text), c.mid) << "'" << c.text << "'";
}

TEST(DeliveryMarkers, TimeJustBefore) {
  struct Case {
    const char* text;
    std::optional<std::string> before;
  };
  // One millisecond is taken off and the result always has three decimals: 10:00:00.0005 less
  // 0.001 is 09:59:59.9995, cut to .999. The offset is kept and the local date rolls back with it,
  // except that +00:00 is written as Z. There is no answer for a date that does not exist, or when
  // the result would fall before year 0000.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T09:59:59.999Z"},
      {"2025-03-01T10:00:00.500Z", "2025-03-01T10:00:00.499Z"},
      {"2025-03-01T10:00:00.0005Z", "2025-03-01T09:59:59.999Z"},
      {"2025-01-01T00:00:00+02:00", "2024-12-31T23:59:59.999+02:00"},
      {"2025-03-01T00:00:00.000-05:30", "2025-02-28T23:59:59.999-05:30"},
      {"2025-03-01T10:00:00+00:00", "2025-03-01T09:59:59.999Z"},
      // Far from 1970, where a nanosecond clock would overflow.
      {"2300-01-01T00:00:00Z", "2299-12-31T23:59:59.999Z"},
      {"1600-03-01T00:00:00Z", "1600-02-29T23:59:59.999Z"},
      {"0000-01-01T00:00:00.001Z", "0000-01-01T00:00:00.000Z"},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"2025-02-30T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(time_just_before(c.text), c.before) << c.text;
}

TEST(DeliveryMarkers, DataCovering) {
  // The first argument is the stored data, the second what is wanted: each wanted member must be
  // there with an equal value, and extra stored members do not matter.
  EXPECT_TRUE(marker_data_covers(parse(R"({"mid":5,"muuid":"u","x":1})"), parse(R"({"mid":5})")));
  EXPECT_TRUE(marker_data_covers(parse(R"({"mid":5})"), parse("{}")));
  EXPECT_FALSE(marker_data_covers(parse(R"({"mid":5})"), parse(R"({"mid":"5"})")));
  // Equality includes the kind of number, so the integer 5 does not cover 5.0.
  EXPECT_FALSE(marker_data_covers(parse(R"({"mid":5})"), parse(R"({"mid":5.0})")));
  EXPECT_FALSE(marker_data_covers(parse(R"({"mid":5})"), parse(R"({"mid":5,"muuid":"u"})")));
  // Null is not treated as an empty object: it covers null but not {}.
  EXPECT_FALSE(marker_data_covers(json::Value(), parse("{}")));
  EXPECT_TRUE(marker_data_covers(json::Value(), json::Value()));
  EXPECT_TRUE(marker_data_covers(parse("[1,2]"), parse("[1,2]")));
}

TEST(DeliveryMarkers, MarkerWarningShape) {
  EXPECT_EQ(marker_not_saved_warning("submit"), "local_submit_marker_not_saved");
  // The middle part may be any name or be left out altogether.
  for (const char* yes : {"local_upload_marker_not_saved", "local_x_marker_not_saved", "local_marker_not_saved"})
    EXPECT_TRUE(is_marker_not_saved_warning(yes)) << yes;
  // The whole text must match, with case: a missing "local_", a trailing space or a capital letter
  // is enough to refuse it.
  for (const char* no : {"upload_marker_not_saved", "local_upload_marker_not_saved ", "Local_upload_marker_not_saved"})
    EXPECT_FALSE(is_marker_not_saved_warning(no)) << no;
}

class DeliveryMarkerRecording : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    add_file(kIdA, "photo.jpg");
  }
  std::vector<models::ImsMarker> markers() { return ok(db::list_asset_ims_markers(pool(), kIdA)); }
  // Stores a marker directly in the catalog, without the delivery code. Its label "Old" differs
  // from the "Main account" that record uses, so a rewritten marker can be told from an untouched
  // one.
  void existing(const std::string& name, const std::string& subject, const std::optional<std::string>& at,
                json::Value data = {}) {
    ok(db::record_asset_marker(pool(), kIdA, name, {models::MarkerEntry{subject, std::move(data), "Old"}}, at));
  }
  // With recheck false, an equivalent marker in the catalog ends the work; with true, the sidecar
  // is looked after as well.
  Status record(const std::string& name, json::Value data = {}, bool recheck = false,
                const std::string& destination = "shutterstock") {
    return record_delivery_marker(services(), kIdA, destination, name, data, "Main account", recheck);
  }
  std::filesystem::path sidecar() { return media_ / "photo.quillet"; }
};

TEST_F(DeliveryMarkerRecording, RecordedOnceInCatalogAndSidecar) {
  ok(record("upload"));
  std::vector<models::ImsMarker> once = markers();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].name, "upload");
  EXPECT_EQ(once[0].subject, std::optional<std::string>("shutterstock"));
  EXPECT_EQ(once[0].account_label, std::optional<std::string>("Main account"));
  const models::QuilletSidecarDocument doc = ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(sidecar()));
  ASSERT_EQ(doc.markers.size(), 1u);
  EXPECT_EQ(doc.markers[0].subject, std::optional<std::string>("shutterstock"));

  // A second recording finds the first and writes nothing, the sidecar included.
  std::filesystem::remove(sidecar());
  // The sidecar was removed first, so if this call wrote it the file would be back.
  ok(record("upload"));
  EXPECT_EQ(markers(), once);
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
  // Asked to re-check, the missing sidecar is written again.
  ok(record("upload", {}, true));
  EXPECT_EQ(markers(), once);
  EXPECT_EQ(ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(sidecar())).markers.size(), 1u);
}

TEST_F(DeliveryMarkerRecording, UploadIsDatedJustBeforeTheSubmit) {
  // The submit is already on record when the upload is noted, so the upload must not carry the
  // present time, which would place it after the submit.
  existing("submit", "shutterstock", "2025-03-01T10:00:00Z", parse(R"({"mid":1})"));
  ok(record("upload"));
  std::vector<models::ImsMarker> after = markers();
  ASSERT_EQ(after.size(), 2u);
  // Picks the upload by name, so the order of the listing does not matter.
  const models::ImsMarker& upload = after[0].name == "upload" ? after[0] : after[1];
  EXPECT_EQ(upload.at, std::optional<std::string>("2025-03-01T09:59:59.999Z"));
}

TEST_F(DeliveryMarkerRecording, UploadEquivalenceDependsOnItsTime) {
  existing("submit", "shutterstock", "2025-03-01T10:00:00Z", parse(R"({"mid":1})"));
  // One dated no later than a millisecond before the submit is the same upload.
  existing("upload", "shutterstock", "2025-03-01T09:59:59.999Z");
  const std::vector<models::ImsMarker> before = markers();
  ok(record("upload"));
  EXPECT_EQ(markers(), before);
  // One dated after it is not: the upload is recorded again at the earlier time.
  existing("upload", "shutterstock", "2025-03-01T10:00:00Z");
  ok(record("upload"));
  // Checks each upload marker, so one still dated 10:00:00Z would fail the test.
  for (const models::ImsMarker& m : markers())
    if (m.name == "upload") {
      EXPECT_EQ(m.at, std::optional<std::string>("2025-03-01T09:59:59.999Z"));
    }
}

TEST_F(DeliveryMarkerRecording, AliasSubjectCountsAsTheAgency) {
  // "Magnific" is the current subject of the stock definition "freepik".
  existing("submit", "Magnific", "2025-03-01T10:00:00Z", parse(R"({"mid":9,"muuid":"u"})"));
  const std::vector<models::ImsMarker> before = markers();
  // The stored data has an extra "muuid" but covers the wanted {"mid":9}, so nothing is written.
  ok(record("submit", parse(R"({"mid":9})"), false, "freepik"));
  EXPECT_EQ(markers(), before);
  // Another agency's marker does not count.
  ok(record("submit", parse(R"({"mid":9})"), false, "shutterstock"));
  EXPECT_EQ(markers().size(), 2u);
}

TEST_F(DeliveryMarkerRecording, NumberAndTextMidDiffer) {
  existing("submit", "shutterstock", std::nullopt, parse(R"({"mid":5})"));
  // The number 5 does not cover the text "5", so the stored marker is not equivalent and recording
  // goes ahead.
  ok(record("submit", parse(R"({"mid":"5"})")));
  const std::vector<models::ImsMarker> after = markers();
  ASSERT_EQ(after.size(), 1u);  // the agency's marker is rewritten with the new data
  EXPECT_EQ(after[0].data, parse(R"({"mid":"5"})"));
  EXPECT_EQ(after[0].account_label, std::optional<std::string>("Main account"));
}

TEST_F(DeliveryMarkerRecording, ApplyRechecksWhenTheItemCarriesAMarkerWarning) {
  ok(record("upload"));
  std::filesystem::remove(sidecar());
  models::DestinationJob job;
  job.destination_id = "shutterstock";
  job.account_label = "Main account";
  // The warning "other" does not have the shape of a marker warning, so the first apply finds the
  // catalog marker and leaves the missing sidecar alone.
  job.items.push_back(models::DestinationJobItem{"i", "j", kIdA, "uploaded", {}, {}, {}, {}, {}, {"other"}});
  ok(apply_delivery_marker(services(), job, kIdA, DeliveryMarker{"upload", {}}));
  EXPECT_FALSE(std::filesystem::exists(sidecar()));
  // The warning names the submit marker while an upload marker is applied: any marker warning on
  // the item causes the re-check, not just one for the same marker.
  job.items[0].warnings.push_back("local_submit_marker_not_saved");
  ok(apply_delivery_marker(services(), job, kIdA, DeliveryMarker{"upload", {}}));
  EXPECT_TRUE(std::filesystem::exists(sidecar()));
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
