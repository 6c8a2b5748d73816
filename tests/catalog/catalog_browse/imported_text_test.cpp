/*
 * Checks merge_imported_text against a table that pairs a merge mode, the current text and an
 * optional imported cell with the exact text expected back.
 */
#include "catalog/catalog_browse/imported_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillet::catalog::catalog_browse {
namespace {

TEST(MergeImportedText, EveryModeAndCase) {
  using M = CsvMergeMode;
  const std::optional<std::string> none;
  struct Case {
    M mode;
    std::string current;
    std::optional<std::string> imported;
    std::string want;
  };
  // An absent cell (none) leaves the current text alone in the modes tried here, while an empty
  // one clears it under ReplaceAll and adds nothing, not even a separator, when appending. The
  // joining space appears only when both sides have text.
  const std::vector<Case> cases = {
      {M::ReplaceAll, "Sunset", none, "Sunset"},
      {M::FillEmpty, "Sunset", none, "Sunset"},
      {M::AppendStart, "", none, ""},
      {M::ReplaceAll, "Sunset", "", ""},  // an empty cell clears the field
      {M::ReplaceAll, "Sunset", "Dawn", "Dawn"},
      {M::FillEmpty, "", "Dawn", "Dawn"},
      {M::FillEmpty, " ", "Dawn", " "},  // a space is content
      {M::AppendEnd, "Sunset", "over the sea", "Sunset over the sea"},
      {M::AppendStart, "Sunset", "over the sea", "over the sea Sunset"},
      {M::AppendEnd, "", "over the sea", "over the sea"},
      {M::AppendStart, "", "over the sea", "over the sea"},
      {M::AppendEnd, "Sunset", "", "Sunset"},
      {M::AppendStart, "Sunset", "", "Sunset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_imported_text(c.mode, c.current, c.imported), c.want)
        << static_cast<int>(c.mode) << " '" << c.current << "' '" << c.imported.value_or("<none>") << "'";
  }
}

}  // namespace
}  // namespace quillet::catalog::catalog_browse
