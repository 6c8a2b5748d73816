#include "models/settings/csv_export.h"

#include <utility>

#include "lib/json/record.h"
#include "models/catalog/stock_agencies.h"

namespace quillet {

CsvExportColumn new_csv_export_column(std::string field, std::string header) {
  CsvExportColumn c;
  c.field = std::move(field);
  c.header = std::move(header);
  return c;
}

CsvExportColumn new_keywords_column(std::string header) {
  CsvExportColumn c = new_csv_export_column("keywords", std::move(header));
  c.separator = ",";
  return c;
}

CsvExportColumn new_releases_column() {
  CsvExportColumn c = new_csv_export_column("releases", "Releases");
  c.separator = ",";
  c.include_extension = false;
  return c;
}

CsvExportColumn new_yes_no_column(std::string field, std::string header) {
  CsvExportColumn c = new_csv_export_column(std::move(field), std::move(header));
  c.true_value = "Yes";
  c.false_value = "No";
  return c;
}

CsvExportColumn new_one_zero_column(std::string field, std::string header) {
  CsvExportColumn c = new_csv_export_column(std::move(field), std::move(header));
  c.true_value = "1";
  c.false_value = "0";
  return c;
}

CsvExportColumn new_dreamstime_category_column(std::string header, uint64_t category_number,
                                               const std::map<std::string, std::string>& map) {
  CsvExportColumn c = new_csv_export_column("categories", std::move(header));
  c.category_count = 1;
  c.category_number = category_number;
  c.separator = ",";
  c.mapping = "dreamstime-category";
  c.mapping_values = map;
  return c;
}

CsvExportProfile new_builtin_csv_export_profile(std::string id, std::string name,
                                                std::optional<std::string> metadata_set,
                                                std::vector<CsvExportColumn> columns) {
  CsvExportProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.columns = std::move(columns);
  p.keyword_separator = ",";
  p.delimiter = ",";
  p.include_header = true;
  p.metadata_set = std::move(metadata_set);
  p.built_in = true;
  return p;
}

std::string default_keyword_separator() { return ","; }

std::map<std::string, std::string> dreamstime_category_map() {
  static const std::pair<const char*, const char*> kEntries[] = {
      {"AB", "112"}, {"AN", "168"}, {"BA", "112"}, {"BE", "142"}, {"BU", "70"},
      {"BS", "80"}, {"CE", "178"}, {"ED", "150"}, {"FO", "127"}, {"HE", "92"},
      {"HO", "202"}, {"ID", "77"}, {"IT", "73"}, {"MI", "145"}, {"NA", "146"},
      {"OB", "145"}, {"PA", "72"}, {"PE", "159"}, {"RE", "128"}, {"SC", "209"},
      {"SI", "145"}, {"SP", "50"}, {"TE", "148"}, {"AR", "124"}, {"TR", "82"},
      {"VI", "54"}, {"AB_BA", "112"}, {"AB_LI", "164"}, {"AB_SH", "145"}, {"AB_BL", "39"},
      {"AB_MI", "112"}, {"AN_BI", "31"}, {"AN_PE", "30"}, {"AN_SE", "34"}, {"AN_IN", "36"},
      {"AN_FA", "33"}, {"AN_MI", "168"}, {"BA_TE", "141"}, {"BA_BA", "112"}, {"BA_MI", "112"},
      {"BE_CL", "142"}, {"BE_PA", "142"}, {"BE_MI", "142"}, {"BU_MI", "124"}, {"BU_HI", "132"},
      {"BU_IN", "73"}, {"BU_OU", "72"}, {"BU_MO", "131"}, {"BS_MI", "77"}, {"BS_FI", "80"},
      {"BS_PE", "75"}, {"BS_OB", "84"}, {"ED_MI", "150"}, {"ED_OB", "150"}, {"ED_SC", "150"},
      {"FO_MI", "127"}, {"FO_FO", "127"}, {"FO_DR", "127"}, {"IN_MI", "77"}, {"IN_PO", "97"},
      {"IN_CO", "90"}, {"IN_MA", "100"}, {"IN_ML", "102"}, {"IT_MI", "73"}, {"IT_OB", "73"},
      {"IT_FU", "73"}, {"NA_MI", "146"}, {"NA_SK", "22"}, {"NA_SE", "19"}, {"NA_PA", "146"},
      {"NA_FL", "25"}, {"NA_UN", "19"}, {"NA_PL", "12"}, {"OB_MI", "145"}, {"OB_EL", "147"},
      {"OB_IS", "135"}, {"OB_SP", "156"}, {"PE_MI", "159"}, {"PE_BA", "119"}, {"PE_ME", "117"},
      {"PE_WO", "116"}, {"PE_FA", "118"}, {"PE_TE", "120"}, {"TE_MI", "148"}, {"TE_CO", "105"},
      {"TE_EL", "129"}, {"TR_MI", "82"}, {"TR_CA", "82"}, {"TR_TR", "93"}, {"TR_WA", "82"},
      {"TR_AI", "82"},
  };
  std::map<std::string, std::string> map;
  for (const auto& [code, number] : kEntries) map.emplace(code, number);
  return map;
}

CsvExportProfile default_csv_profile() {
  CsvExportProfile p;
  p.id = "default";
  p.name = "Quillet";
  for (const char* field : {"assetId", "fileName", "title", "description", "keywords"})
    p.columns.push_back(new_csv_export_column(field, field));
  p.keyword_separator = ",";
  p.delimiter = ",";
  p.include_header = true;
  p.built_in = false;
  return p;
}

namespace {

CsvExportColumn plain(const char* field, const char* header) {
  return new_csv_export_column(field, header);
}

CsvExportColumn with_value(CsvExportColumn c, const char* value) {
  c.value = value;
  return c;
}

CsvExportColumn with_extensions(CsvExportColumn c, const char* extensions) {
  c.extension_names = extensions;
  return c;
}

// The metadata set of an agency is named by its id.
std::string agency_set(models::StockAgency agency) { return std::string(models::stock_agency_id(agency)); }

}  // namespace

std::vector<CsvExportProfile> default_csv_export_profiles() {
  const std::map<std::string, std::string> dreamstime = dreamstime_category_map();
  std::vector<CsvExportProfile> out;
  out.reserve(12);

  out.push_back(new_builtin_csv_export_profile(
      "builtin-basic", "Basic metadata", std::nullopt,
      {plain("fileName", "Filename"), plain("title", "Title"), plain("description", "Description"),
       new_keywords_column("Keywords")}));

  CsvExportColumn extended_categories = plain("categories", "Categories");
  extended_categories.separator = ",";
  out.push_back(new_builtin_csv_export_profile(
      "builtin-extended", "Extended metadata", std::nullopt,
      {plain("fileName", "Filename"), plain("title", "Title"), plain("description", "Description"),
       new_keywords_column("Keywords"), extended_categories, new_releases_column()}));

  CsvExportProfile freepik = new_builtin_csv_export_profile(
      "builtin-freepik", "Freepik", agency_set(models::StockAgency::freepik),
      {plain("fileName", "Filename"), plain("title", "Title"), new_keywords_column("Tags")});
  freepik.delimiter = ";";
  out.push_back(std::move(freepik));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-shutterstock", "Shutterstock", agency_set(models::StockAgency::shutterstock),
      {plain("fileName", "Filename"), plain("description", "Description"),
       new_keywords_column("Keywords"), plain("empty", "Categories"),
       new_yes_no_column("asIllustration", "Illustration"),
       new_yes_no_column("mature", "Mature Content"),
       new_yes_no_column("editorial", "Editorial")}));

  CsvExportColumn adobe_category = plain("categories", "Category");
  adobe_category.mapping = "adobe-category";
  adobe_category.separator = ",";
  out.push_back(new_builtin_csv_export_profile(
      "builtin-adobestock", "Adobe Stock", agency_set(models::StockAgency::adobestock),
      {plain("fileName", "Filename"), plain("title", "Title"), new_keywords_column("Keywords"),
       adobe_category, new_releases_column()}));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-depositphotos", "Depositphotos", agency_set(models::StockAgency::depositphotos),
      {plain("fileName", "Filename"), plain("description", "Description"),
       new_keywords_column("Keywords"), new_yes_no_column("mature", "Nudity"),
       new_yes_no_column("editorial", "Editorial")}));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-getty", "Getty", agency_set(models::StockAgency::getty),
      {plain("fileName", "file name"),
       with_value(plain("dateTaken", "created date"), "YYYY-MM-DD HH:mm"),
       plain("description", "description"), plain("country", "country"),
       plain("empty", "brief code"), plain("title", "title"), new_keywords_column("keywords")}));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-canva", "Canva", agency_set(models::StockAgency::canva),
      {plain("fileName", "Filename"), plain("title", "Title"), new_keywords_column("Keywords"),
       plain("empty", "Artist"), with_value(plain("static", "locale"), "en"),
       plain("description", "Description")}));

  CsvExportProfile mplus = new_builtin_csv_export_profile(
      "builtin-mplus", "SS/M+", agency_set(models::StockAgency::mplus),
      {plain("fileName", "Filename"), plain("title", "Title"), plain("description", "Description"),
       new_keywords_column("Keywords"), plain("empty", "Categories"), plain("empty", "Releases")});
  mplus.include_header = false;
  out.push_back(std::move(mplus));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-dreamstime-images", "Dreamstime Images", agency_set(models::StockAgency::dreamstime),
      {with_extensions(plain("fileName", "Filename"), "jpg,jpeg"), plain("title", "Image Name"),
       plain("description", "Description"),
       new_dreamstime_category_column("Category 1", 1, dreamstime),
       new_dreamstime_category_column("Category 2", 2, dreamstime),
       new_dreamstime_category_column("Category 3", 3, dreamstime),
       new_keywords_column("keywords"), with_value(plain("static", "Free"), "0"),
       new_one_zero_column("licenseWEl", "W-EL"), new_one_zero_column("licensePEl", "P-EL"),
       new_one_zero_column("licenseSREl", "SR-EL"), plain("licenseSRElPrice", "SR-Price"),
       new_one_zero_column("editorial", "Editorial"), plain("empty", "MR doc Ids"),
       plain("empty", "Pr Docs")}));

  out.push_back(new_builtin_csv_export_profile(
      "builtin-dreamstime-video", "Dreamstime Video", agency_set(models::StockAgency::dreamstime),
      {with_extensions(plain("fileName", "Filename"), "mov,mp4,m4v,avi,mpeg,mpg"),
       plain("title", "Video Name"), plain("description", "Description"),
       new_dreamstime_category_column("Category 1", 1, dreamstime),
       new_dreamstime_category_column("Category 2", 2, dreamstime),
       new_dreamstime_category_column("Category 3", 3, dreamstime),
       new_keywords_column("keywords"), new_one_zero_column("licenseWEl", "W-EL"),
       new_one_zero_column("licenseSREl", "SR-EL"), plain("licenseSRElPrice", "SR-Price"),
       new_one_zero_column("editorial", "Editorial"), plain("empty", "MR doc Ids"),
       plain("empty", "Pr Docs")}));

  std::vector<CsvExportColumn> pond5 = {
      plain("fileName", "originalfilename"), plain("title", "title"),
      plain("description", "description"), new_keywords_column("keywords")};
  for (const char* header :
       {"city", "region", "country", "location", "specifysource", "modelreleased",
        "propertyreleased", "release", "copyright", "setpriceforme", "price", "pricelarge"})
    pond5.push_back(plain("empty", header));
  out.push_back(new_builtin_csv_export_profile("builtin-pond5", "Pond5", agency_set(models::StockAgency::pond5),
                                               std::move(pond5)));

  return out;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_ENUM_DEFINE(CsvMergeMode,
    {ReplaceAll, "replaceAll"}, {FillEmpty, "fillEmpty"}, {AppendStart, "appendStart"},
    {AppendEnd, "appendEnd"});

