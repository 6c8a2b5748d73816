/*
 * Pins the CSV export profiles that the program supplies, by comparing them with literal values.
 * The first test walks the built-in list against a table of general settings, the second looks up
 * single columns by profile id and position, and the third covers the user's default profile and a
 * plain column. Order matters throughout, both of the profiles in the list and of the columns in a
 * profile.
 */
#include "models/settings/csv_export.h"

#include <gtest/gtest.h>

#include <set>

namespace quillet {
namespace {

TEST(CsvExportDefaults, BuiltInProfilesInFixedOrder) {
  std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  struct Expect {
    const char* id;
    const char* name;
    std::optional<std::string> set;
    const char* delimiter;
    bool header;
    size_t columns;
  };
  // Rows are matched to profiles by index, so a profile that is added, removed or moved needs the
  // same change here. The two Dreamstime profiles share one metadata set, which means the set name
  // does not identify a profile; the id does.
  const Expect expected[] = {
      {"builtin-basic", "Basic metadata", std::nullopt, ",", true, 4},
      {"builtin-extended", "Extended metadata", std::nullopt, ",", true, 6},
      {"builtin-freepik", "Freepik", "freepik", ";", true, 3},
      {"builtin-shutterstock", "Shutterstock", "shutterstock", ",", true, 7},
      {"builtin-adobestock", "Adobe Stock", "adobestock", ",", true, 5},
      {"builtin-depositphotos", "Depositphotos", "depositphotos", ",", true, 5},
      {"builtin-getty", "Getty", "getty", ",", true, 7},
      {"builtin-canva", "Canva", "canva", ",", true, 6},
      {"builtin-mplus", "SS/M+", "mplus", ",", false, 6},
      {"builtin-dreamstime-images", "Dreamstime Images", "dreamstime", ",", true, 15},
      {"builtin-dreamstime-video", "Dreamstime Video", "dreamstime", ",", true, 13},
      {"builtin-pond5", "Pond5", "pond5", ",", true, 16},
  };
  // This has to stop the test on a mismatch, because the loop indexes the table by the profile
  // count and a longer list would read past its end.
  ASSERT_EQ(profiles.size(), std::size(expected));
  for (size_t i = 0; i < profiles.size(); ++i) {
    const CsvExportProfile& p = profiles[i];
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.id, expected[i].id);
    EXPECT_EQ(p.name, expected[i].name);
    EXPECT_EQ(p.metadata_set, expected[i].set);
    EXPECT_EQ(p.delimiter, expected[i].delimiter);
    EXPECT_EQ(p.include_header, expected[i].header);
    EXPECT_EQ(p.columns.size(), expected[i].columns);
    // The keyword separator does not follow the column delimiter: Freepik separates columns with
    // ";" but still joins keywords with ",".
    EXPECT_EQ(p.keyword_separator, ",");
    EXPECT_TRUE(p.built_in);
  }
  EXPECT_EQ(profiles, default_csv_export_profiles()) << "same list on every call";
}

TEST(CsvExportDefaults, ColumnOptionsOfTheBuiltInLayouts) {
  std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  // Returns a reference into the local profile list, which the explicit return type keeps from
  // becoming a copy. An unknown id or an index past the last column throws, so a wrong lookup
  // fails the test instead of reading stray memory.
  auto column = [&](const char* profile, size_t index) -> const CsvExportColumn& {
    for (const CsvExportProfile& p : profiles)
      if (p.id == profile) return p.columns.at(index);
    throw std::runtime_error(profile);
  };
  // Keywords columns join with ",", releases drop their extension.
  EXPECT_EQ(column("builtin-basic", 3).field, "keywords");
  EXPECT_EQ(column("builtin-basic", 3).separator, ",");
  EXPECT_EQ(column("builtin-extended", 5).field, "releases");
  // This turns off an option that a plain column has switched on, so it must be set explicitly in
  // the built-in layout.
  EXPECT_FALSE(column("builtin-extended", 5).include_extension);
  EXPECT_EQ(column("builtin-extended", 4).separator, ",");
  EXPECT_EQ(column("builtin-adobestock", 3).mapping, "adobe-category");
  EXPECT_EQ(column("builtin-shutterstock", 4).true_value, "Yes");
  EXPECT_EQ(column("builtin-shutterstock", 4).false_value, "No");
  EXPECT_EQ(column("builtin-getty", 1).value, "YYYY-MM-DD HH:mm");
  EXPECT_EQ(column("builtin-canva", 4).field, "static");
  EXPECT_EQ(column("builtin-canva", 4).value, "en");
  EXPECT_EQ(column("builtin-dreamstime-images", 0).extension_names, "jpg,jpeg");
  EXPECT_EQ(column("builtin-dreamstime-video", 0).extension_names, "mov,mp4,m4v,avi,mpeg,mpg");
  EXPECT_EQ(column("builtin-dreamstime-images", 7).value, "0");
  EXPECT_EQ(column("builtin-dreamstime-images", 8).true_value, "1");
  EXPECT_EQ(column("builtin-pond5", 15).header, "pricelarge");
  EXPECT_EQ(column("builtin-pond5", 15).field, "empty");

  // The three Dreamstime category columns of both profiles carry the whole map.
  const auto map = dreamstime_category_map();
  EXPECT_EQ(map.size(), 91u);
  EXPECT_EQ(map.at("AB"), "112");
  EXPECT_EQ(map.at("TR_AI"), "82");
  for (const char* id : {"builtin-dreamstime-images", "builtin-dreamstime-video"})
    for (size_t n = 1; n <= 3; ++n) {
      // The category columns follow three others: n = 1 reads index 3 and n = 3 reads index 5.
      const CsvExportColumn& c = column(id, 2 + n);
      EXPECT_EQ(c.field, "categories");
      EXPECT_EQ(c.header, "Category " + std::to_string(n));
      // Numbering starts at 1, and each column has a count of one, so the three differ only in
      // their number and header.
      EXPECT_EQ(c.category_number, n);
      EXPECT_EQ(c.category_count, 1u);
      EXPECT_EQ(c.mapping, "dreamstime-category");
      // The full table is compared, not just its size, so a column that carried only the mapping
      // name would fail.
      EXPECT_EQ(c.mapping_values, map);
    }
}

TEST(CsvExportDefaults, UserDefaultProfileAndPlainColumn) {
  CsvExportProfile p = default_csv_profile();
  EXPECT_EQ(p.id, "default");
  EXPECT_EQ(p.name, "Quillet");
  // Unlike the profiles in the list above, this one is not marked as built in.
  EXPECT_FALSE(p.built_in);
  EXPECT_FALSE(p.metadata_set);
  ASSERT_EQ(p.columns.size(), 5u);
  const char* fields[] = {"assetId", "fileName", "title", "description", "keywords"};
  for (size_t i = 0; i < 5; ++i) {
    // Comparing with a freshly made column shows two things at once: the header repeats the field
    // name, and every other option is at its default.
    EXPECT_EQ(p.columns[i], new_csv_export_column(fields[i], fields[i]));
  }
  CsvExportColumn c = new_csv_export_column("title", "Title");
  EXPECT_TRUE(c.include_extension);
  EXPECT_FALSE(c.country_use_title || c.transliterate_name || c.space_to_hyphen);
  EXPECT_FALSE(c.value || c.separator || c.mapping || c.mapping_values || c.category_count);
}

}  // namespace
}  // namespace quillet
