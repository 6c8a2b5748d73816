#include "exchange/csv_exchange/csv_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exchange/csv_exchange/transliteration.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/definitions.h"
#include "db/sqlite.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/atomic_write.h"
#include "lib/csv/csv_writer.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "models/catalog/common_flags.h"
#include "models/catalog/marker_time.h"
#include "models/sidecar/stock_aliases.h"
#include "platform/fs.h"
#include "settings/csv_profiles.h"
#include "settings/sanitisers.h"

namespace quillet::exchange::csv_exchange {

QUILLET_JSON_RECORD_DEFINE(CsvBatchExportResult,
    field<&Self::asset_count>("assetCount"),
    field<&Self::files>("files"));

namespace {

char csv_separator(const std::string& delimiter) {
  if (delimiter == ";") return ';';
  if (delimiter == "\t") return '\t';
  return ',';
}

bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_whitespace(*text).empty();
}

// The name without its last extension, by path rules: ".profile" and "notes"
// stay as they are.
std::string without_extension(const std::string& name) {
  return std::filesystem::path(name).replace_extension().string();
}

const std::string& list_separator(const CsvExportProfile& profile, const CsvExportColumn& column) {
  return column.separator ? *column.separator : profile.keyword_separator;
}

// `items` joined by `separator` into `out`, replacing what it held.
void join_into(std::string& out, const std::vector<std::string>& items, const std::string& separator) {
  out.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  join_into(out, items, separator);
  return out;
}

// The entry of `key` in the column's translation table when it is non-empty,
// else the key itself.
const std::string& mapped_value(const CsvExportColumn& column, const std::string& key) {
  if (column.mapping_values) {
    auto it = column.mapping_values->find(key);
    if (it != column.mapping_values->end() && !it->second.empty()) return it->second;
  }
  return key;
}

// The extensions a column's `extensionNames` lists, lower-cased without leading
// dots, in order: " .EPS; png ," gives eps, png.
std::vector<std::string> wanted_extensions(const std::string& list) {
  std::vector<std::string> wanted;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(",;", start);
    if (end == std::string::npos) end = list.size();
    std::string piece = trim_unicode_whitespace(std::string_view(list).substr(start, end - start));
    piece.erase(0, piece.find_first_not_of('.') == std::string::npos ? piece.size() : piece.find_first_not_of('.'));
    if (!piece.empty()) wanted.push_back(ascii_lower(piece));
    start = end + 1;
  }
  return wanted;
}

