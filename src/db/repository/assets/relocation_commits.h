#pragma once
// The catalog half of moving or renaming assets on disk: the rows of every moved
// logical asset are rewritten together with the relocation's commit marker in one
// transaction, so at start-up a marker means the catalog already describes the
// destinations (roll the files forward) and no marker that it still describes the
// sources (roll them back).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::db {

struct CatalogRelocationMember {
  std::string asset_id;
  std::string new_file_name;
  std::string new_full_path;
  std::optional<std::string> new_ims_props_path;  // absent clears the column
  std::optional<std::string> new_ims_xmp_path;
};

// One logical asset being moved.
struct CatalogRelocationGroup {
  std::string old_root_folder;
  std::string new_root_folder;
  std::string old_basename_key;
  std::string new_basename_key;
  std::string logical_asset_id;  // owns the group after the move
  std::vector<CatalogRelocationMember> members;
};

// Errors, before any change: "quillet:relocationBatchEmpty",
// "quillet:relocationGroupEmpty", "quillet:relocationDuplicateDestination" (two
// groups with one new root and key); inside the transaction, rolled back whole:
// "quillet:relocationDestinationTaken" (a row outside the group holds the new root
// and key), "quillet:relocationSourceChanged|<asset id>" (a member no longer holds
// the old root and key, or is gone).
Status commit_relocation_batch(Catalog catalog, std::string_view transaction_id,
                               const std::vector<CatalogRelocationGroup>& groups);
Status commit_single_relocation(Catalog catalog, std::string_view old_root_folder, std::string_view new_root_folder,
                                std::string_view old_basename_key, std::string_view new_basename_key,
                                std::string_view logical_asset_id, std::string_view transaction_id,
                                const std::vector<CatalogRelocationMember>& members);

Result<bool> has_relocation_commit(Catalog catalog, std::string_view transaction_id);
// Whether any marker is there: a read, which a full disk does not refuse.
Result<bool> has_any_relocation_commit(Catalog catalog);
// A missing marker is no error.
Status delete_relocation_commit(Catalog catalog, std::string_view transaction_id);
// The number of markers removed.
Result<std::uint64_t> clear_relocation_commits(Catalog catalog);

}  // namespace quillet::db