QUILLET_JSON_RECORD_DEFINE(CsvExportColumn,
    field<&Self::field>("field"),
    field<&Self::header>("header"),
    field<&Self::value>("value").defaulted(),
    field<&Self::separator>("separator").defaulted(),
    field<&Self::true_value>("trueValue").defaulted(),
    field<&Self::false_value>("falseValue").defaulted(),
    field<&Self::include_extension>("includeExtension").defaulted(),
    field<&Self::mapping>("mapping").defaulted(),
    field<&Self::mapping_values>("mappingValues").defaulted(),
    field<&Self::category_count>("categoryCount").defaulted(),
    field<&Self::category_number>("categoryNumber").defaulted(),
    field<&Self::country_use_title>("countryUseTitle").defaulted(),
    field<&Self::transliterate_name>("transliterateName").defaulted(),
    field<&Self::extension_names>("extensionNames").defaulted(),
    field<&Self::release_mode>("releaseMode").defaulted(),
    field<&Self::space_to_hyphen>("spaceToHyphen").defaulted());

QUILLET_JSON_RECORD_DEFINE(CsvExportProfile,
    field<&Self::id>("id"),
    field<&Self::name>("name"),
    field<&Self::columns>("columns"),
    field<&Self::keyword_separator>("keywordSeparator"),
    field<&Self::delimiter>("delimiter").defaulted(),
    field<&Self::include_header>("includeHeader").defaulted(),
    field<&Self::metadata_set>("metadataSet").defaulted(),
    field<&Self::built_in>("builtIn").defaulted());

QUILLET_JSON_RECORD_DEFINE(StopList,
    field<&Self::id>("id"),
    field<&Self::name>("name"),
    field<&Self::words>("words"));

}  // namespace quillet
