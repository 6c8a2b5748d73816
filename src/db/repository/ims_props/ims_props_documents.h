#pragma once
// Imported ImStocker `.ims-props` documents in the catalog: the raw document, its
// summary in the asset's ImStocker columns, and the metadata sets, common metadata
// and markers it carries, stored, cleared and read back per asset.

#include <optional>
#include <string>
#include <string_view>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/ims_props.h"

namespace quillet::db {

// In one transaction: the document row, the asset's summary columns, and in place
// of the asset's current ones (whatever their source) the document's metadata sets
// (source 'ims-props'), common metadata (none when the document has none) and
// markers (their file texts as row texts). A marker keeps the account label the
// catalog had on a marker of the same name and subject, which the file form does
// not carry. A set that is not JSON fails the store and changes nothing.
Status store_ims_props_document(Catalog catalog, std::string_view asset_id, const models::ImsPropsDocument& document);
// Drops the imported document, the imported sets (the program's own stay), all
// markers, the committed common metadata and the summary columns, in one
// transaction. An asset without ImStocker data is no error.
Status clear_ims_props_data(Catalog catalog, std::string_view asset_id);
// Absent when the asset has no document. Set names of every source, byte order.
// A stored document text that is not JSON fails with the reader's message.
Result<std::optional<models::ImsPropsInfo>> load_ims_props_info(Catalog catalog, std::string_view asset_id);
// "release" or NULL.
Status set_imstocker_switched_type(Catalog catalog, std::string_view asset_id, bool is_release);
Status set_ims_external_conflict(Catalog catalog, std::string_view asset_id, bool conflict,
                                 const std::optional<std::string>& changed_at);

}  // namespace quillet::db
