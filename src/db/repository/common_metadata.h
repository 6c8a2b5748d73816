#pragma once
// Common metadata: the values all metadata sets of an asset share (country, eight
// three-valued content flags, categories, date taken; on the committed side also
// releases, release details and the raw text). Committed rows live in
// `asset_common_metadata`, the user's pending edits in `common_metadata_drafts`.
// A draft row exists only while it differs from the committed values; the
// comparison runs inside the immediate transaction that writes or removes it.
//
// The effective values are the draft laid over the committed ones as a whole
// (country, date, categories and the flags from the draft; releases, release
// details and raw text from the committed row).
//
// Failures are the pool's error text or the database's message text, never coded.
// Stored JSON that does not decode reads as the empty value, never as an error.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db {

using CommonMetadataMap = std::unordered_map<std::string, models::CommonMetadata>;

// ---- committed ------------------------------------------------------------------

// The `release_json` column: details when the text reads as them, else none.
std::optional<models::ReleaseDetails> parse_release_json(const std::optional<std::string>& text);

// For a caller's join: the committed columns qualified by the table alias `table`
// ("c.country, c.mature, ..., c.raw_json"), and the record they give read from
// `first_col` on.
std::string committed_common_metadata_columns(std::string_view table);
Result<models::CommonMetadata> map_committed_common_metadata(const Statement& row, int first_col);

Result<std::optional<models::CommonMetadata>> load_common_metadata(Catalog catalog, std::string_view asset_id);
// Only assets that have a committed row.
Result<CommonMetadataMap> load_common_metadata_many(Catalog catalog, const std::vector<std::string>& asset_ids);
// The asset's one committed row, for a caller's transaction.
Status upsert_common_metadata_row(Catalog catalog, std::string_view asset_id, const models::CommonMetadata& common);

// ---- drafts ---------------------------------------------------------------------

// Columns: asset_id, country, the eight flags, categories_json, date_taken.
Result<models::CommonMetadataDraft> map_common_metadata_draft_row(const Statement& row);
// For a caller's join: the draft's value columns (country, the eight flags,
// categories_json, date_taken) qualified by `table`, and the draft they give read
// from `first_col` on, its asset id left empty.
std::string common_metadata_draft_columns(std::string_view table);
Result<models::CommonMetadataDraft> map_common_metadata_draft_columns(const Statement& row, int first_col);
Result<std::vector<models::CommonMetadataDraft>> load_common_metadata_drafts_many(
    Catalog catalog, const std::vector<std::string>& asset_ids);
// Writes the draft row (and renews its time), for a caller's transaction.
Status upsert_common_metadata_draft_row(Catalog catalog, const models::CommonMetadataDraft& draft);

// Country, the eight flags, categories (in order) and date taken, byte for byte.
bool common_metadata_values_equal(const models::CommonMetadataDraft& draft, const models::CommonMetadata& committed);

// True when the draft row was written, false when the draft equals the committed
// values (an asset without a row counts as the empty record) and no row is left.
Result<bool> store_common_metadata_draft(Catalog catalog, const models::CommonMetadataDraft& draft);
// All or nothing; of several drafts of one asset the last decides.
Status store_common_metadata_drafts(Catalog catalog, const std::vector<models::CommonMetadataDraft>& drafts);
Status delete_common_metadata_drafts(Catalog catalog, const std::vector<std::string>& asset_ids);

// A draft as a commit took it, with the time of its last store. Draft saves take
// no lock, so by the time the commit writes, the user may have stored a newer one.
struct StampedCommonMetadataDraft {
  models::CommonMetadataDraft draft;
  std::string updated_at_utc;
};
Result<std::vector<StampedCommonMetadataDraft>> load_stamped_common_metadata_drafts_many(
    Catalog catalog, const std::vector<std::string>& asset_ids);
// Removes the asset's draft row only while it is still the one taken (same time of
// store and same values), for a caller's transaction; a newer draft stays.
Status delete_common_metadata_draft_if_unchanged(Catalog catalog, const StampedCommonMetadataDraft& taken);

// ---- effective ------------------------------------------------------------------

// The draft over the committed values; a draft's unknown flag or absent country
// replaces a committed one.
models::CommonMetadata overlay_common_metadata_draft(models::CommonMetadata committed,
                                                     const models::CommonMetadataDraft& draft);
// Always a record: the empty one when the asset has neither row.
Result<models::CommonMetadata> load_common_metadata_with_draft(Catalog catalog, std::string_view asset_id);
// Listed assets that have a committed or a draft row.
Result<CommonMetadataMap> load_effective_common_metadata_many(Catalog catalog,
                                                              const std::vector<std::string>& asset_ids);
// Every asset with either row, with only editorial, aiGenerated,
// aiGeneratedPeople and asIllustration filled; a draft row decides all four.
Result<CommonMetadataMap> list_common_flags(Catalog catalog);

}  // namespace quillet::db
