/*
 * Matches the records of a CSV file to catalog assets and works out what importing them would
 * change, returning the result as a preview. Format detection sniffs the separator, reads a few
 * records, guesses which positions hold file names and keywords, and scores the given profiles
 * against that. The preview then takes one profile, resolves each record to an asset by id or file
 * name, merges its cells with the metadata in force and compares the two. Cells are found by the
 * position of the profile's columns, not by header text. Nothing is kept between calls, so the
 * caller passes the profile on.
 */
#include "exchange/csv_exchange/csv_import.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "catalog/catalog_browse/imported_text.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/csv/csv_reader.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::exchange::csv_exchange {

// The quoted names are the JSON keys, independent of the C++ member names; changing one changes
// what the other side has to send.
QUILLET_JSON_RECORD_DEFINE(CsvImportOptions,
    field<&Self::merge_mode>("mergeMode").defaulted(),
    field<&Self::ignore_extensions>("ignoreExtensions").defaulted());

QUILLET_JSON_RECORD_DEFINE(CsvFormatDetection,
    field<&Self::profile_id>("profileId"),
    field<&Self::score>("score"),
    field<&Self::no_header>("noHeader"));

// A row from the preview carries either merged metadata or an error code: a record that resolves
// to no single asset gets the error and no metadata.
QUILLET_JSON_RECORD_DEFINE(CsvImportPreviewRow,
    field<&Self::line>("line"),
    field<&Self::file_name>("fileName"),
    field<&Self::metadata>("metadata"),
    field<&Self::changed>("changed"),
    field<&Self::error>("error"));

// The errors list holds the records that could not be read at all; a readable record without a
// matching asset is reported in its own row instead.
QUILLET_JSON_RECORD_DEFINE(CsvImportPreview,
    field<&Self::rows>("rows"),
    field<&Self::changed_count>("changedCount"),
    field<&Self::errors>("errors"));

namespace {

// Header cells and file names are compared trimmed and fully lower-cased.
std::string normalised(std::string_view text) { return unicode_lower(trim_unicode_whitespace(text)); }

// The stem of a name as a path's last component has it: without the part from its
// last "." on, unless that "." is the first character.
std::string file_stem(std::string_view name) { return std::filesystem::path(name).stem().string(); }

// A cell may carry a relative path written on either kind of system.
std::string_view last_path_component(std::string_view path) {
  // Both separators are searched by hand because std::filesystem::path does not split on a
  // backslash on POSIX systems. "day1\IMG_1.jpg" gives "IMG_1.jpg", and a text without separators
  // comes back whole.
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Puts the reader's text under the code for a file that cannot be read; the preview reports a
// single bad record under csvRow instead.
std::string csv_read_error(std::string_view reader_text) { return coded_error(err::csvRead, reader_text); }

}  // namespace

// Only the exact one-character texts select semicolon or tab; everything else, an empty delimiter
// included, means comma.
char csv_profile_separator(std::string_view delimiter) {
  if (delimiter == ";") return ';';
  if (delimiter == "\t") return '\t';
  return ',';
}

// Full names of the assets and their member files, lower-cased, without stems. Lookups must
// lower-case their side as well, or they miss.
AssetNameSet asset_file_name_set(const std::vector<models::Asset>& assets) {
  AssetNameSet names;
  for (const models::Asset& a : assets) {
    names.insert(unicode_lower(a.file_name));
    for (const models::AssetFile& f : a.files) names.insert(unicode_lower(f.file_name));
  }
  return names;
}

// Parses the first record once per candidate and keeps the separator that yields the most fields:
// "a;b;c" gives 1 field for comma, 3 for semicolon and 1 for tab, so semicolon wins. The
// comparison is strict, so a tie stays with the earlier candidate, and an empty file ends up with
// comma.
Result<char> sniff_csv_delimiter(const std::filesystem::path& path) {
  char chosen = ',';
  std::size_t best = 0;
  std::vector<std::string> fields;
  for (char candidate : {',', ';', '\t'}) {
    auto reader = CsvReader::open(path, candidate, false);
    if (!reader) return fail(csv_read_error(reader.error()));
    auto got = reader->next(fields);
    // A first record that cannot be parsed with this candidate just rules the candidate out; a
    // file that cannot be opened ends the search with an error.
    if (!got.ok() || !*got) continue;
    if (fields.size() > best) {
      best = fields.size();
      chosen = candidate;
    }
  }
  return chosen;
}

// Tallies two counts per position over the sample: cells that equal a known file name, and commas
// or semicolons inside cells, which hint at a keyword list. Either guess stays empty when its
// counts are all zero, as the file name guess does when no names are given.
CsvColumnGuess guess_csv_column_roles(const std::vector<std::vector<std::string>>& records,
                                      const AssetNameSet& names) {
  std::vector<std::size_t> name_hits;
  std::vector<std::size_t> separators;
  for (const auto& record : records) {
    // Records may differ in length, so both tallies grow together to the longest one seen; new
    // positions start at zero.
    if (name_hits.size() < record.size()) {
      name_hits.resize(record.size());
      separators.resize(record.size());
    }
    for (std::size_t p = 0; p < record.size(); ++p) {
      const std::string cell = trim_unicode_whitespace(record[p]);
      if (!names.empty() && names.contains(unicode_lower(cell))) ++name_hits[p];
      separators[p] += static_cast<std::size_t>(std::count_if(
          cell.begin(), cell.end(), [](char c) { return c == ',' || c == ';'; }));
    }
  }
  // The highest non-zero count; the rightmost position on a tie.
  auto pick = [](const std::vector<std::size_t>& counts) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t p = 0; p < counts.size(); ++p)
      if (counts[p] > 0 && (!best || counts[p] >= counts[*best])) best = p;
    return best;
  };
  return {pick(name_hits), pick(separators)};
}

