/*
 * Merges imported settings groups into the local ones, or works out the same counts without
 * writing when `apply` is false. Each group has a mode, and a group that is absent or set to skip
 * is left alone. Groups are handled by where they are stored: status definitions, the other
 * catalog definitions, the settings file, prompts, and transfer profiles. Every step loads the
 * current state, changes a copy or hands the work to its own importer, stores it if asked to, and
 * appends one result per handled group to a shared list.
 */
#include "exchange/settings_exchange/settings_import.h"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/repository/definitions.h"
#include "lib/path_keys.h"
#include "ai/prompt_library/prompt_library.h"
#include "services/services.h"
#include "settings/sanitisers.h"
#include "settings/settings_store.h"
#include "exchange/settings_exchange/ftp_exchange.h"

namespace quillet::exchange::settings_exchange {

namespace {

using Mode = SettingsImportMode;

// The importers dereference the optional groups without a further test, so each of them relies on
// this having returned true for the group.
template <class T>
bool handled(const std::optional<T>& group, Mode mode) {
  return group.has_value() && mode != Mode::Skip;
}

SettingsImportGroupResult group_result(std::string group, uint64_t added, uint64_t updated) {
  return SettingsImportGroupResult{std::move(group), added, updated, {}, std::nullopt};
}

// A known id is overwritten where it stands and a new one is appended, so local order is kept.
// With current a, b and imported b, c, c the list becomes a, b, c: b counts as updated, and both c
// entries count as added because the second replaces one that was not there before the import.
template <class T>
MergedList<T> merge_by_id(const std::vector<T>& current, const std::vector<T>& imported) {
  MergedList<T> out;
  out.list = current;
  std::unordered_map<std::string, std::size_t> at;
  // emplace keeps the first position if two current entries share an id, so only that one can be
  // replaced.
  for (std::size_t i = 0; i < out.list.size(); ++i) at.emplace(out.list[i].id, i);
  const std::size_t current_count = out.list.size();
  for (const T& entry : imported) {
    auto found = at.find(entry.id);
    if (found == at.end()) {
      at.emplace(entry.id, out.list.size());
      out.list.push_back(entry);
    } else {
      out.list[found->second] = entry;
    }
    (found != at.end() && found->second < current_count ? out.updated : out.added) += 1;
  }
  return out;
}

// Position of the entry whose lower-cased name is `key`, if any.
template <class T>
std::optional<std::size_t> find_by_key(const std::vector<std::string>& keys, const std::string& key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// The keys stand at the same positions as the list's entries; merge_by_name depends on that when
// it uses a key's position as an index into the list.
std::vector<std::string> lower_names(const auto& list) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& entry : list) keys.push_back(unicode_lower(entry.name));
  return keys;
}

// Merges `imported` into `current` by lower-cased name: `update` copies the imported
// fields onto a match, `add` makes the entry appended for a new name.
template <class T, class Update, class Add>
SettingsImportGroupResult merge_by_name(std::string group, std::vector<T>& current, const std::vector<T>& imported,
                                        Update update, Add add) {
  auto keys = lower_names(current);
  SettingsImportGroupResult result = group_result(std::move(group), 0, 0);
  // Names added in this loop can be matched too. With current "Sold" and imported "sold", "New",
  // "NEW", the first updates "Sold", the second is appended and the third updates it: added 1,
  // updated 2.
  for (const T& entry : imported) {
    std::string key = unicode_lower(entry.name);
    if (auto at = find_by_key<T>(keys, key)) {
      update(current[*at], entry);
      ++result.updated;
    } else {
      current.push_back(add(entry));
      // Must go along with the push above, or later positions in `keys` would point at the wrong
      // entry.
      keys.push_back(std::move(key));
      ++result.added;
    }
  }
  return result;
}

// The merge works on a loaded copy, so without `apply` the counts are real but nothing is stored.
Status import_statuses(Services& services, const SettingsExportGroups& groups, bool apply,
                       std::vector<SettingsImportGroupResult>& results) {
  auto current = QTRY(db::list_status_definitions(services.catalog()));
  results.push_back(merge_by_name(
      "statuses", current, *groups.statuses,
      [](models::StatusDefinition& to, const models::StatusDefinition& from) {
        // The name is not copied, so the local spelling stays, and the system and computed flags
        // keep their local values as well.
        to.title = from.title;
        to.icon = from.icon;
        to.color = from.color;
        to.marker_group = from.marker_group;
        to.subject_type = from.subject_type;
        to.condition = from.condition;
        to.subject_expr = from.subject_expr;
        to.display_text = from.display_text;
        to.auto_binding = from.auto_binding;
        to.hidden = from.hidden;
        to.position = from.position;
      },
      [](models::StatusDefinition copy) {
        // Imported definitions that are new here never become system or computed ones, whatever
        // the file says.
        copy.is_system = false;
        copy.is_computed = false;
        return copy;
      }));
  if (apply) QTRY(db::upsert_status_definition(services.catalog(), current));
  return ok_status();
}

// Stocks, metadata sets and the readiness rules are stored by one call that takes all three. All
// are therefore loaded first, and a group that is not handled is passed back as it was read.
Status import_definitions(Services& services, const SettingsExportGroups& groups, const SettingsImportModeByGroup& modes,
                          bool apply, bool own_format, std::vector<SettingsImportGroupResult>& results) {
  db::CatalogPool& pool = services.catalog();
  auto stocks = QTRY(db::get_stock_definitions(pool));
  auto sets = QTRY(db::get_metadata_set_definitions(pool));
  auto readiness = QTRY(db::load_rule_setting(pool, "readiness"));
  if (handled(groups.stocks, modes.stocks))
    results.push_back(merge_by_name(
        "stocks", stocks, *groups.stocks,
        [own_format](models::StockDefinition& to, const models::StockDefinition& from) {
          to.title = from.title;
          to.icon = from.icon;
          to.hidden = from.hidden;
          to.max_number_keywords = from.max_number_keywords;
          to.max_number_chars_in_title = from.max_number_chars_in_title;
          to.max_number_chars_in_desc = from.max_number_chars_in_desc;
          // Overrides are copied only from a file in the program's own format. The archive
          // conversion does not fill them in, so copying them from there would replace the local
          // overrides with the defaults.
          if (own_format) to.stock_policy_overrides = from.stock_policy_overrides;
        },
        [](const models::StockDefinition& copy) { return copy; }));
  if (handled(groups.metadata_sets, modes.metadata_sets))
    results.push_back(merge_by_name(
        "metadataSets", sets, *groups.metadata_sets,
        [](models::MetadataSetDefinition& to, const models::MetadataSetDefinition& from) {
          to.title = from.title;
          to.color = from.color;
        },
        [](const models::MetadataSetDefinition& copy) { return copy; }));
  if (handled(groups.rule_settings, modes.rule_settings)) {
    // The imported value is taken over even when it is unset; in that case the result counts 0
    // updated instead of 1.
    readiness = groups.rule_settings->readiness;
    results.push_back(group_result("ruleSettings", 0, readiness ? 1 : 0));
  }
  if (apply) QTRY(db::replace_definition_settings(pool, stocks, sets, readiness));
  return ok_status();
}

// A list of entries with ids: replaced by a copy of the imported one, or merged.
template <class T>
SettingsImportGroupResult import_list_by_id(std::string group, std::vector<T>& current, const std::vector<T>& imported,
                                            Mode mode) {
  // Replacing reports every imported entry as added, even one whose id was already present, and
  // does not look for repeated ids.
  if (mode == Mode::Replace) {
    current = imported;
    return group_result(std::move(group), imported.size(), 0);
  }
  auto merged = merge_by_id(current, imported);
  current = std::move(merged.list);
  return group_result(std::move(group), merged.added, merged.updated);
}

// Changes the settings.json groups in memory and reports each handled one.
void change_settings(AppSettings& settings, const SettingsExportGroups& groups, const SettingsImportModeByGroup& modes,
                     std::vector<SettingsImportGroupResult>& results) {
  if (handled(groups.csv_export_profiles, modes.csv_export_profiles))
    results.push_back(import_list_by_id("csvExportProfiles", settings.csv_export_profiles, *groups.csv_export_profiles,
                                        modes.csv_export_profiles));
  if (handled(groups.trademark_words, modes.trademark_words)) {
    if (modes.trademark_words == Mode::Replace) {
      settings.trademark_words = *groups.trademark_words;
      results.push_back(group_result("trademarkWords", groups.trademark_words->size(), 0));
    } else {
      // The set starts with the local words in lower case and grows with each accepted word, so
      // repeats within the import are dropped too. With local "Acme" and imported "ACME", "Foo",
      // "foo", only "Foo" is added.
      std::set<std::string> seen;
      for (const auto& word : settings.trademark_words) seen.insert(unicode_lower(word));
      uint64_t added = 0;
      for (const auto& word : *groups.trademark_words)
        if (seen.insert(unicode_lower(word)).second) {
          settings.trademark_words.push_back(word);
          ++added;
        }
      results.push_back(group_result("trademarkWords", added, 0));
    }
  }
  if (handled(groups.stop_lists, modes.stop_lists))
    results.push_back(import_list_by_id("stopLists", settings.stop_lists, *groups.stop_lists, modes.stop_lists));
  if (handled(groups.keyboard_shortcuts, modes.keyboard_shortcuts)) {
    // Imported shortcuts go through the sanitiser in both modes, so what it removes is neither
    // stored nor counted.
    auto sanitised = settings::sanitize_keyboard_shortcuts(*groups.keyboard_shortcuts);
    // Taken before the replace branch moves the map away.
    const uint64_t count = sanitised.size();
    if (modes.keyboard_shortcuts == Mode::Replace) {
      settings.keyboard_shortcuts = std::move(sanitised);
    } else {
      // try_emplace leaves an action that already has local shortcuts untouched; merging only
      // fills in actions that have none.
      for (auto& [action, shortcuts] : sanitised) settings.keyboard_shortcuts.try_emplace(action, std::move(shortcuts));
    }
    results.push_back(group_result("keyboardShortcuts", count, 0));
  }
  // These preferences are single values, so merge and replace do the same: all three are
  // overwritten and reported as one update.
  if (handled(groups.app_prefs, modes.app_prefs)) {
    settings.import_merge_mode = groups.app_prefs->import_merge_mode;
    settings.import_ignore_extensions = groups.app_prefs->import_ignore_extensions;
    settings.sidecar_persistence_mode = groups.app_prefs->sidecar_persistence_mode;
    results.push_back(group_result("appPrefs", 0, 1));
  }
}

Status import_settings_file(Services& services, const SettingsExportGroups& groups,
                            const SettingsImportModeByGroup& modes, bool apply,
                            std::vector<SettingsImportGroupResult>& results) {
  // A preview changes a loaded copy that is then discarded, so it does not go through the store's
  // update.
  if (!apply) {
    auto settings = QTRY(services.settings().load());
    change_settings(settings, groups, modes, results);
    return ok_status();
  }
  // Read, changed and written under the settings file lock, so that a save made
  // meanwhile by another writer is neither lost nor overwritten with stale values.
  std::vector<SettingsImportGroupResult> staged;
  QTRY(services.settings().update([&](AppSettings& settings) -> Status {
    // Clearing first means the results are not doubled should the callback be run more than once.
    staged.clear();
    change_settings(settings, groups, modes, staged);
    return ok_status();
  }));
  // Results reach the shared list only after the update has succeeded; a failure returns earlier
  // and adds none.
  for (auto& r : staged) results.push_back(std::move(r));
  return ok_status();
}

// The prompt library does its own merging and gets `apply` passed on, so a preview and a real
// import take the same path and both return counts and warnings.
Status import_prompts(Services& services, const SettingsExportGroups& groups, const SettingsImportModeByGroup& modes,
                      bool apply, std::vector<SettingsImportGroupResult>& results) {
  auto summary = QTRY(ai::prompt_library::import_prompt_library(services, *groups.prompts,
                                                            modes.prompts == Mode::Replace, apply));
  SettingsImportGroupResult result = group_result("prompts", summary.imported, summary.updated);
  result.warnings = std::move(summary.warnings);
  results.push_back(std::move(result));
  return ok_status();
}

Status import_ftp(Services& services, const SettingsExportGroups& groups, const SettingsImportModeByGroup& modes,
                  bool apply, std::vector<SettingsImportGroupResult>& results) {
  const auto& profiles = *groups.ftp_connections;
  // Looked up before the import, since afterwards the imported profiles would themselves be found
  // as existing.
  const auto preview = QTRY(preview_ftp_exchange(services, profiles));
  SettingsImportGroupResult result = group_result("ftpConnections", 0, 0);
  bool unmatched = false;
  for (const auto& entry : preview) {
    // Three profiles of which one exists locally give added 2 and updated 1. These figures stand
    // for a preview only; a real import replaces them with its own.
    ++(entry.exists ? result.updated : result.added);
    unmatched = unmatched || entry.unmatched;
  }
  if (!apply) {
    // One hint is given however many profiles have an unmatched account.
    if (unmatched) result.warnings.push_back("ftpExchange.unmatchedHint");
  } else {
    auto summary = QTRY(import_host_transfer_profiles(services, profiles, modes.ftp_connections == Mode::Replace));
    // The counts are copied out before the summary is moved into the result.
    result.added = summary.added;
    result.updated = summary.updated;
    result.ftp = std::move(summary);
  }
  results.push_back(std::move(result));
  return ok_status();
}

}  // namespace