// The file name a column writes: a view of the member's own name when the column
// keeps it as it is, else of `scratch`.
std::string_view export_file_name(const models::Asset& asset, const CsvExportColumn& column,
                                  const std::vector<std::string>& wanted, std::string& scratch) {
  const std::string* name = &asset.file_name;
  for (const models::AssetFile& f : asset.files) {
    if (f.role == models::AssetFileRole::Main) {
      name = &f.file_name;
      break;
    }
  }
  bool found = false;
  for (const std::string& ext : wanted) {
    for (const models::AssetFile& f : asset.files) {
      std::string_view own = f.extension;
      while (!own.empty() && own.front() == '.') own.remove_prefix(1);
      if (ascii_case_insensitive_equal(own, ext)) {
        name = &f.file_name;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!column.transliterate_name && column.include_extension) return *name;
  scratch = column.transliterate_name ? transliterate_cyrillic(*name) : *name;
  if (!column.include_extension) scratch = without_extension(scratch);
  return scratch;
}

std::string categories_cell(const models::Asset& asset, const models::CommonMetadata& common,
                            const CsvExportProfile& profile, const CsvExportColumn& column) {
  const std::vector<std::string>& categories = common.categories;
  if (column.mapping && *column.mapping == "adobe-category")
    return adobe_category_number(categories).value_or(std::string());
  if (column.mapping && *column.mapping == "dreamstime-category") {
    std::vector<std::string> numbers = dreamstime_category_numbers(asset.asset_type, common, column);
    const std::size_t slot = column.category_number && *column.category_number >= 1
                                 ? static_cast<std::size_t>(*column.category_number - 1)
                                 : 0;
    return slot < numbers.size() ? numbers[slot] : std::string();
  }
  const std::uint64_t count =
      column.category_count ? *column.category_count : (column.mapping_values ? 1 : categories.size());
  if (count == 0) return {};
  std::vector<std::string> taken;
  if (count == 1) {
    const std::uint64_t position = column.category_number.value_or(1);
    if (position == 0 || position > categories.size()) return {};
    taken.push_back(mapped_value(column, categories[position - 1]));
  } else {
    for (std::size_t i = 0; i < categories.size() && i < count; ++i)
      taken.push_back(mapped_value(column, categories[i]));
  }
  return join(taken, list_separator(profile, column));
}

std::string releases_cell(const models::CommonMetadata& common, const CsvExportProfile& profile,
                          const CsvExportColumn& column) {
  std::vector<std::string> names;
  for (const json::Value& release : common.releases)
    if (std::optional<std::string> name = release_display_name(column, release)) names.push_back(std::move(*name));
  return join(names, list_separator(profile, column));
}

// `trueValue` (else "Yes") or `falseValue` (else "No"), as csv_flag_text writes it.
std::string_view flag_text(const CsvExportColumn& column, std::optional<bool> flag) {
  if (flag.value_or(false)) return column.true_value ? std::string_view(*column.true_value) : "Yes";
  return column.false_value ? std::string_view(*column.false_value) : "No";
}

// What a column writes, found once for a file rather than by its key at every cell.
enum class CellSource : std::uint8_t {
  AssetId, FileName, FilePath, Title, Description, Keywords, Categories, Country, DateTaken, Releases,
  CommonFlag, LicenseWEl, LicensePEl, LicenseSREl, LicenseSRElPrice, Static, Empty,
};

struct ColumnCell {
  CellSource source = CellSource::Empty;
  std::optional<bool> models::CommonMetadata::*flag = nullptr;  // CommonFlag's
  std::vector<std::string> extensions;                          // FileName's, from `extensionNames`
};

ColumnCell column_cell(const CsvExportColumn& column) {
  static constexpr std::pair<std::string_view, CellSource> kSources[] = {
      {"assetId", CellSource::AssetId},
      {"fileName", CellSource::FileName},
      {"filePath", CellSource::FilePath},
      {"title", CellSource::Title},
      {"description", CellSource::Description},
      {"keywords", CellSource::Keywords},
      {"categories", CellSource::Categories},
      {"country", CellSource::Country},
      {"dateTaken", CellSource::DateTaken},
      {"releases", CellSource::Releases},
      {"licenseWEl", CellSource::LicenseWEl},
      {"licensePEl", CellSource::LicensePEl},
      {"licenseSREl", CellSource::LicenseSREl},
      {"licenseSRElPrice", CellSource::LicenseSRElPrice},
      {"static", CellSource::Static},
  };
  ColumnCell cell;
  for (const auto& [key, source] : kSources)
    if (column.field == key) cell.source = source;
#define QUILLET_EXPORT_FLAG(member, json_key, db_column) \
  if (column.field == json_key) cell = {CellSource::CommonFlag, &models::CommonMetadata::member, {}};
  QUILLET_COMMON_FLAGS(QUILLET_EXPORT_FLAG)
#undef QUILLET_EXPORT_FLAG
  // "empty" and keys unknown past validation write nothing.
  if (cell.source == CellSource::FileName && column.extension_names)
    cell.extensions = wanted_extensions(*column.extension_names);
  return cell;
}

// The text of one cell (see map_export_fields): a view of the record's own text
// where the cell is that text unchanged, else of `scratch`, valid until the next
// cell.
std::string_view cell_text(const ColumnCell& cell, const models::Asset& asset, const models::AssetMetadata& metadata,
                           const models::CommonMetadata& common, const models::MetadataSetExtraProps* set_extras,
                           const CsvExportProfile& profile, const CsvExportColumn& column, std::string& scratch) {
  switch (cell.source) {
    case CellSource::AssetId:
      return asset.id;
    case CellSource::FileName:
      return export_file_name(asset, column, cell.extensions, scratch);
    case CellSource::FilePath:
      return asset.full_path;
    case CellSource::Title:
      return metadata.title;
    case CellSource::Description:
      return metadata.description;
    case CellSource::Keywords:
      join_into(scratch, metadata.keywords, list_separator(profile, column));
      return scratch;
    case CellSource::Categories:
      return scratch = categories_cell(asset, common, profile, column);
    case CellSource::Country:
      return common.country ? std::string_view(mapped_value(column, *common.country)) : std::string_view();
    case CellSource::DateTaken:
      return common.date_taken ? std::string_view(scratch = format_date_taken(*common.date_taken, column.value))
                               : std::string_view();
    case CellSource::Releases:
      return scratch = releases_cell(common, profile, column);
    case CellSource::CommonFlag:
      return flag_text(column, common.*cell.flag);
    case CellSource::LicenseWEl:
      return flag_text(column, set_extras && set_extras->license_w_el);
    case CellSource::LicensePEl:
      return flag_text(column, set_extras && set_extras->license_p_el);
    case CellSource::LicenseSREl:
      return flag_text(column, set_extras && set_extras->license_sr_el);
    case CellSource::LicenseSRElPrice:
      if (!set_extras || !set_extras->license_sr_el_price) return {};
      return scratch = std::to_string(*set_extras->license_sr_el_price);
    case CellSource::Static:
      return column.value ? std::string_view(*column.value) : std::string_view();
    case CellSource::Empty:
      break;
  }
  return {};
}

// Ids read at a time while a single export streams its records: few enough that
// a piece's records (an asset record alone is some 850 bytes) are still in the
// processor's cache when they are written, enough that the statements each
// piece runs cost little beside its rows.
constexpr std::size_t kIdsPerPiece = 256;

// What a file is written in at a time: a sheet of many records goes to the file
// in a few hundred writes rather than thousands.
constexpr std::size_t kFileBuffer = 64 * 1024;

// Moves the finished file onto `path`, replacing what is there.
auto rename_into(FileIo& io, const std::filesystem::path& path) {
  return [&io, &path](const std::filesystem::path& temp) -> Status {
    if (const int error = io.rename(temp, path, Durability::replace); error != 0)
      return fail_coded(err::csvWrite, io_error_to_string(error));
    return ok_status();
  };
}

// A CSV record of the writer; every failure becomes "csvWrite" with its text.
Status write_csv_record(CsvWriter& writer, const std::vector<std::string>& fields) {
  if (Status st = writer.write_record(std::span<const std::string>(fields)); !st)
    return fail_coded(err::csvWrite, st.error());
  return ok_status();
}

// Hands the writer its records piece by piece: true with the next piece, false
// once every piece was handed out. `sets` is null when no metadata set applies. A
// piece stays valid until the next call.
using CsvRowPieces = std::function<Result<bool>(const CsvExportRows*& rows, const MetadataSetRows*& sets)>;

// The rows read already, as one piece.
CsvRowPieces one_piece(const CsvExportRows& rows, const MetadataSetRows* sets) {
  return [&rows, sets, handed = false](const CsvExportRows*& out_rows,
                                       const MetadataSetRows*& out_sets) mutable -> Result<bool> {
    if (handed) return false;
    handed = true;
    out_rows = &rows;
    out_sets = sets;
    return true;
  };
}

// Writes the whole file into `temp` (created new), flushed to stable storage. The
// number of data records; a piece that fails to load fails the file with its
// error. On failure `temp` may remain for the caller to remove.
Result<std::size_t> write_csv_file(FileIo& io, const CsvRowPieces& pieces, const std::filesystem::path& temp,
                                   const CsvExportProfile& profile, const CsvExportHooks& hooks) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_coded(err::csvWrite, io_error_to_string(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  CsvWriter writer = CsvWriter::to_fd(csv_separator(profile.delimiter), fd, kFileBuffer);
  if (profile.include_header) {
    std::vector<std::string> headers;
    for (const CsvExportColumn& c : profile.columns) headers.push_back(c.header);
    QTRY(write_csv_record(writer, headers));
  }
  std::vector<ColumnCell> cells;
  cells.reserve(profile.columns.size());
  for (const CsvExportColumn& c : profile.columns) cells.push_back(column_cell(c));
  std::string scratch;
  auto write_field = [&writer](std::string_view text) -> Status {
    if (Status st = writer.write_field(text); !st) return fail_coded(err::csvWrite, st.error());
    return ok_status();
  };

  // A record's values with its set applied, made again for each record in the
  // same buffers.
  models::AssetMetadata set_metadata;
  models::CommonMetadata set_common;
  std::size_t written = 0;
  const CsvExportRows* piece = nullptr;
  const MetadataSetRows* sets = nullptr;
  while (QTRY(pieces(piece, sets))) {
    const CsvExportRows& rows = *piece;
    // Every record needs its values (and its set's).
    if (rows.values.size() != rows.assets.size() || (sets && sets->size() != rows.assets.size()))
      return fail_coded(err::csvWrite, "the rows' values do not match their assets");
    for (std::size_t i = 0; i < rows.assets.size(); ++i) {
      const models::Asset& asset = rows.assets[i];
      const models::AssetMetadata* metadata = &rows.values[i].metadata;
      const models::CommonMetadata* common = &rows.values[i].common;

      // The set's own values in place of the asset's, except releases and the
      // flags a set does not carry.
      const models::MetadataSetExtraProps* extras = nullptr;
      if (sets) {
        const models::MetadataSetDraft& set = (*sets)[i];
        set_common = *common;
        models::apply_metadata_set_values(set, set_metadata, set_common);
        metadata = &set_metadata;
        common = &set_common;
        extras = &set.extra;
      }
      for (std::size_t col = 0; col < cells.size(); ++col)
        QTRY(write_field(
            cell_text(cells[col], asset, *metadata, *common, extras, profile, profile.columns[col], scratch)));
      if (Status st = writer.end_record(); !st) return fail_coded(err::csvWrite, st.error());
      ++written;
      if (hooks.after_row)
        if (Status st = hooks.after_row(written); !st) return fail_coded(err::csvWrite, st.error());
    }
  }
  if (Status st = writer.flush(); !st) return fail_coded(err::csvWrite, st.error());
  if (const int error = io.flush_open_file(fd, temp, Durability::replace, false); error != 0)
    return fail_coded(err::csvWrite, io_error_to_string(error));
  closer.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail_coded(err::csvWrite, io_error_to_string(errno));
  return written;
}

// Writes the file into a fresh temporary sibling of `name_hint` and hands it to
// `place`, which moves it to its final name; the temporary file never outlives a
// failure.
template <class Place>
Result<std::size_t> write_then_place(FileIo& io, const CsvRowPieces& pieces, const std::filesystem::path& name_hint,
                                     const CsvExportProfile& profile, const CsvExportHooks& hooks, Place place) {
  const std::filesystem::path temp = next_atomic_write_temp_path(name_hint);
  Result<std::size_t> written = write_csv_file(io, pieces, temp, profile, hooks);
  if (written.ok()) {
    if (Status placed = place(temp); !placed) written = Error{placed.error()};
  }
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

}  // namespace

bool validate_csv_export_profile(const CsvExportProfile& profile) {
  if (profile.columns.empty() || profile.columns.size() > kMaxCsvColumns) return false;
  return std::all_of(profile.columns.begin(), profile.columns.end(),
                     [](const CsvExportColumn& c) { return settings::is_known_csv_column_field(c.field); });
}

namespace {

// Whether `name` is one that unique_export_path gives for `stem`, of any batch's
// stamp.
bool is_batch_file_name(std::string_view name, std::string_view stem) {
  constexpr std::string_view kStampShape = "00-00-00-00-00-00";
  if (name.size() < kStampShape.size() + 1) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kStampShape[i] == '-' ? name[i] != '-' : !digit) return false;
  }
  std::string_view rest = name.substr(kStampShape.size());
  if (!rest.starts_with('-') || !rest.ends_with(".csv")) return false;
  rest = rest.substr(1, rest.size() - 5);
  if (!rest.starts_with(stem)) return false;
  rest.remove_prefix(stem.size());
  if (rest.empty()) return true;
  return rest.size() > 1 && rest[0] == '-' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rows of `asset_ids` (see load_csv_export_rows). With `emitted`, a record
// whose id is in it already is left out, and the ids of those taken are added.
Result<CsvExportRows> load_rows(db::Catalog catalog, const std::vector<std::string>& asset_ids,
                                std::unordered_set<std::string>* emitted) {
  CsvExportRows rows;
  rows.assets = QTRY(db::load_asset_files_with_members(catalog, asset_ids));
  if (emitted)
    std::erase_if(rows.assets, [&](const models::Asset& a) { return !emitted->insert(a.id).second; });
  // The records carry their group's primary id, which need not be the id asked for.
  std::vector<std::string> ids;
  ids.reserve(rows.assets.size());
  for (const models::Asset& a : rows.assets) ids.push_back(a.id);
  rows.values = QTRY(db::load_effective_metadata_rows(catalog, ids));
  return rows;
}

// The set a profile's `metadataSet` text names, with what its records are read
// against, found once for a file.
struct NamedSet {
  // The set of that name, or the current subject of the stock definition named so
  // exactly.
  std::string name;
  models::StockAliasMap stock_aliases;
};

Result<NamedSet> named_set(db::Catalog catalog, const std::string& set_text) {
  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(catalog));
  NamedSet set{set_text, models::build_stock_alias_map(stocks)};
  for (const models::StockDefinition& stock : stocks) {
    if (stock.name == set_text) {
      if (!stock.current_subject.empty()) set.name = stock.current_subject;
      break;
    }
  }
  return set;
}

Result<MetadataSetRows> load_set_rows(db::Catalog catalog, const CsvExportRows& rows, const NamedSet& set) {
  std::vector<std::string> asset_ids;
  std::vector<models::AssetType> types;
  asset_ids.reserve(rows.assets.size());
  types.reserve(rows.assets.size());
  for (const models::Asset& a : rows.assets) {
    asset_ids.push_back(a.id);
    types.push_back(a.asset_type);
  }
  return db::load_effective_metadata_sets_over(catalog, asset_ids, set.name, rows.values, types, set.stock_aliases);
}

}  // namespace

Result<CsvExportRows> load_csv_export_rows(db::Catalog catalog, const std::vector<std::string>& asset_ids) {
  return load_rows(catalog, asset_ids, nullptr);
}

Result<MetadataSetRows> load_metadata_set_for_stock(db::Catalog catalog, const CsvExportRows& rows,
                                                    const std::string& set_text) {
  return load_set_rows(catalog, rows, QTRY(named_set(catalog, set_text)));
}

std::string csv_flag_text(const CsvExportColumn& column, std::optional<bool> flag) {
  return std::string(flag_text(column, flag));
}

std::string map_country_value(const CsvExportColumn& column, const std::string& country) {
  return mapped_value(column, country);
}

std::optional<std::string> adobe_category_number(const std::vector<std::string>& categories) {
  struct Entry {
    std::string_view code;
    std::string_view number;
  };
  static constexpr Entry kWhole[] = {
      {"BU_FI", "3"}, {"BU_PE", "3"}, {"BU_OB", "3"}, {"FO_DR", "4"}, {"OB_SP", "18"}};
  static constexpr Entry kPrefix[] = {
      {"AN", "1"},  {"BI", "2"},  {"BU", "2"},  {"BS", "3"},  {"INT", "5"}, {"IT", "5"},  {"NA", "5"},
      {"FO", "7"},  {"AB", "8"},  {"BA", "8"},  {"MI", "8"},  {"OB", "8"},  {"SI", "8"},  {"HO", "9"},
      {"PA", "9"},  {"ID", "10"}, {"IN", "10"}, {"BE", "12"}, {"CE", "13"}, {"PE", "13"}, {"RE", "15"},
      {"TH", "15"}, {"AR", "15"}, {"VI", "15"}, {"ED", "16"}, {"HE", "16"}, {"SC", "16"}, {"SP", "18"},
      {"TE", "19"}, {"TR", "20"}};
  for (const std::string& category : categories) {
    const std::string code = ascii_upper(category);
    for (const Entry& e : kWhole)
      if (code == e.code) return std::string(e.number);
    const std::string_view prefix = std::string_view(code).substr(0, code.find('_'));
    for (const Entry& e : kPrefix)
      if (prefix == e.code) return std::string(e.number);
  }
  return std::nullopt;
}

std::vector<std::string> dreamstime_category_numbers(models::AssetType asset_type,
                                                     const models::CommonMetadata& common,
                                                     const CsvExportColumn& column) {
  std::vector<std::string> collected;
  if (column.mapping_values && !column.mapping_values->empty()) {
    for (const std::string& category : common.categories) {
      auto it = column.mapping_values->find(category);
      if (it == column.mapping_values->end()) continue;
      std::string number = trim_unicode_whitespace(it->second);
      if (number.empty() || number == "0") continue;
      if (std::find(collected.begin(), collected.end(), number) != collected.end()) continue;
      collected.push_back(std::move(number));
      if (collected.size() == 3) break;
    }
  }
  std::vector<std::string> list;
  list.push_back(collected.empty() ? std::string() : collected[0]);
  std::optional<std::string> special;
  if (common.ai_generated.value_or(false))
    special = "212";
  else if (asset_type == models::AssetType::Vector)
    special = "186";
  else if (common.as_illustration.value_or(false))
    special = "163";
  if (special && *special != list[0]) list.push_back(*special);
  for (std::size_t i = 1; i < collected.size() && list.size() < 3; ++i)
    if (std::find(list.begin(), list.end(), collected[i]) == list.end()) list.push_back(collected[i]);
  return list;
}

std::optional<std::string> release_display_name(const CsvExportColumn& column, const json::Value& release) {
  std::string name;
  if (const std::string* text = release.if_string()) {
    name = *text;
  } else if (release.is_object()) {
    const json::Value* member = release.find("title");
    if (!member) member = release.find("name");
    if (!member || !member->is_string()) return std::nullopt;
    name = member->as_string();
  } else {
    return std::nullopt;
  }
  const bool keep_extension = column.release_mode ? *column.release_mode != "withoutExt" : column.include_extension;
  if (!keep_extension) name = without_extension(name);
  if (column.space_to_hyphen) std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string format_date_taken(const std::string& stored, const std::optional<std::string>& format) {
  std::optional<models::Rfc3339Fields> t = models::parse_rfc3339_fields(stored);
  if (!t) return stored;
  char buf[64];
  if (format && *format == "YYYY-MM-DD") {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t->year, t->month, t->day);
    return buf;
  }
  if (format && (*format == "YYYY-MM-DD HH:mm" || *format == "YYYY-MM-DD HH:MM")) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t->year, t->month, t->day, t->hour, t->minute);
    return buf;
  }
  std::string out;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  out = buf;
  if (t->nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t->nanos));
    std::string fraction = buf;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  const int offset = t->offset_seconds < 0 ? -t->offset_seconds : t->offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t->offset_seconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
  out += buf;
  return out;
}

