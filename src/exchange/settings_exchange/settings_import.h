#pragma once
// Applying imported settings groups, one stage after another: status definitions,
// the definition settings (stocks, metadata sets, readiness rule), the groups of
// settings.json, the prompt library and the host-transfer profiles. With `apply`
// off it is a dry run that reads the same state and writes nothing.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/result.h"
#include "models/settings/csv_export.h"
#include "models/settings/settings_bundle.h"
#include "models/settings/settings_exchange.h"

namespace quillet {
class Services;
}

namespace quillet::exchange::settings_exchange {

// One result per handled group (present and not skipped), in the order statuses,
// stocks, metadataSets, ruleSettings, csvExportProfiles, trademarkWords, stopLists,
// keyboardShortcuts, appPrefs, prompts, ftpConnections. `own_format` is false for an
// ImStocker archive: a matched stock then keeps its own policy overrides. The first
// failing stage ends the import; stages written before it stay written.
Result<std::vector<SettingsImportGroupResult>> apply_settings_import(Services& services,
                                                                     const SettingsExportGroups& groups,
                                                                     const SettingsImportModeByGroup& modes,
                                                                     bool apply, bool own_format);

template <class T>
struct MergedList {
  std::vector<T> list;
  uint64_t added = 0;
  uint64_t updated = 0;
};
// Current entries keep their places, each replaced by the last imported entry with
// its id; imported entries with new ids follow (one per id, the last one given).
// Every imported entry counts as updated when its id was current, else as added.
MergedList<CsvExportProfile> merge_csv_export_profiles(const std::vector<CsvExportProfile>& current,
                                                       const std::vector<CsvExportProfile>& imported);
MergedList<StopList> merge_stop_lists(const std::vector<StopList>& current, const std::vector<StopList>& imported);

// Appends to each result the warnings that `warnings` holds for its group.
void merge_group_import_entries(std::vector<SettingsImportGroupResult>& results,
                                std::map<std::string, std::vector<std::string>> warnings);

}  // namespace quillet::exchange::settings_exchange
