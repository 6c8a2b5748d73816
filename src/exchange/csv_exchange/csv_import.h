#pragma once
// Reading metadata CSV files back: which export profile a file most resembles, and
// what each of its rows would make of the selected assets' title, description and
// keywords. Nothing here writes anything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/settings/csv_export.h"

namespace quillet::exchange::csv_exchange {

struct CsvImportOptions {
  CsvMergeMode merge_mode = CsvMergeMode::ReplaceAll;
  bool ignore_extensions = false;
};
QUILLET_JSON_RECORD(CsvImportOptions);

struct CsvFormatDetection {
  std::optional<std::string> profile_id;
  double score = 0;
  bool no_header = false;

  bool operator==(const CsvFormatDetection&) const = default;
};
QUILLET_JSON_RECORD(CsvFormatDetection);

struct CsvImportPreviewRow {
  std::uint64_t line = 0;
  std::string file_name;
  std::optional<models::AssetMetadata> metadata;
  bool changed = false;
  std::optional<std::string> error;

  bool operator==(const CsvImportPreviewRow&) const = default;
};
QUILLET_JSON_RECORD(CsvImportPreviewRow);

struct CsvImportPreview {
  std::vector<CsvImportPreviewRow> rows;
  std::uint64_t changed_count = 0;
  std::vector<std::string> errors;
};
QUILLET_JSON_RECORD(CsvImportPreview);

// More profiles than this are refused by the detection.
inline constexpr std::size_t kMaxDetectionProfiles = 200;
// Records the detection looks at.
inline constexpr std::size_t kDetectionRecords = 10;
// The points of a perfect match.
inline constexpr int kMaxMatchScore = 32;

// The separator byte a profile's delimiter text stands for: ";" and one TAB as
// themselves, everything else a comma.
char csv_profile_separator(std::string_view delimiter);

// The detection, step by step.
using AssetNameSet = std::unordered_set<std::string>;
AssetNameSet asset_file_name_set(const std::vector<models::Asset>& assets);
// The separator whose reading of the first record gives the most fields (comma,
// then semicolon, then tab; the earlier on a tie; comma when none reads).
Result<char> sniff_csv_delimiter(const std::filesystem::path& path);
struct CsvColumnGuess {
  std::optional<std::size_t> file_name;
  std::optional<std::size_t> keywords;
};
CsvColumnGuess guess_csv_column_roles(const std::vector<std::vector<std::string>>& records,
                                      const AssetNameSet& names);
int csv_profile_match_score(const CsvExportProfile& profile, const std::vector<std::string>& first_record,
                            const CsvColumnGuess& guess, char separator);
struct CsvProfileMatch {
  const CsvExportProfile* profile = nullptr;
  int score = 0;
};
std::optional<CsvProfileMatch> best_matching_csv_profile(const std::vector<CsvExportProfile>& profiles,
                                                         const std::vector<std::string>& first_record,
                                                         const CsvColumnGuess& guess, char separator);
std::size_t count_header_matches(const std::vector<CsvExportColumn>& columns,
                                 const std::vector<std::string>& first_record);
std::optional<std::size_t> find_file_name_column(const std::vector<CsvExportColumn>& columns);

Result<CsvFormatDetection> detect_csv_import_format(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                                    const std::filesystem::path& path,
                                                    const std::vector<CsvExportProfile>& profiles);

// The preview, step by step.
// Lower-cased file name, and its lower-cased stem -> the distinct assets carrying it.
using AssetNameIndex = std::unordered_map<std::string, std::vector<std::string>>;
AssetNameIndex index_assets_by_file_name(const std::vector<models::Asset>& assets);
std::vector<std::string> merge_imported_keywords(CsvMergeMode mode, const std::vector<std::string>& current,
                                                 const std::optional<std::vector<std::string>>& imported);

Result<CsvImportPreview> preview_metadata_csv(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                              const std::filesystem::path& path, const CsvExportProfile& profile,
                                              const CsvImportOptions& options,
                                              const std::optional<std::string>& metadata_set);

}  // namespace quillet::exchange::csv_exchange
