#pragma once
// Metadata CSV export: the selected assets' metadata written as an agency upload
// sheet through a CSV export profile, one file, or one file per profile into a
// folder. Reads the catalog only; the CSV files are the only thing written, each
// streamed into a temporary sibling and moved into place once complete, so a
// failed export never leaves a partial file or destroys an earlier one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/metadata/effective_rows.h"
#include "db/connection/catalog_connection.h"
#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/settings/csv_export.h"

namespace quillet::exchange::csv_exchange {

inline constexpr std::size_t kMaxBatchCsvProfiles = 20;

struct CsvBatchExportResult {
  std::uint64_t asset_count = 0;
  std::vector<std::string> files;

  bool operator==(const CsvBatchExportResult&) const = default;
};
QUILLET_JSON_RECORD(CsvBatchExportResult);

// What one export reads of the catalog, once for every profile of a batch.
struct CsvExportRows {
  // One CSV record each, in this order; only what names and places the files is read.
  std::vector<models::Asset> assets;
  std::vector<db::EffectiveMetadataRow> values;  // values[i]: in force on assets[i], drafts over committed
};

// sets[i]: the values in force of one metadata set of the rows' i-th asset.
using MetadataSetRows = std::vector<models::MetadataSetDraft>;

// Test seams of the file writing: `after_row` runs after each data record has
// been handed to the writer; an error there fails the export as a write error.
struct CsvExportHooks {
  std::function<Status(std::size_t rows_written)> after_row;
};

// 1 to 100 columns, each naming a known field key exactly.
bool validate_csv_export_profile(const CsvExportProfile& profile);

// The logical assets of `asset_ids` with their member files, and the effective
// main and common metadata of those assets; the first loader error.
Result<CsvExportRows> load_csv_export_rows(db::Catalog catalog, const std::vector<std::string>& asset_ids);

// The effective values of the metadata set `set_text` names for the rows' assets:
// the set of that name, or, when a stock definition is named so exactly and has a
// current subject, the set of that subject. Builds on the rows' metadata.
Result<MetadataSetRows> load_metadata_set_for_stock(db::Catalog catalog, const CsvExportRows& rows,
                                                    const std::string& set_text);

// ---- cells ------------------------------------------------------------------

// `trueValue` (else "Yes") when the flag is known and set, `falseValue` (else
// "No") otherwise.
std::string csv_flag_text(const CsvExportColumn& column, std::optional<bool> flag);
// The country's non-empty entry in the column's `mappingValues`, else the country.
std::string map_country_value(const CsvExportColumn& column, const std::string& country);
// The Adobe Stock category number of the first category that has one.
std::optional<std::string> adobe_category_number(const std::vector<std::string>& categories);
// Up to three Dreamstime category numbers: the first mapped one (or the empty
// text), the special number of AI-generated, vector and illustration assets, then
// the other mapped ones. `common` holds the row's values, metadata set applied.
std::vector<std::string> dreamstime_category_numbers(models::AssetType asset_type,
                                                     const models::CommonMetadata& common,
                                                     const CsvExportColumn& column);
// The written name of one attached release (a text, or an object's `title` or
// `name`); none for an entry that has no name.
std::optional<std::string> release_display_name(const CsvExportColumn& column, const json::Value& release);
// A stored date taken in the column's format ("YYYY-MM-DD", "YYYY-MM-DD HH:mm",
// otherwise RFC 3339 with a numeric offset), on the wall clock it was stored with;
// text that is no RFC 3339 date-time comes back unchanged.
std::string format_date_taken(const std::string& stored, const std::optional<std::string>& format);

// The text of one cell. `common` holds the row's values with its metadata set
// applied; `set_extras` the set's extra properties, or null when the asset has no
// set record (licence flags then count as not set).
std::string map_export_fields(const models::Asset& asset, const models::AssetMetadata& metadata,
                              const models::CommonMetadata& common, const models::MetadataSetExtraProps* set_extras,
                              const CsvExportProfile& profile, const CsvExportColumn& column);

// ---- files ------------------------------------------------------------------

// ASCII letters (lower-cased) and digits, every run of other characters between
// two of them one "-": "SS/M+" gives "ss-m".
std::string slugify_file_stem(std::string_view text);
// The profile name's slug (at most 80 characters), else that of its id without
// leading "builtin-" repetitions, else "csv".
std::string csv_export_file_stem(const CsvExportProfile& profile);
// The local time as "%y-%m-%d-%H-%M-%S", the prefix of every file of one batch.
std::string csv_batch_stamp(std::chrono::system_clock::time_point now);
// "<directory>/<stamp>-<stem><suffix>.csv" for the n-th candidate (from 1): the
// first has no suffix, the n-th "-n".
std::filesystem::path unique_export_path(const std::filesystem::path& directory, std::string_view stamp,
                                         std::string_view stem, std::size_t candidate);

// Writes the rows through `profile` to `path`, replacing what is there only once
// the whole file is written. The number of data records, or "csvWrite". The
// file's flush and its rename go through `io`, as in the exports below.
Result<std::size_t> write_metadata_csv(FileIo& io, const CsvExportRows& rows, const MetadataSetRows* sets,
                                       const std::filesystem::path& path, const CsvExportProfile& profile,
                                       const CsvExportHooks& hooks = {});

// ---- commands ---------------------------------------------------------------

// The single export: the given profile, or the "default" one. The number of data
// records written.
Result<std::uint64_t> export_metadata_csv(FileIo& io, db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                          const std::filesystem::path& path,
                                          const std::optional<CsvExportProfile>& profile,
                                          const CsvExportHooks& hooks = {});

// One file per profile into `directory`, named by the stamp of `now` and the
// profile's stem; a name that exists when the file is complete takes the next
// suffix. Files written before a failure stay.
Result<CsvBatchExportResult> export_metadata_csv_batch(FileIo& io, db::CatalogPool& pool,
                                                       const std::vector<std::string>& asset_ids,
                                                       const std::string& directory,
                                                       const std::vector<CsvExportProfile>& profiles,
                                                       std::chrono::system_clock::time_point now,
                                                       const CsvExportHooks& hooks = {});

}  // namespace quillet::exchange::csv_exchange
