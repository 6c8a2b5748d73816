#pragma once
// CSV export profiles, their columns, the import merge mode and stop lists: the
// records the settings, the settings bundle and the metadata CSV commands share,
// and the profiles the program ships with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet {

enum class CsvMergeMode { ReplaceAll, FillEmpty, AppendStart, AppendEnd };
QUILLET_JSON_ENUM(CsvMergeMode);

struct CsvExportColumn {
  std::string field;
  std::string header;
  std::optional<std::string> value;
  std::optional<std::string> separator;
  std::optional<std::string> true_value;
  std::optional<std::string> false_value;
  bool include_extension = true;
  std::optional<std::string> mapping;
  // Unordered for readers; kept sorted so that writing is deterministic.
  std::optional<std::map<std::string, std::string>> mapping_values;
  std::optional<uint64_t> category_count;
  std::optional<uint64_t> category_number;
  bool country_use_title = false;
  bool transliterate_name = false;
  std::optional<std::string> extension_names;
  std::optional<std::string> release_mode;
  bool space_to_hyphen = false;

  bool operator==(const CsvExportColumn&) const = default;
};
QUILLET_JSON_RECORD(CsvExportColumn);

struct CsvExportProfile {
  std::string id;
  std::string name;
  std::vector<CsvExportColumn> columns;
  std::string keyword_separator;
  std::string delimiter = ",";
  bool include_header = true;
  std::optional<std::string> metadata_set;
  bool built_in = false;

  bool operator==(const CsvExportProfile&) const = default;
};
QUILLET_JSON_RECORD(CsvExportProfile);

struct StopList {
  std::string id;
  std::string name;
  std::vector<std::string> words;

  bool operator==(const StopList&) const = default;
};
QUILLET_JSON_RECORD(StopList);

// Column and profile builders of the built-in layouts.
CsvExportColumn new_csv_export_column(std::string field, std::string header);
CsvExportColumn new_keywords_column(std::string header);
CsvExportColumn new_releases_column();
CsvExportColumn new_yes_no_column(std::string field, std::string header);
CsvExportColumn new_one_zero_column(std::string field, std::string header);
CsvExportColumn new_dreamstime_category_column(std::string header, uint64_t category_number,
                                               const std::map<std::string, std::string>& map);
CsvExportProfile new_builtin_csv_export_profile(std::string id, std::string name,
                                                std::optional<std::string> metadata_set,
                                                std::vector<CsvExportColumn> columns);

// "," — what a profile gets when its keyword separator is unknown.
std::string default_keyword_separator();
// The program category code -> Dreamstime category number table (91 entries).
std::map<std::string, std::string> dreamstime_category_map();

// The user's starting profile: id "default", name "Quillet", five plain columns.
CsvExportProfile default_csv_profile();
// The twelve agency profiles the program supplies, in their fixed order; built afresh
// on every call.
std::vector<CsvExportProfile> default_csv_export_profiles();

}  // namespace quillet