std::string map_export_fields(const models::Asset& asset, const models::AssetMetadata& metadata,
                              const models::CommonMetadata& common, const models::MetadataSetExtraProps* set_extras,
                              const CsvExportProfile& profile, const CsvExportColumn& column) {
  std::string scratch;
  return std::string(cell_text(column_cell(column), asset, metadata, common, set_extras, profile, column, scratch));
}

std::string slugify_file_stem(std::string_view text) {
  std::string out;
  bool pending_separator = false;
  for (char ch : text) {
    if (is_ascii_alnum(ch)) {
      if (pending_separator && !out.empty()) out += '-';
      pending_separator = false;
      out += ascii_lower(ch);
    } else {
      pending_separator = true;
    }
  }
  return out;
}

std::string csv_export_file_stem(const CsvExportProfile& profile) {
  std::string stem = slugify_file_stem(profile.name).substr(0, 80);
  if (!stem.empty()) return stem;
  std::string_view id = profile.id;
  constexpr std::string_view kBuiltin = "builtin-";
  while (id.starts_with(kBuiltin)) id.remove_prefix(kBuiltin.size());
  stem = slugify_file_stem(id).substr(0, 80);
  return stem.empty() ? std::string("csv") : stem;
}

std::string csv_batch_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%y-%m-%d-%H-%M-%S", &local);
  return std::string(buf, n);
}

