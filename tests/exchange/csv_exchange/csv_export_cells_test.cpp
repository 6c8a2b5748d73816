// The text of single cells, from in-memory records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/csv_exchange/csv_export.h"
#include "lib/json/parse.h"
#include "models/catalog/asset.h"
#include "models/settings/csv_export.h"

namespace quillet::exchange::csv_exchange {
namespace {

// Extensions are passed on as given, so that a case can store "JPG" in upper case or ".png" with
// its dot.
models::AssetFile member(const std::string& name, const std::string& ext, models::AssetFileRole role) {
  models::AssetFile f;
  f.file_name = name;
  f.extension = ext;
  f.role = role;
  return f;
}

// Maps one column at a time to its text without a catalog. A test changes the asset, the common
// metadata or the column and reads the cell again.
class CellTest : public ::testing::Test {
 protected:
  // A null extras pointer stands for an export without a metadata set record.
  std::string cell(const CsvExportColumn& column, const models::MetadataSetExtraProps* extras = nullptr) {
    return map_export_fields(asset_, metadata_, common_, extras, profile_, column);
  }
  CsvExportColumn column(const std::string& field) { return new_csv_export_column(field, field); }

  // The Cyrillic name gives the transliteration cases something to change.
  models::Asset asset_ = [] {
    models::Asset a;
    a.id = "A";
    a.file_name = "Щука.eps";
    a.full_path = "/m/Щука.eps";
    a.asset_type = models::AssetType::Vector;
    return a;
  }();
  models::AssetMetadata metadata_{"A", "T", "D", {"sun", "sea"}};
  models::CommonMetadata common_;
  // The "|" differs from the comma that a keywords column brings along, so a cell shows which of
  // the two separators was used.
  CsvExportProfile profile_ = [] {
    CsvExportProfile p = default_csv_profile();
    p.keyword_separator = "|";
    return p;
  }();
};

// A plain keywords column takes the profile's separator, while the one from new_keywords_column
// has its own, which wins. A static column without a value gives an empty cell.
TEST_F(CellTest, TextAndListFields) {
  EXPECT_EQ(cell(column("assetId")), "A");
  EXPECT_EQ(cell(column("filePath")), "/m/Щука.eps");
  EXPECT_EQ(cell(column("keywords")), "sun|sea");  // the profile's separator
  EXPECT_EQ(cell(new_keywords_column("k")), "sun,sea");
  CsvExportColumn fixed = column("static");
  EXPECT_EQ(cell(fixed), "");
  fixed.value = "en";
  EXPECT_EQ(cell(fixed), "en");
  EXPECT_EQ(cell(column("empty")), "");
}

// The extension list is split at commas and semicolons. Blanks, a leading dot and letter case are
// ignored, and empty entries are skipped. In "tif,, eps" no member has tif, so eps picks the
// source file, and without its extension the cell is "Щука". With no match, or no list, the main
// member gives the name.
TEST_F(CellTest, FileNameChoosesTheMemberAndShapesTheName) {
  asset_.files = {member("Щука.eps", "eps", models::AssetFileRole::Source),
                  member("Щука.JPG", "JPG", models::AssetFileRole::Main),
                  member("Щука.png", ".png", models::AssetFileRole::Preview)};
  struct Case {
    std::optional<std::string> extension_names;
    bool transliterate, include_extension;
    std::string expected;
  } cases[] = {
      {std::nullopt, false, true, "Щука.JPG"},  // the main member
      {std::nullopt, true, true, "Shchuka.JPG"},
      {std::nullopt, true, false, "Shchuka"},
      {" .PNG ;jpg", false, true, "Щука.png"},  // the first listed extension that a member has
      {"tif,, eps", false, false, "Щука"},
      {"tif", false, true, "Щука.JPG"},  // no member with it: the main name
  };
  for (const Case& c : cases) {
    CsvExportColumn col = column("fileName");
    col.extension_names = c.extension_names;
    col.transliterate_name = c.transliterate;
    col.include_extension = c.include_extension;
    EXPECT_EQ(cell(col), c.expected) << c.extension_names.value_or("-");
  }
  // From here the asset has no members, so its own file_name is used.
  asset_.files.clear();
  CsvExportColumn col = column("fileName");
  col.include_extension = false;
  EXPECT_EQ(cell(col), "Щука");  // no members: the asset's own name
  // A leading dot starts the name and not an extension, so nothing is cut off.
  asset_.file_name = ".hidden";
  EXPECT_EQ(cell(col), ".hidden");
}

TEST_F(CellTest, FlagsWriteTheirTextsAndUnknownCountsAsNotSet) {
  CsvExportColumn editorial = column("editorial");
  // An empty text is a chosen text: true must write "" and not fall back to "Yes".
  editorial.true_value = "";
  // The third state is an unset flag, which reads the same as false.
  const std::optional<bool> states[] = {true, false, std::nullopt};
  const std::string expected[] = {"", "No", "No"};
  for (int i = 0; i < 3; ++i) {
    common_.editorial = states[i];
    EXPECT_EQ(cell(editorial), expected[i]);
  }
  common_.mature = true;
  EXPECT_EQ(cell(column("mature")), "Yes");
  EXPECT_EQ(cell(new_one_zero_column("mature", "m")), "1");

  // Without a set record a license flag still gives "0", while the price gives an empty cell.
  EXPECT_EQ(cell(new_one_zero_column("licenseWEl", "w")), "0");  // no set record
  EXPECT_EQ(cell(column("licenseSRElPrice")), "");
  // licensePEl stays unset in this record, and its cell is "0" just as with no record at all.
  models::MetadataSetExtraProps extras;
  extras.license_w_el = true;
  extras.license_sr_el_price = -250;
  EXPECT_EQ(cell(new_one_zero_column("licenseWEl", "w"), &extras), "1");
  EXPECT_EQ(cell(new_one_zero_column("licensePEl", "p"), &extras), "0");
  EXPECT_EQ(cell(column("licenseSRElPrice"), &extras), "-250");
}

TEST_F(CellTest, DateTakenKeepsTheStoredWallClock) {
  struct Case {
    std::optional<std::string> stored, format;
    std::string expected;
  } cases[] = {
      {"2024-05-01T10:20:30+03:00", "YYYY-MM-DD HH:mm", "2024-05-01 10:20"},
      {"2024-05-01t23:20:30-03:00", "YYYY-MM-DD HH:MM", "2024-05-01 23:20"},
      {"2024-05-01 23:20:30Z", "YYYY-MM-DD", "2024-05-01"},
      {"2024-05-01T10:20:30+03:00", std::nullopt, "2024-05-01T10:20:30+03:00"},
      {"2024-05-01T10:20:30Z", "DD.MM.YYYY", "2024-05-01T10:20:30+00:00"},
      {"2024-05-01T10:20:30.250-00:30", std::nullopt, "2024-05-01T10:20:30.25-00:30"},
      {"2024-05-01T10:20:30.000Z", std::nullopt, "2024-05-01T10:20:30+00:00"},
      {"2024-05-01", "YYYY-MM-DD", "2024-05-01"},  // no time: as stored
      {"last summer", std::nullopt, "last summer"},
      {std::nullopt, "YYYY-MM-DD", ""},
  };
  for (const Case& c : cases) {
    common_.date_taken = c.stored;
    CsvExportColumn col = column("dateTaken");
    // For a date column, value holds the format; unset means the full form.
    col.value = c.format;
    EXPECT_EQ(cell(col), c.expected) << c.stored.value_or("-");
  }
}

TEST_F(CellTest, CountryAndCategoriesThroughTheTranslationTable) {
  CsvExportColumn country = column("country");
  EXPECT_EQ(cell(country), "");
  common_.country = "DE";
  EXPECT_EQ(cell(country), "DE");
  // The table replaces a code by its text; a code with an empty text keeps the code.
  country.mapping_values = {{{"DE", "Germany"}, {"FR", ""}}};
  EXPECT_EQ(cell(country), "Germany");
  common_.country = "FR";
  EXPECT_EQ(cell(country), "FR");  // an empty entry does not count

  common_.categories = {"AB", "NA_SK", "TE"};
  struct Case {
    // number counts from 1 and picks a single category, so 0 and 4 give nothing out of three. A
    // count above one takes that many from the front and ignores number: {2, 3} gives the first
    // two, where AB is translated and NA_SK, absent from the table, keeps its code.
    std::optional<uint64_t> count, number;
    bool mapped;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "AB|NA_SK|TE"},  // all
      {std::nullopt, std::nullopt, true, "abstract"},      // a table alone means one
      {std::nullopt, 2, true, "NA_SK"},
      {1, 3, false, "TE"},
      {1, 4, false, ""},
      {1, 0, false, ""},
      {2, 3, true, "abstract|NA_SK"},  // more than one: the first ones
      {0, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    CsvExportColumn col = column("categories");
    col.category_count = c.count;
    col.category_number = c.number;
    if (c.mapped) col.mapping_values = {{{"AB", "abstract"}}};
    // In a failure message 99 stands for an unset count or number.
    EXPECT_EQ(cell(col), c.expected) << c.count.value_or(99) << "/" << c.number.value_or(99);
  }
}

// The first category that maps decides: XX is passed over and bu_fi gives 3. Letter case does not
// matter, but the part after the underscore can, since BU_MI gives 2. With nothing that maps there
// is no number at all.
TEST(CsvExportCategories, AdobeNumbers) {
  struct Case {
    std::vector<std::string> categories;
    std::optional<std::string> expected;
  } cases[] = {
      {{"XX", "bu_fi"}, "3"}, {{"NA_SK"}, "5"},  {{"ZZ"}, std::nullopt}, {{"BU_MI"}, "2"},
      {{"fo_dr"}, "4"},       {{"INT"}, "5"},    {{"OB_SP"}, "18"},       {{}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(adobe_category_number(c.categories), c.expected) << (c.categories.empty() ? "" : c.categories.back());
}

// The result is a list of slots whose first entry is an empty string when no category gives a
// number. A vector without categories therefore gives "" and then 186, so the number added for its
// type stays in the second slot. Six categories still give no more than three numbers.
TEST(CsvExportCategories, DreamstimeNumbers) {
  const CsvExportColumn column = new_dreamstime_category_column("Category 1", 1, dreamstime_category_map());
  struct Case {
    models::AssetType type;
    std::vector<std::string> categories;
    std::optional<bool> ai, illustration;
    std::vector<std::string> expected;
  } cases[] = {
      {models::AssetType::Image, {"AB", "MI"}, true, std::nullopt, {"112", "212", "145"}},
      {models::AssetType::Vector, {}, std::nullopt, std::nullopt, {"", "186"}},
      {models::AssetType::Image, {}, std::nullopt, true, {"", "163"}},
      {models::AssetType::Image, {}, false, false, {""}},
      {models::AssetType::Image, {"AB", "BA", "XX", "MI", "NA", "TE"}, std::nullopt, std::nullopt, {"112", "145", "146"}},
  };
  for (const Case& c : cases) {
    models::CommonMetadata common;
    common.categories = c.categories;
    common.ai_generated = c.ai;
    common.as_illustration = c.illustration;
    EXPECT_EQ(dreamstime_category_numbers(c.type, common, column), c.expected);
  }
  models::CommonMetadata common;
  common.categories = {"AB"};
  EXPECT_EQ(dreamstime_category_numbers(models::AssetType::Image, common, new_csv_export_column("categories", "c")),
            std::vector<std::string>{""});  // no table: nothing maps
}

// The column's number picks a slot, counted from 1. An asset with fewer numbers than that gets an
// empty cell: the vector with AB fills slots 1 and 2 and leaves slot 3 empty.
TEST_F(CellTest, DreamstimeColumnsPickTheirSlot) {
  const auto map = dreamstime_category_map();
  asset_.asset_type = models::AssetType::Image;
  EXPECT_EQ(cell(new_dreamstime_category_column("c1", 1, map)), "");
  EXPECT_EQ(cell(new_dreamstime_category_column("c2", 2, map)), "");
  asset_.asset_type = models::AssetType::Vector;
  common_.categories = {"AB"};
  EXPECT_EQ(cell(new_dreamstime_category_column("c1", 1, map)), "112");
  EXPECT_EQ(cell(new_dreamstime_category_column("c2", 2, map)), "186");
  EXPECT_EQ(cell(new_dreamstime_category_column("c3", 3, map)), "");
}

TEST_F(CellTest, ReleaseNames) {
  // A release may be a plain string or an object. In an object a title that is a string comes
  // before the name; the title 7 is no string, so c.pdf should be taken from its name.
  common_.releases = {*json::parse_json_value(R"("model release.pdf")"),
                      *json::parse_json_value(R"({"title":"Property A.jpg","name":"ignored"})"),
                      *json::parse_json_value(R"({"name":"b.pdf"})"),
                      *json::parse_json_value(R"({"title":7,"name":"c.pdf"})"),
                      *json::parse_json_value(R"({"id":"r1"})"),
                      *json::parse_json_value("12")};
  struct Case {
    std::optional<std::string> mode;
    bool include_extension, hyphens;
    std::string expected;
  } cases[] = {
      {std::nullopt, true, false, "model release.pdf;Property A.jpg;b.pdf"},
      {std::nullopt, false, true, "model-release;Property-A;b"},
      {"withoutExt", true, false, "model release;Property A;b"},
      {"keep", false, false, "model release.pdf;Property A.jpg;b.pdf"},
  };
  for (const Case& c : cases) {
    CsvExportColumn col = column("releases");
    col.separator = ";";
    col.release_mode = c.mode;
    col.include_extension = c.include_extension;
    col.space_to_hyphen = c.hyphens;
    EXPECT_EQ(cell(col), c.expected);
  }
  EXPECT_EQ(cell(new_releases_column()), "model release,Property A,b");
}

TEST(CsvExportProfiles, Validation) {
  CsvExportProfile p = default_csv_profile();
  EXPECT_TRUE(validate_csv_export_profile(p));
  for (const CsvExportProfile& builtin : default_csv_export_profiles())
    EXPECT_TRUE(validate_csv_export_profile(builtin)) << builtin.id;
  // The third column of the default profile is the title. Field names are case-sensitive, so
  // "Title" is an unknown field.
  p.columns[2].field = "Title";
  EXPECT_FALSE(validate_csv_export_profile(p));
  p.columns.clear();
  EXPECT_FALSE(validate_csv_export_profile(p));
  // A profile needs at least one column and may have up to 100; one more is refused. Repeated
  // fields and empty headers are accepted.
  p.columns.assign(100, new_csv_export_column("empty", ""));
  EXPECT_TRUE(validate_csv_export_profile(p));
  p.columns.push_back(new_csv_export_column("empty", ""));
  EXPECT_FALSE(validate_csv_export_profile(p));
}

// Letters become lower case, a run of other characters becomes one hyphen, and hyphens at the ends
// are dropped, so "SS/M+" gives ss-m. A name that leaves nothing falls back to the id without its
// builtin- prefixes, and then to "csv". Stems are cut at 80 characters.
TEST(CsvExportFileNames, StemsAndCandidates) {
  struct Case {
    std::string name, id, stem;
  } cases[] = {
      {"Adobe Stock", "x", "adobe-stock"},
      {"SS/M+", "builtin-mplus", "ss-m"},
      {"  Dreamstime   Images!", "x", "dreamstime-images"},
      {"Фото", "builtin-builtin-x", "x"},
      {"--", "?!", "csv"},
      {std::string(90, 'a'), "x", std::string(80, 'a')},
  };
  for (const Case& c : cases) {
    CsvExportProfile p = default_csv_profile();
    p.name = c.name;
    p.id = c.id;
    EXPECT_EQ(csv_export_file_stem(p), c.stem) << c.name;
  }
  // The first attempt has no number; from the second on, the attempt's number is added before the
  // extension.
  EXPECT_EQ(unique_export_path("/out", "25-03-14-09-30-05", "adobe-stock", 1),
            "/out/25-03-14-09-30-05-adobe-stock.csv");
  EXPECT_EQ(unique_export_path("/out", "25-03-14-09-30-05", "adobe-stock", 2),
            "/out/25-03-14-09-30-05-adobe-stock-2.csv");
}

}  // namespace
}  // namespace quillet::exchange::csv_exchange
