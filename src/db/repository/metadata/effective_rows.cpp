/*
 * Reads the text and common metadata of many assets with one SELECT and settles, row by row, which
 * source wins. Each id brings its position along, so a result row lands in the output slot of the
 * same index. Text starts as the empty record, is filled from the committed row or, without one,
 * from the primary set, and a draft then overwrites title, description and keywords together.
 * Common fields take the committed row first and have the draft laid over it. The column enum, the
 * SELECT list and the computed offset of the common draft have to agree.
 */
#include "db/repository/metadata/effective_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/row_reader.h"
#include "lib/json/codec.h"

namespace quillet::db {

namespace {

// Where the select lists its columns; the committed common columns run from
// kCommon, the draft's from kCommonDraft.
namespace effective_col {
enum : int {
  kIndex = 0,
  kAssetId,
  kHasText,
  kTitle,
  kDescription,
  kKeywordsJson,
  kHasPrimarySet,
  kPrimarySetJson,
  kHasDraft,
  kDraftTitle,
  kDraftDescription,
  kDraftKeywordsJson,
  kHasCommon,
  kCommon,
};
}  // namespace effective_col

}  // namespace

Result<std::vector<EffectiveMetadataRow>> load_effective_metadata_rows(Catalog catalog,
                                                                       const std::vector<std::string>& asset_ids) {
  // One slot per given id, repeated ids included: json_each yields a row for each array element,
  // with its index as the key.
  std::vector<EffectiveMetadataRow> out(asset_ids.size());
  if (asset_ids.empty()) return out;
  ConnectionLease conn = QTRY(catalog.connect());
  // The ids go in as one JSON array rather than in chunks of IN lists: one
  // statement, one lookup per table and id. The primary set is looked at only
  // where there is no committed text, as the single reads do.
  const std::string committed_common = committed_common_metadata_columns("c");
  // Counts columns by their commas, so no column expression in that list may contain one. With
  // three columns there are two commas, the count is 3, the draft's flag sits at 13 + 3 = 16 and
  // its first column at 17.
  const int common_columns = static_cast<int>(std::count(committed_common.begin(), committed_common.end(), ',')) + 1;
  const int has_common_draft = effective_col::kCommon + common_columns;
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT j.key, j.value,\n"
      " m.asset_id IS NOT NULL, m.title, m.description, COALESCE(k.keywords_json, '[]'),\n"
      " ps.asset_id IS NOT NULL, ps.json_blob,\n"
      " d.asset_id IS NOT NULL, d.title, d.description, d.keywords_json,\n"
      " c.asset_id IS NOT NULL, {},\n"
      " cd.asset_id IS NOT NULL, {}\n"
      "FROM json_each(?1) j\n"
      "LEFT JOIN asset_metadata m ON m.asset_id = j.value\n"
      "LEFT JOIN asset_keyword_lists k ON k.asset_id = m.asset_id\n"
      "LEFT JOIN asset_metadata_sets ps ON m.asset_id IS NULL AND ps.asset_id = j.value AND ps.metadata_set = ''\n"
      "LEFT JOIN metadata_drafts d ON d.asset_id = j.value\n"
      "LEFT JOIN asset_common_metadata c ON c.asset_id = j.value\n"
      "LEFT JOIN common_metadata_drafts cd ON cd.asset_id = j.value",
      committed_common, common_metadata_draft_columns("cd"))));
  QTRY(st.bind(1, json::to_json(asset_ids)));
  while (QTRY(st.step())) {
    using namespace effective_col;
    const std::int64_t index = QTRY(rows::int64(st, kIndex));
    if (index < 0 || static_cast<std::size_t>(index) >= out.size()) return fail("Unexpected row in metadata read");
    EffectiveMetadataRow& row = out[static_cast<std::size_t>(index)];
    const std::string id = QTRY(rows::text(st, kAssetId));

    models::AssetMetadata& m = row.metadata;
    m = empty_asset_metadata(id);
    if (QTRY(rows::flag(st, kHasText))) {
      m.title = QTRY(rows::text(st, kTitle));
      m.description = QTRY(rows::text(st, kDescription));
      // A text row without a keyword row arrives here as '[]' and reads as no keywords, while a
      // list that does not parse fails the whole call.
      m.keywords = QTRY(parse_keyword_list(QTRY(rows::text_view(st, kKeywordsJson))));
    } else if (QTRY(rows::flag(st, kHasPrimarySet))) {
      if (auto primary = metadata_from_primary_set(id, QTRY(rows::text_view(st, kPrimarySetJson)))) m = std::move(*primary);
    }
    if (QTRY(rows::flag(st, kHasDraft))) {
      m.title = QTRY(rows::text(st, kDraftTitle));
      m.description = QTRY(rows::text(st, kDraftDescription));
      m.keywords = draft_keywords(QTRY(rows::text_view(st, kDraftKeywordsJson)));
    }

    if (QTRY(rows::flag(st, kHasCommon))) row.common = QTRY(map_committed_common_metadata(st, kCommon));
    // The draft is laid over what row.common holds by now, so this has to come after the committed
    // read; without a committed row it is laid over the default record.
    if (QTRY(rows::flag(st, has_common_draft)))
      row.common = overlay_common_metadata_draft(std::move(row.common),
                                                 QTRY(map_common_metadata_draft_columns(st, has_common_draft + 1)));
  }
  return out;
}

}  // namespace quillet::db
