/*
 * Checks two summaries of a selection: status views folded into counts per marker name and
 * subject, and files counted per extension group. Status cases are built in memory and compared as
 * compact JSON, so the order of entries and account labels matters as much as the numbers. Within
 * one asset a name and subject count once, and the newest marker decides the time and the label.
 * The file group test also puts real files in a temporary folder, because a sidecar beside an
 * asset is counted too.
 */
#include "catalog/selection_info/selection_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/codec.h"
#include "models/catalog/stock_definition.h"
#include "support/temp_dir.h"

namespace quillet::catalog::selection_info {
namespace {

namespace fs = std::filesystem;
using models::AssetStatus;
using models::StatusMarker;
using std::nullopt;

StatusMarker marker(std::string name, std::optional<std::string> subject, std::optional<std::string> at,
                    std::optional<std::string> label = nullopt) {
  StatusMarker m;
  m.marker_name = std::move(name);
  m.subject = std::move(subject);
  m.at = std::move(at);
  m.account_label = std::move(label);
  return m;
}

// Gives each marker a destination of its own, so one asset can name the same stock under several
// spellings.
AssetStatus with_history(std::string id, std::vector<StatusMarker> history) {
  AssetStatus s;
  s.asset_id = std::move(id);
  for (StatusMarker& m : history) {
    models::DestinationStatus d;
    // The subject is read before the marker is moved into the history on the next line. It is
    // dereferenced unchecked, so markers passed here need a subject.
    d.subject = *m.subject;
    d.history = {std::move(m)};
    s.destinations.push_back(std::move(d));
  }
  return s;
}

models::StockAliasMap shutterstock_aliases() {
  models::StockDefinition d;
  d.name = "shutterstock";
  d.title = "Shutterstock";
  d.current_subject = "shutterstock";
  // "ss" lets the tests reach the same stock by alias, and spellings such as "SS" and
  // "Shutterstock" show that case is ignored.
  d.aliases = {"ss"};
  return models::build_stock_alias_map({d});
}

// Compact JSON of the counts, in the order the fold gives them.
std::string counted(const std::vector<AssetStatus>& statuses) {
  return json::to_json(count_selection_statuses(statuses, shutterstock_aliases()));
}

TEST(CountSelectionStatuses, AliasesOfAStockFallTogetherAndTheNewestInstantWins) {
  // 10:00+02:00 is 08:00Z: as text it would beat 09:00Z, as an instant it does not.
  const std::vector<AssetStatus> one = {with_history(
      "a", {marker("upload", "Shutterstock", "2024-05-01T10:00:00+02:00", "early"),
            marker("upload", "SS", "2024-05-01T09:00:00Z", "late")})};
  // Both spellings belong to one asset and one stock, so the count is 1 and the label of the older
  // marker is left out.
  EXPECT_EQ(counted(one), R"([{"markerName":"upload","subject":"shutterstock","count":1,)"
                          R"("newestAt":"2024-05-01T09:00:00Z","accountLabels":[{"accountLabel":"late","count":1}]}])");

  // Across assets: newestAt by instant; a subject no stock knows stays as stored.
  const std::vector<AssetStatus> two = {
      with_history("a", {marker("upload", "ss", "2024-05-01T09:00:00Z"), marker("upload", "Pond5", nullopt)}),
      with_history("b", {marker("upload", "shutterstock", "2024-05-01T10:30:00+02:00")}),
      with_history("c", {marker("upload", "Shutterstock", "2024-05-01T08:59:59.5Z")})};
  // 10:30+02:00 is 08:30Z and the third time is half a second before nine, so 09:00Z is the newest
  // of the three. Pond5 comes first with the smaller count, so entries are not ordered by count.
  EXPECT_EQ(counted(two), R"([{"markerName":"upload","subject":"Pond5","count":1,"newestAt":null,"accountLabels":[]},)"
                          R"({"markerName":"upload","subject":"shutterstock","count":3,)"
                          R"("newestAt":"2024-05-01T09:00:00Z","accountLabels":[]}])");
}

TEST(CountSelectionStatuses, TimesThatDoNotParseRankBelowParsedOnesAndByText) {
  // One label wins per asset. In the first, neither time parses and "soon" sorts after "later", so
  // A wins. In the second, the real time beats "zzz", so C wins. In the third, even an empty text
  // beats a missing time, so F wins.
  const std::vector<AssetStatus> statuses = {
      with_history("a", {marker("reject", "x", "soon", "A"), marker("reject", "x", "later", "B")}),
      with_history("b", {marker("reject", "x", "2020-01-01T00:00:00Z", "C"), marker("reject", "x", "zzz", "D")}),
      with_history("c", {marker("reject", "x", nullopt, "E"), marker("reject", "x", "", "F")})};
  EXPECT_EQ(counted(statuses),
            R"([{"markerName":"reject","subject":"x","count":3,"newestAt":"2020-01-01T00:00:00Z",)"
            R"("accountLabels":[{"accountLabel":"A","count":1},{"accountLabel":"C","count":1},)"
            R"({"accountLabel":"F","count":1}]}])");
}

TEST(CountSelectionStatuses, AccountLabelsAreTrimmedCountedAndOrdered) {
  std::vector<AssetStatus> statuses;
  // After trimming, "main" occurs twice and the U+2003 label is blank. Labels are ordered by
  // falling count and then by name: b and main with 2, a with 1.
  const char* labels[] = {" main ", "main", "\u2003", "b", "a", "b"};
  for (const char* label : labels)
    statuses.push_back(with_history("id", {marker("accept", "shutterstock", "2024-01-01T00:00:00Z", label)}));
  // A marker without a label still raises the count to 7 but adds no label. All seven views carry
  // the same id and are counted separately.
  statuses.push_back(with_history("id", {marker("accept", "shutterstock", "2024-01-01T00:00:00Z")}));
  EXPECT_EQ(counted(statuses),
            R"([{"markerName":"accept","subject":"shutterstock","count":7,"newestAt":"2024-01-01T00:00:00Z",)"
            R"("accountLabels":[{"accountLabel":"b","count":2},{"accountLabel":"main","count":2},)"
            R"({"accountLabel":"a","count":1}]}])");
}

TEST(CountSelectionStatuses, GeneralAndComputedMarkersShareTheKeyWithoutSubject) {
  AssetStatus dated;
  // The general and the computed marker have the same name and no subject, so they count once for
  // this asset, and the dated one supplies the time.
  dated.general = {marker("editorial", nullopt, "2024-02-01T00:00:00Z")};
  dated.computed = {marker("editorial", nullopt, nullopt)};
  AssetStatus undated;
  undated.general = {marker("editorial", nullopt, nullopt), marker("ready", nullopt, nullopt)};
  undated.computed = {marker("editorial", nullopt, nullopt)};
  EXPECT_EQ(counted({dated, undated, AssetStatus{}}),
            R"([{"markerName":"editorial","subject":null,"count":2,"newestAt":"2024-02-01T00:00:00Z",)"
            R"("accountLabels":[]},)"
            R"({"markerName":"ready","subject":null,"count":1,"newestAt":null,"accountLabels":[]}])");
  EXPECT_EQ(counted({}), "[]");
}

TEST(FileGroups, ByLowerCaseExtensionElseFile) {
  struct Case {
    const char* path;
    const char* group;
  } cases[] = {{"/p/a.JPG", "jpg"},      {"/p/a.b.Tar", "tar"},       {"/p/README", "file"},
               {"/p/.hidden", "file"},   {"/p/name.", "file"},        {"/p.d/noext", "file"},
               {"/p/x.\xff", "file"},    {"/p/.x.ims-props", "ims-props"}};
  // A leading dot starts no extension, but a later dot in a hidden name does. Dots in folder names
  // do not matter, and an empty extension or one that is not valid UTF-8 falls back to "file".
  for (const Case& c : cases) EXPECT_EQ(file_group_of(c.path), c.group) << c.path;

  test::TempDir dir;
  auto asset = [&](const std::string& name) {
    models::Asset a;
    a.id = name;
    a.full_path = (dir.path() / name).string();
    return a;
  };
  test::write_text(dir.path() / "A.JPG", "x");
  test::write_text(dir.path() / "A.ims-props", "{}");
  // A.JPG is listed twice and counts twice, and so does the sidecar found beside it: 2 jpg and 2
  // ims-props. README is never written to disk and still counts as one "file".
  const std::vector<models::Asset> assets = {asset("A.JPG"), asset("README"), asset("A.JPG")};
  EXPECT_EQ(count_file_groups(assets),
            (std::map<std::string, std::uint64_t>{{"file", 1}, {"ims-props", 2}, {"jpg", 2}}));
}

}  // namespace
}  // namespace quillet::catalog::selection_info