std::filesystem::path unique_export_path(const std::filesystem::path& directory, std::string_view stamp,
                                         std::string_view stem, std::size_t candidate) {
  std::string name;
  name.append(stamp).append("-").append(stem);
  if (candidate > 1) name.append("-").append(std::to_string(candidate));
  name += ".csv";
  return directory / name;
}

Result<std::size_t> write_metadata_csv(FileIo& io, const CsvExportRows& rows, const MetadataSetRows* sets,
                                       const std::filesystem::path& path, const CsvExportProfile& profile,
                                       const CsvExportHooks& hooks) {
  StaleTempSweep().clear(io, path);
  return write_then_place(io, one_piece(rows, sets), path, profile, hooks, rename_into(io, path));
}

Result<std::uint64_t> export_metadata_csv(FileIo& io, db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                          const std::filesystem::path& path,
                                          const std::optional<CsvExportProfile>& given,
                                          const CsvExportHooks& hooks) {
  const CsvExportProfile profile = given ? *given : default_csv_profile();
  if (!validate_csv_export_profile(profile)) return fail_code_only(err::definitionsInvalid);
  // One read transaction for the whole file, so every piece sees the same catalog;
  // it only reads, and the guard ends it.
  db::ConnectionLease conn = QTRY(db::Catalog(pool).connect());
  db::Transaction read = QTRY(db::Transaction::begin(*conn));
  std::optional<NamedSet> set;
  if (!blank(profile.metadata_set)) set = QTRY(named_set(*conn, *profile.metadata_set));

  // The records are read and written a piece of the selection at a time, so that
  // what one piece holds is reused by the next instead of holding every record,
  // its values and its set at once. A group named again in a later piece keeps
  // its first place.
  StaleTempSweep().clear(io, path);
  std::unordered_set<std::string> emitted;
  emitted.reserve(asset_ids.size());
  std::size_t next = 0;
  CsvExportRows rows;
  std::optional<MetadataSetRows> sets;
  CsvRowPieces pieces = [&](const CsvExportRows*& out_rows, const MetadataSetRows*& out_sets) -> Result<bool> {
    while (next < asset_ids.size()) {
      const std::size_t end = std::min(asset_ids.size(), next + kIdsPerPiece);
      const std::vector<std::string> chunk(asset_ids.begin() + static_cast<std::ptrdiff_t>(next),
                                           asset_ids.begin() + static_cast<std::ptrdiff_t>(end));
      next = end;
      rows = QTRY(load_rows(*conn, chunk, &emitted));
      if (rows.assets.empty()) continue;
      if (set) sets = QTRY(load_set_rows(*conn, rows, *set));
      out_rows = &rows;
      out_sets = sets ? &*sets : nullptr;
      return true;
    }
    return false;
  };
  const std::size_t written = QTRY(write_then_place(io, pieces, path, profile, hooks, rename_into(io, path)));
  return static_cast<std::uint64_t>(written);
}

