/*
 * Takes a settings request through three stages: normalise and check it in memory, replace the
 * rows in the catalog, then republish the sidecars that carry the definitions.
 * save_definition_settings runs the first stage in the calling thread and the other two in one
 * blocking task under one file mutation, so a request that fails its checks never reaches the
 * database. The republish note ties the last two stages together: it is made before the commit and
 * settled only when no sidecar is left stale.
 */
#include "catalog/definitions/definition_settings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "file_changes/file_mutation.h"
#include "db/repository/definitions.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/pool_wait.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::catalog::definitions {

QUILLET_JSON_RECORD_DEFINE(DefinitionSettingsRequest,
    field<&Self::stock_definitions>("stockDefinitions"),
    field<&Self::metadata_set_definitions>("metadataSetDefinitions"),
    field<&Self::rules>("rules"));

namespace {

// The form in which keys are compared: " Foo " and "foo" both become "foo".
std::string folded(std::string_view text) { return unicode_lower(trim_unicode_whitespace(text)); }

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

Status normalize_stock_aliases(std::vector<models::StockDefinition>& definitions) {
  // Shared by the whole list, so a key claimed by an early definition is still taken for the last
  // one.
  std::unordered_map<std::string, std::string> owner;  // key -> name of the definition that claimed it
  for (models::StockDefinition& d : definitions) {
    d.name = trim_unicode_whitespace(d.name);
    d.current_subject = folded(d.current_subject);
    if (d.current_subject.empty()) d.current_subject = d.name;
    const std::string name_key = unicode_lower(d.name);
    // Lower-cased again because the fallback above keeps the name's case: with an empty subject,
    // "Alpha Stock" gives the key "alpha stock" for both name and subject.
    const std::string subject_key = unicode_lower(d.current_subject);

    std::vector<std::string> aliases;
    for (const std::string& alias : d.aliases) {
      std::string key = folded(alias);
      if (key.empty() || key == name_key || key == subject_key) continue;
      // The search keeps the order of first appearance: " Foo", "foo", "BAR" become "foo", "bar".
      if (std::find(aliases.begin(), aliases.end(), key) != aliases.end()) continue;
      aliases.push_back(std::move(key));
    }
    d.aliases = std::move(aliases);

    auto claim = [&](const std::string& key) -> Status {
      // emplace leaves an existing entry alone, so `it` then shows the first claimant. Names are
      // compared, not positions: a definition may claim its own key twice, as when name and
      // subject agree. "Foo" and "foo" are different names with the same key, so they conflict.
      auto [it, fresh] = owner.emplace(key, d.name);
      if (!fresh && it->second != d.name) return fail_coded(err::definitionsAliasConflict, key);
      return ok_status();
    };
    QTRY(claim(name_key));
    QTRY(claim(subject_key));
    for (const std::string& alias : d.aliases) QTRY(claim(alias));
  }
  return ok_status();
}

Status check_definition_settings(const DefinitionSettingsRequest& request) {
  const bool stocks_ok = std::none_of(request.stock_definitions.begin(), request.stock_definitions.end(),
                                      [](const auto& d) { return blank(d.name) || blank(d.title); });
  const bool sets_ok = std::none_of(request.metadata_set_definitions.begin(), request.metadata_set_definitions.end(),
                                    [](const auto& d) { return blank(d.name) || blank(d.title); });
  if (!stocks_ok || !sets_ok) return fail_code_only(err::definitionsInvalid);
  return ok_status();
}

Status prepare_definition_settings(DefinitionSettingsRequest& request) {
  // Runs first and returns on failure, so a request with both an alias conflict and a blank title
  // reports the conflict.
  QTRY(normalize_stock_aliases(request.stock_definitions));
  return check_definition_settings(request);
}

// The unnamed mutation is not used; requiring it makes the caller hold one for the whole call.
Status store_definition_settings(const file_changes::FileMutation&, Services& services,
                                 const DefinitionSettingsRequest& request) {
  // Every sidecar carries the portable definitions, so all of them go stale with
  // the commit: noted before it, for the next start should this one stop first.
  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(services);
  sidecars::quillet_sidecar::PendingRepublish noted = QTRY(sidecars::quillet_sidecar::PendingRepublish::note_all(ctx.journal));
  Result<bool> changed = db::replace_definition_settings(services.catalog(), request.stock_definitions,
                                                         request.metadata_set_definitions, request.rules.readiness);
  // One transaction: failed or without a change, nothing is stale.
  if (!changed || !*changed) {
    (void)noted.settle();
    // An error is passed on; false, meaning no change, is a success that skips the republishing.
    if (!changed) return changed.take_error();
    return ok_status();
  }
  noted.committed();
  // The loop stops at its first failure: whatever it did not write stays noted.
  Status republished = sidecars::quillet_sidecar::republish_all_quillet_sidecars(ctx);
  if (republished) (void)noted.settle();
  return republished;
}

Status save_definition_settings(Services& services, DefinitionSettingsRequest request) {
  QTRY(prepare_definition_settings(request));
  Status stored = run_and_wait<void>(
      services.blocking_pool(),
      [&services, &request]() -> Status {
        // Lives until the lambda returns, so it covers the republishing as well as the commit.
        const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services));
        return store_definition_settings(mutation, services, request);
      },
      "save_definition_settings");
  // Only failures from the task get this code; those of the preparation have already left with
  // their own.
  if (!stored) return fail_coded(err::definitionsSave, stored.error());
  return ok_status();
}

}  // namespace quillet::catalog::definitions
