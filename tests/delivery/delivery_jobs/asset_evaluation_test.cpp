#include "delivery/delivery_jobs/asset_evaluation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillet::delivery::delivery_jobs {
namespace {

models::StockDefinition definition(const std::string& name, const std::string& subject,
                                   std::vector<std::string> aliases = {}) {
  models::StockDefinition d;
  d.name = name;
  d.title = name;
  d.current_subject = subject;
  d.aliases = std::move(aliases);
  return d;
}

models::ImsMarker marker(const std::string& name, std::optional<std::string> subject) {
  models::ImsMarker m;
  m.name = name;
  m.subject = std::move(subject);
  return m;
}

TEST(DestinationMarkerStatus, CountsOnlyDeliveryMarkersOfTheAgencyByAlias) {
  const std::vector<models::StockDefinition> definitions{definition("shutterstock", "Shutterstock", {"sstk"}),
                                                         definition("adobestock", "Adobe Stock")};
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  struct Row {
    const char* name;
    std::vector<models::ImsMarker> markers;
    DestinationMarkerStatus expected;
  };
  const std::vector<Row> rows{
      {"reject under an alias is uploaded and submitted", {marker("reject", "sstk")}, {true, true}},
      {"accept under the subject, case and spaces aside", {marker("accept", " SHUTTERSTOCK ")}, {true, true}},
      {"submit by the definition name", {marker("submit", "shutterstock")}, {true, true}},
      {"upload alone is not a submission", {marker("upload", "Shutterstock")}, {true, false}},
      {"another agency's markers", {marker("submit", "Adobe Stock"), marker("upload", "adobestock")}, {false, false}},
      {"no subject", {marker("upload", std::nullopt), marker("submit", std::nullopt)}, {false, false}},
      {"blank subject", {marker("submit", "  ")}, {false, false}},
      {"names match exactly", {marker("Upload", "shutterstock"), marker("submitted", "shutterstock")}, {false, false}},
      {"other marker names", {marker("star", "shutterstock")}, {false, false}},
      {"upload then submit", {marker("upload", "sstk"), marker("submit", "sstk")}, {true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(marker_status_at(row.markers, aliases, "shutterstock"), row.expected);
  }
  // An unknown subject is its own name, compared byte for byte.
  EXPECT_EQ(marker_status_at({marker("submit", "pond5")}, aliases, "pond5"), (DestinationMarkerStatus{true, true}));
  EXPECT_EQ(marker_status_at({marker("submit", "Pond5")}, aliases, "pond5"), (DestinationMarkerStatus{}));
}

TEST(DestinationMetadataSetName, CurrentSubjectTrimmedElseDestinationId) {
  const std::vector<models::StockDefinition> definitions{definition("getty", "\u3000Getty Images \t"),
                                                         definition("pond5", " \u00a0 "),
                                                         definition("Getty", "Other")};
  EXPECT_EQ(destination_metadata_set_name(definitions, "getty"), "Getty Images");
  EXPECT_EQ(destination_metadata_set_name(definitions, "pond5"), "pond5");
  EXPECT_EQ(destination_metadata_set_name(definitions, "GETTY"), "GETTY");
  EXPECT_EQ(destination_metadata_set_name({}, "getty"), "getty");
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
