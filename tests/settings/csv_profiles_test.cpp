/*
 * Checks normalize_csv_export_profiles, which turns a stored list of CSV export profiles into a
 * cleaned and completed one. Each test builds profiles with user_profile or copies built-in ones,
 * spoils selected members, normalizes the list and compares the result with a hand-made
 * expectation. The result holds the surviving stored profiles in stored order, followed by the
 * built-in ones that were not stored. The default profile stands in front only in the cases where
 * no user profile survives.
 */
#include "settings/csv_profiles.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

std::vector<std::string> ids(const std::vector<CsvExportProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.id);
  return out;
}

// Asks the program for the built-in ids instead of listing them, so a change to the built-in set
// does not break the order checks.
std::vector<std::string> builtin_ids() { return ids(default_csv_export_profiles()); }

// The smallest profile that survives normalization: it has a name, an id and one column with a
// known field. A test then changes only what it is about. Without that column the profile would be
// dropped, as ProfileTextRules shows at its end.
CsvExportProfile user_profile(std::string id, std::string name = "Mine") {
  CsvExportProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.keyword_separator = ",";
  p.columns = {new_csv_export_column("title", "Title")};
  return p;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NormalizeCsvExportProfiles, EmptyListGivesTheDefaultAndEveryBuiltInProfile) {
  auto out = normalize_csv_export_profiles({});
  EXPECT_EQ(ids(out), concat({"default"}, builtin_ids()));
  EXPECT_EQ(out[0], default_csv_profile());
  // Compares whole profiles and not just ids, so normalization must leave every member of a
  // built-in profile as it was.
  EXPECT_EQ(std::vector<CsvExportProfile>(out.begin() + 1, out.end()), default_csv_export_profiles());
}

TEST(NormalizeCsvExportProfiles, StoredBuiltInCopiesWinAndKeepTheirOrder) {
  auto builtin = default_csv_export_profiles();
  // The test reads indexes 1 and 2, so a shorter built-in list has to stop it here.
  ASSERT_GE(builtin.size(), 3u);
  // Indexes 2 and 1 are stored in that reversed order, so the result shows whether stored order or
  // built-in order decides.
  CsvExportProfile second = builtin[2];
  second.name = "Renamed by the user";
  second.built_in = false;  // the stored flag is ignored
  CsvExportProfile first = builtin[1];
  auto out = normalize_csv_export_profiles({second, first});
  // Stored copies come first in stored order, then the built-in profiles that were not stored, in
  // their usual order. Stored built-in copies are not user profiles, so the default still leads.
  std::vector<std::string> expected = {"default", second.id, first.id};
  for (const auto& id : builtin_ids())
    if (id != second.id && id != first.id) expected.push_back(id);
  EXPECT_EQ(ids(out), expected);
  EXPECT_EQ(out[1].name, "Renamed by the user");
  EXPECT_TRUE(out[1].built_in);
}

TEST(NormalizeCsvExportProfiles, UserProfilesAreCountedIdsDeduplicatedAndFlagsRecomputed) {
  std::vector<CsvExportProfile> in;
  CsvExportProfile claims = user_profile("mine");
  claims.built_in = true;
  in.push_back(claims);
  // The id is trimmed before it is compared, so this repeats "mine" and is dropped; the first
  // holder of an id keeps it.
  in.push_back(user_profile("  mine  ", "Second with the same id"));
  // Both long ids have 121 characters and differ only in the last. Cut to 120 they are equal, so
  // duplicates must be looked for after the cut.
  in.push_back(user_profile(std::string(119, 'x') + "ab", "long"));
  in.push_back(user_profile(std::string(119, 'x') + "ac", "same after the cut"));
  // A blank name drops the profile before its id is taken, which leaves "noname" free for the next
  // entry.
  in.push_back(user_profile("noname", "   "));
  in.push_back(user_profile("noname", "has a name now"));
  auto out = normalize_csv_export_profiles(in);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].id, "mine");
  EXPECT_FALSE(out[0].built_in);
  EXPECT_EQ(out[1].id, std::string(119, 'x') + "a");
  EXPECT_EQ(out[1].name, "long");
  EXPECT_EQ(out[2].id, "noname");
  EXPECT_EQ(out[2].name, "has a name now");
  EXPECT_EQ(ids(out), concat({"mine", std::string(119, 'x') + "a", "noname"}, builtin_ids()));
}

TEST(NormalizeCsvExportProfiles, TwentyUserProfilesAtMostCountingOnesDroppedLater) {
  std::vector<CsvExportProfile> in;
  for (int i = 0; i < 21; ++i) in.push_back(user_profile("p" + std::to_string(i)));
  // Field names are case-sensitive, so "Title" is unknown, p3 loses its only column and the
  // profile goes. It has still used one of the 20 places: p0 to p19 are considered, p20 is not,
  // and 19 remain.
  in[3].columns = {new_csv_export_column("Title", "unknown field")};  // dropped, but counted
  auto out = normalize_csv_export_profiles(in);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i)
    if (i != 3) expected.push_back("p" + std::to_string(i));
  EXPECT_EQ(ids(out), concat(expected, builtin_ids()));
}