std::optional<std::size_t> find_file_name_column(const std::vector<CsvExportColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].field == "fileName") return i;
  return std::nullopt;
}

namespace {

// The first column wins when a field occurs twice. The index doubles as the position of the cell
// in a record.
std::optional<std::size_t> find_column(const std::vector<CsvExportColumn>& columns, std::string_view field) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].field == field) return i;
  return std::nullopt;
}

}  // namespace

// Compares position by position over the shorter of the two lengths, so a header in another place
// does not count: File, Title, Keywords against "file", "keywords", "title" gives 1.
std::size_t count_header_matches(const std::vector<CsvExportColumn>& columns,
                                 const std::vector<std::string>& first_record) {
  std::size_t matches = 0;
  const std::size_t n = std::min(columns.size(), first_record.size());
  for (std::size_t i = 0; i < n; ++i)
    if (normalised(columns[i].header) == normalised(first_record[i])) ++matches;
  return matches;
}

// Equal width is worth 15 points, or 25 when the headers all match too; the file name and keyword
// positions add 3 each and the separator 1, so 32 at most. A headerless file of the right width
// with the file name in place and the right separator gets 15 + 3 + 1 = 19. A position scores only
// when both the guess and the column exist.
int csv_profile_match_score(const CsvExportProfile& profile, const std::vector<std::string>& first_record,
                            const CsvColumnGuess& guess, char separator) {
  int score = 0;
  if (profile.columns.size() == first_record.size())
    score += count_header_matches(profile.columns, first_record) == first_record.size() ? 25 : 15;
  const auto file_name = find_column(profile.columns, "fileName");
  if (file_name && guess.file_name && *guess.file_name == *file_name) score += 3;
  const auto keywords = find_column(profile.columns, "keywords");
  if (keywords && guess.keywords && *guess.keywords == *keywords) score += 3;
  if (csv_profile_separator(profile.delimiter) == separator) score += 1;
  return score;
}

