#pragma once
// The user's definition settings saved as one request: stock definitions, metadata
// set definitions and the catalog readiness rule. The stock names, current
// subjects and aliases are normalised and checked before anything is stored, so a
// status recorded under any of them names exactly one stock.

#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/metadata_set.h"
#include "models/catalog/stock_definition.h"
#include "services/services.h"

namespace quillet::catalog::definitions {

// All three keys are required (also in the positional array form).
struct DefinitionSettingsRequest {
  std::vector<models::StockDefinition> stock_definitions;
  std::vector<models::MetadataSetDefinition> metadata_set_definitions;
  models::RuleSettings rules;

  bool operator==(const DefinitionSettingsRequest&) const = default;
};
QUILLET_JSON_RECORD(DefinitionSettingsRequest);

// In place, in list order: the name trimmed; the current subject trimmed and
// lower-cased, or the trimmed name (its case kept) when that is empty; the aliases
// trimmed and lower-cased, without empty ones, repeats and ones equal to the
// lower-cased name or current subject. Each definition then claims its lower-cased
// name, lower-cased current subject and aliases; a key already claimed by a
// definition of another name gives "quillet:definitionsAliasConflict|<key>"
// (definitions may already be changed then). Trimming and lower-casing are
// Unicode's white space and full lower-case mapping.
Status normalize_stock_aliases(std::vector<models::StockDefinition>& definitions);

// "quillet:definitionsInvalid" for the first stock definition, then metadata set
// definition, whose name or title is blank.
Status check_definition_settings(const DefinitionSettingsRequest& request);

// Both of the above, normalising first.
Status prepare_definition_settings(DefinitionSettingsRequest& request);

// Stores a prepared request. Holds the FilesystemMutationLock and runs the
// recovery guard first, so a refused guard stores nothing; when the stock name
// mapping or the metadata set definitions changed, every own sidecar is
// republished under the same lock (the definitions stay stored when that fails).
// Failures are the guard's, the repository's or the publishing's text.
Status store_definition_settings(Services& services, const DefinitionSettingsRequest& request);

// The whole save: prepares the request in the calling thread, then stores it on
// the blocking pool and waits. A failure of storing, or of the blocking task
// itself, is "quillet:definitionsSave|<its text>".
Status save_definition_settings(Services& services, DefinitionSettingsRequest request);

}  // namespace quillet::catalog::definitions