TEST(NormalizeCsvExportProfiles, ColumnRules) {
  CsvExportProfile p = user_profile("p");
  p.columns.clear();
  // Repeated fields are allowed, so the 150 columns shrink only through the limit of 100.
  for (int i = 0; i < 150; ++i) p.columns.push_back(new_csv_export_column("keywords", "K"));
  auto out = normalize_csv_export_profiles({p});
  EXPECT_EQ(out[0].columns.size(), 100u);

  // A blank header falls back to the field name, here "title".
  CsvExportColumn c = new_csv_export_column("title", "   ");
  c.value = "  ";
  // Separators are not trimmed, because a single space is a usable separator; only an empty one,
  // as in the second column, becomes absent.
  c.separator = " ";
  c.true_value = "  Yes  ";
  c.false_value = "";
  c.mapping = "Adobe-category";
  // Both numbers are brought into 1 to 100: 0 becomes 1 and 250 becomes 100, while 37 in the next
  // column passes unchanged.
  c.category_count = 0;
  c.category_number = 250;
  c.extension_names = " jpg ";
  c.release_mode = std::string(50, 'r');
  // The blank key is dropped, " k " is trimmed to "k", and the value of 200 characters is cut to
  // 180.
  c.mapping_values = std::map<std::string, std::string>{{"  ", "blank key"}, {" k ", std::string(200, 'v')}};
  CsvExportColumn keep = new_csv_export_column("country", "Country");
  keep.mapping = "dreamstime-category";
  keep.category_count = 37;
  keep.separator = "";
  // Once the blank key is gone nothing is left, and the member becomes absent instead of an empty
  // map.
  keep.mapping_values = std::map<std::string, std::string>{{" ", "only a blank key"}};
  p.columns = {c, keep, new_csv_export_column("Title", "dropped")};
  out = normalize_csv_export_profiles({p});
  ASSERT_EQ(out[0].columns.size(), 2u);
  const CsvExportColumn& a = out[0].columns[0];
  EXPECT_EQ(a.header, "title");
  EXPECT_FALSE(a.value);
  EXPECT_EQ(a.separator, " ");
  EXPECT_EQ(a.true_value, "Yes");
  EXPECT_FALSE(a.false_value);
  EXPECT_FALSE(a.mapping);
  EXPECT_EQ(a.category_count, 1u);
  EXPECT_EQ(a.category_number, 100u);
  EXPECT_EQ(a.extension_names, "jpg");
  EXPECT_EQ(a.release_mode, std::string(40, 'r'));
  ASSERT_TRUE(a.mapping_values);
  EXPECT_EQ(*a.mapping_values, (std::map<std::string, std::string>{{"k", std::string(180, 'v')}}));
  const CsvExportColumn& b = out[0].columns[1];
  EXPECT_EQ(b.mapping, "dreamstime-category");
  EXPECT_EQ(b.category_count, 37u);
  EXPECT_FALSE(b.separator);
  EXPECT_FALSE(b.mapping_values);
}

TEST(NormalizeCsvExportProfiles, ProfileTextRules) {
  // An empty keyword separator becomes a comma and a long one is cut to 8 characters, with its
  // spaces kept. The delimiter may be a semicolon, a tab or a comma; "|", ";;" and an empty text
  // all turn into a comma.
  struct Case {
    std::string keyword_separator, delimiter, expected_separator, expected_delimiter;
  } cases[] = {
      {"", ";", ",", ";"},
      {"123456789012", "\t", "12345678", "\t"},
      {" ; ", "|", " ; ", ","},
      {",", ";;", ",", ","},
      {",", "", ",", ","},
  };
  for (const Case& c : cases) {
    CsvExportProfile p = user_profile("p");
    p.keyword_separator = c.keyword_separator;
    p.delimiter = c.delimiter;
    p.metadata_set = "   ";
    auto out = normalize_csv_export_profiles({p});
    EXPECT_EQ(out[0].keyword_separator, c.expected_separator);
    EXPECT_EQ(out[0].delimiter, c.expected_delimiter);
    EXPECT_FALSE(out[0].metadata_set);
  }
  CsvExportProfile p = user_profile("p");
  // A profile without columns is dropped, and as no user profile is left the default returns.
  p.columns = {};
  EXPECT_EQ(ids(normalize_csv_export_profiles({p})), concat({"default"}, builtin_ids()));
}

}  // namespace
}  // namespace quillet