// Empty only when there are no profiles. The match points into `profiles`, so that vector must
// outlive it and stay unmodified.
std::optional<CsvProfileMatch> best_matching_csv_profile(const std::vector<CsvExportProfile>& profiles,
                                                         const std::vector<std::string>& first_record,
                                                         const CsvColumnGuess& guess, char separator) {
  std::optional<CsvProfileMatch> best;
  for (const CsvExportProfile& p : profiles) {
    const int score = csv_profile_match_score(p, first_record, guess, separator);
    // Higher points win; on equal points a built-in one beats the user's, and
    // otherwise the later one wins.
    if (!best || score > best->score || (score == best->score && (p.built_in || !best->profile->built_in)))
      best = CsvProfileMatch{&p, score};
  }
  return best;
}

// Picks the profile that fits the file best and tells whether the file seems to lack a header row.
// Without profiles, or with a file without records, the result is a default detection rather than
// an error. Unlike in the preview, one unreadable record in the sample fails the whole call.
Result<CsvFormatDetection> detect_csv_import_format(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                                    const std::filesystem::path& path,
                                                    const std::vector<CsvExportProfile>& profiles) {
  if (profiles.size() > kMaxDetectionProfiles) return fail_code_only(err::definitionsInvalid);
  if (profiles.empty()) return CsvFormatDetection{};
  const std::vector<models::Asset> assets = QTRY(db::load_assets_with_members(pool, asset_ids));
  const AssetNameSet names = asset_file_name_set(assets);
  const char separator = QTRY(sniff_csv_delimiter(path));

  auto reader = CsvReader::open(path, separator, false);
  if (!reader) return fail(csv_read_error(reader.error()));
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  while (records.size() < kDetectionRecords) {
    auto got = reader->next(fields);
    if (!got) return fail(csv_read_error(got.error()));
    if (!*got) break;
    records.push_back(std::move(fields));
    // A moved-from vector has an unspecified content, so the buffer is reset before the reader
    // fills it again.
    fields = {};
  }
  // Everything below relies on a first record being there.
  if (records.empty()) return CsvFormatDetection{};

  const std::vector<std::string>& first = records.front();
  const CsvColumnGuess guess = guess_csv_column_roles(records, names);
  // The optional holds a value here because an empty profile list has already returned.
  const CsvProfileMatch match = *best_matching_csv_profile(profiles, first, guess, separator);
  const CsvExportProfile& chosen = *match.profile;

  // A header row is assumed only when at least half of the columns find their
  // header in place; a profile without columns has none to find.
  bool no_header = chosen.columns.empty() || 2 * count_header_matches(chosen.columns, first) < chosen.columns.size();
  // With five columns and two headers in place, 4 < 5 means no header; with four columns and two
  // in place, 4 < 4 is false and a header is assumed. A known asset name in the file name column
  // overrides that, since such a record must be data. The size test covers a first record shorter
  // than the profile.
  if (const auto p = find_file_name_column(chosen.columns); p && *p < first.size())
    no_header = no_header || names.contains(normalised(first[*p]));

  // The cast keeps the division in floating point, so the score is reported as a fraction of the
  // maximum.
  return CsvFormatDetection{chosen.id, static_cast<double>(match.score) / kMaxMatchScore, no_header};
}

AssetNameIndex index_assets_by_file_name(const std::vector<models::Asset>& assets) {
  AssetNameIndex index;
  auto file = [&](const std::string& key, const std::string& id) {
    auto& ids = index[key];
    // An asset with IMG_1.CR2 and IMG_1.JPG reaches the key "img_1" twice; without this test it
    // would look ambiguous with itself.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  auto add = [&](const std::string& name, const std::string& id) {
    file(unicode_lower(name), id);
    const std::string stem = file_stem(name);
    if (stem.size() < name.size()) file(unicode_lower(stem), id);
  };
  for (const models::Asset& a : assets) {
    add(a.file_name, a.id);
    for (const models::AssetFile& f : a.files) add(f.file_name, a.id);
  }
  return index;
}

