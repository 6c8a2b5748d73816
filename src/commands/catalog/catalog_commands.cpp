// Definition, collection and draft listing commands of the front end.

#include <set>
#include <string>
#include <vector>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/collections.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/lookups.h"
#include "media/inspector_preview/inspector_preview.h"
#include "models/catalog/asset.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;

QUILLET_COMMANDS(catalog_definitions) {
  list.add("get_stock_definitions", Mode::blocking, {},
           [](App& app) { return db::get_stock_definitions(app.services().catalog()); });
  list.add("get_metadata_set_definitions", Mode::blocking, {},
           [](App& app) { return db::get_metadata_set_definitions(app.services().catalog()); });
}

QUILLET_COMMANDS(catalog_collections) {
  list.add("list_collections", Mode::blocking, {},
           [](App& app) { return db::list_collections(app.services().catalog()); });
  list.add("create_collection", Mode::blocking, {"title"},
           [](App& app, std::string title) { return db::insert_collection(app.services().catalog(), title); });
  list.add("rename_collection", Mode::blocking, {"id", "title"}, [](App& app, std::string id, std::string title) {
    return db::update_collection_title(app.services().catalog(), id, title);
  });
  list.add("delete_collection", Mode::blocking, {"id"},
           [](App& app, std::string id) { return db::delete_collection_by_id(app.services().catalog(), id); });
  list.add("add_assets_to_collection", Mode::blocking, {"collectionId", "assetIds"},
           [](App& app, std::string collection_id, std::vector<std::string> asset_ids) -> Status {
             auto added = db::add_collection_members(app.services().catalog(), collection_id, asset_ids);
             if (!added) return added.take_error();
             return {};
           });
  list.add("remove_assets_from_collection", Mode::blocking, {"collectionId", "assetIds"},
           [](App& app, std::string collection_id, std::vector<std::string> asset_ids) -> Status {
             auto removed = db::remove_collection_members(app.services().catalog(), collection_id, asset_ids);
             if (!removed) return removed.take_error();
             return {};
           });
  list.add("get_collection_assets", Mode::blocking, {"collectionId"},
           [](App& app, std::string collection_id) -> Result<std::vector<quillet::models::Asset>> {
             auto& pool = app.services().catalog();
             const std::vector<std::string> ids = QTRY(db::list_collection_asset_ids(pool, collection_id));
             std::vector<quillet::models::Asset> assets = QTRY(db::load_assets_with_members(pool, ids));
             std::set<std::string> roots;
             for (const auto& asset : assets) roots.insert(asset.root_folder);
             for (const auto& root : roots) quillet::media::inspector_preview::grant_preview_access(app.services(), root);
             return assets;
           });
}

QUILLET_COMMANDS(catalog_drafts) {
  list.add("list_metadata_drafts", Mode::blocking, {},
           [](App& app) { return db::list_metadata_drafts(app.services().catalog()); });
}
