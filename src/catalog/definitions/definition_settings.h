#pragma once
// The user's definition settings saved as one request: stock definitions, metadata
// set definitions and the catalog readiness rule. The stock names, current
// subjects and aliases are normalised and checked before anything is stored, so a
// status recorded under any of them names exactly one stock.

#include <string>
#include <vector>

#include "file_changes/file_mutation.h"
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

// Stores a prepared request inside the caller's file mutation; when the stock name
// mapping or the metadata set definitions changed, every own sidecar is republished
// inside the same mutation (the definitions stay stored when that fails). Failures
// are the repository's or the publishing's text.
Status store_definition_settings(const file_changes::FileMutation& mutation, Services& services,
                                 const DefinitionSettingsRequest& request);

// The whole save: prepares the request in the calling thread, then on the blocking
// pool begins a file mutation (a refused recovery guard stores nothing) and stores
// the request inside it, and waits. The guard's refusal, a failure of storing, or
// one of the blocking task itself, is "quillet:definitionsSave|<its text>".
Status save_definition_settings(Services& services, DefinitionSettingsRequest request);

}  // namespace quillet::catalog::definitions