// An absent list means the record has no keyword cell and leaves the current keywords alone in
// every mode. An empty list is a real value: ReplaceAll then clears the keywords.
std::vector<std::string> merge_imported_keywords(CsvMergeMode mode, const std::vector<std::string>& current,
                                                 const std::optional<std::vector<std::string>>& imported) {
  if (!imported) return current;
  switch (mode) {
    case CsvMergeMode::ReplaceAll:
      return *imported;
    case CsvMergeMode::FillEmpty:
      return current.empty() ? *imported : current;
    case CsvMergeMode::AppendStart:
    case CsvMergeMode::AppendEnd: {
      // Duplicates are dropped without regard to case, also among the imported keywords, while the
      // current ones stay as they are. Current Sea, Sky with imported sky, Sun, sun adds just Sun:
      // AppendStart gives Sun, Sea, Sky and AppendEnd gives Sea, Sky, Sun.
      std::unordered_set<std::string> seen;
      for (const std::string& k : current) seen.insert(unicode_lower(k));
      std::vector<std::string> added;
      for (const std::string& k : *imported)
        if (seen.insert(unicode_lower(k)).second) added.push_back(k);
      std::vector<std::string> out;
      out.reserve(current.size() + added.size());
      const auto& first = mode == CsvMergeMode::AppendStart ? added : current;
      const auto& second = mode == CsvMergeMode::AppendStart ? current : added;
      out.insert(out.end(), first.begin(), first.end());
      out.insert(out.end(), second.begin(), second.end());
      return out;
    }
  }
  return current;
}