MergedList<CsvExportProfile> merge_csv_export_profiles(const std::vector<CsvExportProfile>& current,
                                                       const std::vector<CsvExportProfile>& imported) {
  return merge_by_id(current, imported);
}

MergedList<StopList> merge_stop_lists(const std::vector<StopList>& current, const std::vector<StopList>& imported) {
  return merge_by_id(current, imported);
}

// Warnings are taken by value because their texts are moved out. Those whose group has no result,
// for example because it was skipped, are dropped.
void merge_group_import_entries(std::vector<SettingsImportGroupResult>& results,
                                std::map<std::string, std::vector<std::string>> warnings) {
  for (auto& result : results) {
    auto found = warnings.find(result.group);
    if (found == warnings.end()) continue;
    for (auto& text : found->second) result.warnings.push_back(std::move(text));
    // Erased once handed over, so a second result with the same group name would not receive the
    // emptied texts.
    warnings.erase(found);
  }
}

// The steps run one after another and each stores its own changes. If one fails, its error is
// returned in place of the results, later steps do not run, and what earlier steps stored is not
// rolled back here.
Result<std::vector<SettingsImportGroupResult>> apply_settings_import(Services& services,
                                                                     const SettingsExportGroups& groups,
                                                                     const SettingsImportModeByGroup& modes,
                                                                     bool apply, bool own_format) {
  std::vector<SettingsImportGroupResult> results;
  if (handled(groups.statuses, modes.statuses)) QTRY(import_statuses(services, groups, apply, results));
  // One call covers these three groups, so the condition needs just one of them to be handled; the
  // callee tests each again. The settings file groups below work the same way, which keeps them to
  // a single update of that file.
  if (handled(groups.stocks, modes.stocks) || handled(groups.metadata_sets, modes.metadata_sets) ||
      handled(groups.rule_settings, modes.rule_settings))
    QTRY(import_definitions(services, groups, modes, apply, own_format, results));
  if (handled(groups.csv_export_profiles, modes.csv_export_profiles) ||
      handled(groups.trademark_words, modes.trademark_words) || handled(groups.stop_lists, modes.stop_lists) ||
      handled(groups.app_prefs, modes.app_prefs) || handled(groups.keyboard_shortcuts, modes.keyboard_shortcuts))
    QTRY(import_settings_file(services, groups, modes, apply, results));
  if (handled(groups.prompts, modes.prompts)) QTRY(import_prompts(services, groups, modes, apply, results));
  if (handled(groups.ftp_connections, modes.ftp_connections)) QTRY(import_ftp(services, groups, modes, apply, results));
  return results;
}

}  // namespace quillet::exchange::settings_exchange