Result<CsvBatchExportResult> export_metadata_csv_batch(FileIo& io, db::CatalogPool& pool,
                                                       const std::vector<std::string>& asset_ids,
                                                       const std::string& directory,
                                                       const std::vector<CsvExportProfile>& profiles,
                                                       std::chrono::system_clock::time_point now,
                                                       const CsvExportHooks& hooks) {
  if (profiles.empty() || profiles.size() > kMaxBatchCsvProfiles)
    return fail_code_only(err::definitionsInvalid);
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec))
    return fail_coded(err::csvWrite, directory + " is not a directory");
  const std::string stamp = csv_batch_stamp(now);
  for (const CsvExportProfile& profile : profiles)
    if (!validate_csv_export_profile(profile)) return fail_code_only(err::definitionsInvalid);

  CsvExportRows rows = QTRY(load_csv_export_rows(pool, asset_ids));
  CsvBatchExportResult result;
  result.asset_count = rows.assets.size();
  std::unordered_map<std::string, MetadataSetRows> sets_by_name;
  // A killed batch left its files' temporaries under names of its own second,
  // which no later batch writes again: each profile clears those of its files of
  // any batch.
  StaleTempSweep stale_temps;
  for (const CsvExportProfile& profile : profiles) {
    const MetadataSetRows* sets = nullptr;
    if (!blank(profile.metadata_set)) {
      auto it = sets_by_name.find(*profile.metadata_set);
      if (it == sets_by_name.end()) {
        MetadataSetRows loaded = QTRY(load_metadata_set_for_stock(pool, rows, *profile.metadata_set));
        it = sets_by_name.emplace(*profile.metadata_set, std::move(loaded)).first;
      }
      sets = &it->second;
    }
    const std::string stem = csv_export_file_stem(profile);
    stale_temps.clear_matching(io, directory, [&stem](std::string_view name) { return is_batch_file_name(name, stem); });
    std::filesystem::path chosen;
    // The name is taken at the moment the finished file moves in, never before:
    // an existing file (another batch of the same second included) is never
    // replaced, the next suffix is tried instead.
    auto place = [&](const std::filesystem::path& temp) -> Status {
      for (std::size_t candidate = 1;; ++candidate) {
        const std::filesystem::path path = unique_export_path(directory, stamp, stem, candidate);
        int os_error = 0;
        Status moved = platform::rename_noreplace(io, temp, path, err::csvWrite, &os_error);
        if (moved.ok()) {
          chosen = path;
          return ok_status();
        }
        if (os_error != EEXIST) return moved;
      }
    };
    QTRY(write_then_place(io, one_piece(rows, sets), unique_export_path(directory, stamp, stem, 1), profile, hooks,
                          place));
    result.files.push_back(path_to_text(chosen));
  }
  return result;
}

}  // namespace quillet::exchange::csv_exchange
