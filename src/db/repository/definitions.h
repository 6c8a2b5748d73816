#pragma once
// The catalog's definition tables and the keyed settings texts: rule settings,
// status, stock and metadata-set definitions, and the one transaction that replaces
// the user's definition settings as a whole.
//
// Every function works on the Catalog it is given. Failures are the pool's error text or the database's message text;
// the only coded error is "quillet:statusSystemDelete".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/metadata_set.h"
#include "models/catalog/status_definition.h"
#include "models/catalog/stock_definition.h"

namespace quillet::db {

// ---- rule_settings ---------------------------------------------------------------

// The text stored under `key`; absent for a missing row and for a NULL value.
Result<std::optional<std::string>> load_rule_setting(Catalog catalog, std::string_view key);
// Stores the value trimmed of Unicode white space; an absent, empty or blank value
// is stored as NULL. The key is used exactly as given.
Status upsert_rule_setting(Catalog catalog, std::string_view key, const std::optional<std::string>& value);

// ---- status_definitions ----------------------------------------------------------

// Columns: name, title, marker_group, subject_type, icon, color, is_system,
// is_computed, auto_binding, condition, subject_expr, display_text, hidden, position.
Result<models::StatusDefinition> map_status_definition_row(const Statement& row);
// Ordered by position, then name without regard to ASCII case.
Result<std::vector<models::StatusDefinition>> list_status_definitions(Catalog catalog);
// All or none of the batch is stored; every column is replaced, is_system included.
Status upsert_status_definition(Catalog catalog, const std::vector<models::StatusDefinition>& definitions);
// "quillet:statusSystemDelete" for a system status; an unknown name is no error.
Status delete_status_definition_row(Catalog catalog, std::string_view name);
// Distinct marker names carried by assets, ordered without regard to ASCII case.
Result<std::vector<std::string>> list_ims_marker_names(Catalog catalog);

// ---- stock_definitions -----------------------------------------------------------

// Columns: name, title, current_subject, aliases_json, icon, contributor_link,
// hidden, the three limits, metadata_check_rule_set_raw, additional_props_json,
// stock_policy_overrides_json, source. Malformed JSON columns read as their empty
// values; a NULL or mistyped column, or a limit beyond 32 bits, fails the row.
Result<models::StockDefinition> map_stock_definition_row(const Statement& row);
// Built-in agencies first in their fixed ranking, then the user's by title.
Result<std::vector<models::StockDefinition>> get_stock_definitions(Catalog catalog);
// Name -> JSON form without the three limits and the metadata check rule set, the
// form in which a change of the stock definitions is told apart from an edit of
// limits only. Ordered by name; of two definitions with one name the later stays.
Result<json::Object> collect_stock_definition_rows(const std::vector<models::StockDefinition>& definitions);

// ---- metadata_set_definitions ----------------------------------------------------

Result<models::MetadataSetDefinition> map_metadata_set_definition_row(const Statement& row);
// Ordered by title without regard to ASCII case.
Result<std::vector<models::MetadataSetDefinition>> get_metadata_set_definitions(Catalog catalog);
// Inserts or updates title and colour in one transaction; an existing row keeps its
// source. An empty list succeeds without a connection.
Status upsert_metadata_set_definition(Catalog catalog, const std::vector<models::MetadataSetDefinition>& definitions);
// A stored text holding one JSON object (only JSON white space after it), as an
// object with its member order kept; anything else is absent.
std::optional<json::Object> parse_json_object_text(const std::optional<std::string>& text);

// ---- the definition settings as a whole -----------------------------------------

// In one immediate transaction: deletes the user's stock and metadata-set
// definitions that are not listed, upserts the listed ones (built-in agencies stay
// built in), stores the readiness text untrimmed (absent: NULL). True when the stock
// definitions (limits and rule set aside) or the metadata-set definitions changed.
Result<bool> replace_definition_settings(Catalog catalog, const std::vector<models::StockDefinition>& stock_definitions,
                                         const std::vector<models::MetadataSetDefinition>& metadata_set_definitions,
                                         const std::optional<std::string>& readiness);

}  // namespace quillet::db