namespace {

// Splits at commas and semicolons alike, whatever separates the file's cells, and drops pieces
// that are blank after trimming: "a, ;b" gives a and b. An empty cell gives an empty list.
std::vector<std::string> split_imported_keywords(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = cell.find_first_of(",;", start);
    std::string piece = trim_unicode_whitespace(cell.substr(start, end == std::string_view::npos ? cell.npos : end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

struct ImportColumns {
  std::optional<std::size_t> asset_id, file_name, title, description, keywords;
};

// Null when the profile lacks the column or the record is too short, which is distinct from an
// empty cell. The pointer refers into the record and must not be used after the next read.
const std::string* cell_at(const std::vector<std::string>& record, const std::optional<std::size_t>& column) {
  if (!column || *column >= record.size()) return nullptr;
  return &record[*column];
}

// Loads the values the import is compared with, keyed by asset id: those of the named metadata
// set, or the main metadata when the name is absent or empty. From a set, only title, description
// and keywords are taken over.
Result<std::unordered_map<std::string, models::AssetMetadata>> load_current_metadata(
    db::CatalogPool& pool, const std::vector<std::string>& asset_ids, const std::optional<std::string>& metadata_set) {
  std::unordered_map<std::string, models::AssetMetadata> current;
  if (metadata_set && !metadata_set->empty()) {
    auto sets = QTRY(db::load_effective_metadata_sets(pool, asset_ids, *metadata_set, true));
    for (models::MetadataSetDraft& s : sets) {
      models::AssetMetadata m;
      m.asset_id = s.asset_id;
      m.title = std::move(s.title.value);
      m.description = std::move(s.description.value);
      m.keywords = std::move(s.keywords.value);
      current.insert_or_assign(m.asset_id, std::move(m));
    }
  } else {
    for (models::AssetMetadata& m : QTRY(db::load_effective_metadata_many(pool, asset_ids))) {
      std::string id = m.asset_id;
      current.insert_or_assign(std::move(id), std::move(m));
    }
  }
  return current;
}

}  // namespace

// A failed load, an unopenable file or a profile with neither an id nor a file name column fails
// the whole preview. Problems with single records are collected, and the remaining records are
// still processed.
Result<CsvImportPreview> preview_metadata_csv(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                              const std::filesystem::path& path, const CsvExportProfile& profile,
                                              const CsvImportOptions& options,
                                              const std::optional<std::string>& metadata_set) {
  const std::vector<models::Asset> assets = QTRY(db::load_assets_with_members(pool, asset_ids));
  const auto current_by_id = QTRY(load_current_metadata(pool, asset_ids, metadata_set));
  const AssetNameIndex index = index_assets_by_file_name(assets);
  const std::unordered_set<std::string> requested(asset_ids.begin(), asset_ids.end());

  auto reader = CsvReader::open(path, csv_profile_separator(profile.delimiter), profile.include_header);
  if (!reader) return fail(csv_read_error(reader.error()));

  const ImportColumns columns{find_column(profile.columns, "assetId"), find_column(profile.columns, "fileName"),
                              find_column(profile.columns, "title"), find_column(profile.columns, "description"),
                              find_column(profile.columns, "keywords")};
  if (!columns.asset_id && !columns.file_name) return fail_code_only(err::csvColumns);

  CsvImportPreview preview;
  std::vector<std::string> record;
  // Numbers count records from the top of the file, so the first data record is 2 after a header
  // and 1 without one.
  const std::uint64_t first_line = profile.include_header ? 2 : 1;
  for (std::uint64_t n = 0;; ++n) {
    const std::uint64_t line = first_line + n;
    auto got = reader->next(record);
    if (!got) {
      // The unreadable record uses up its number, so later rows keep theirs, and it adds no row.
      preview.errors.push_back(coded_error(err::csvRow, fmt::format("{}: {}", line, got.error())));
      continue;
    }
    if (!*got) break;

    const std::string* id_cell = cell_at(record, columns.asset_id);
    const std::string* name_cell = cell_at(record, columns.file_name);
    const std::string id_text = id_cell ? trim_unicode_whitespace(*id_cell) : std::string();
    CsvImportPreviewRow row;
    row.line = line;
    row.file_name = name_cell ? trim_unicode_whitespace(*name_cell) : std::string();

    std::optional<std::string> asset_id;
    // The id wins over the file name, but only when it is exactly one of the requested ids, case
    // included; an unknown or missing id falls back to the name.
    if (!requested.empty() && requested.contains(id_text)) {
      asset_id = id_text;
    } else {
      // When extensions are ignored, "day1/IMG_1.tif" becomes "img_1" and finds an asset stored as
      // IMG_1.jpg through its stem entry. Otherwise the trimmed cell is looked up as written,
      // which still finds a stem if the cell has no extension.
      const std::string key = unicode_lower(options.ignore_extensions ? file_stem(last_path_component(row.file_name))
                                                                      : row.file_name);
      const auto hit = index.find(key);
      if (hit == index.end() || hit->second.empty()) {
        row.error = coded_error_code_only(err::csvFileNotFound);
      } else if (hit->second.size() > 1) {
        row.error = coded_error_code_only(err::csvAmbiguousFile);
      } else {
        asset_id = hit->second.front();
      }
    }
    if (asset_id) {
      const auto found = current_by_id.find(*asset_id);
      models::AssetMetadata current;
      // An asset without loaded metadata is merged against empty values. The copy leaves the map
      // untouched, so two records for one asset are each compared with the stored state, not with
      // each other's result.
      if (found != current_by_id.end()) current = found->second;
      current.asset_id = *asset_id;

      std::optional<std::string> title, description;
      std::optional<std::vector<std::string>> keywords;
      // These stay unset when the cell does not exist, so that the merge can tell a missing column
      // from an empty cell.
      if (const std::string* c = cell_at(record, columns.title)) title = *c;
      if (const std::string* c = cell_at(record, columns.description)) description = *c;
      if (const std::string* c = cell_at(record, columns.keywords)) keywords = split_imported_keywords(*c);

      // Only the id and the three importable fields are filled; the other members keep their
      // defaults, so the row is not a full copy of the asset's metadata.
      models::AssetMetadata merged;
      merged.asset_id = *asset_id;
      merged.title = catalog::catalog_browse::merge_imported_text(options.merge_mode, current.title, title);
      merged.description = catalog::catalog_browse::merge_imported_text(options.merge_mode, current.description, description);
      merged.keywords = merge_imported_keywords(options.merge_mode, current.keywords, keywords);
      // Keywords compare by order and case: replacing a, b with "b, a" counts as a change. The
      // counter goes by rows, so two changing records for one asset count twice.
      row.changed = merged.title != current.title || merged.description != current.description ||
                    merged.keywords != current.keywords;
      if (row.changed) ++preview.changed_count;
      row.metadata = std::move(merged);
    }
    preview.rows.push_back(std::move(row));
  }
  return preview;
}

}  // namespace quillet::exchange::csv_exchange
