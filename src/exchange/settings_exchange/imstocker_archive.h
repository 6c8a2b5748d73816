#pragma once
// ImStocker settings archives: a ZIP whose entry "index.json" holds ImStocker's
// settings document. Reading is bounded (the archive, and what "index.json"
// inflates to) and extracts nothing to disk; the conversion turns the parts that
// have an equivalent here into settings groups and lists the others as skipped.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/settings/settings_bundle.h"
#include "models/settings/settings_exchange.h"

namespace quillet::exchange::settings_exchange {

// ImStocker settings entries: every object with a text "title" and a "value"
// gives title -> a copy of the value; a later title replaces an earlier one.
std::unordered_map<std::string, json::Value> collect_title_value_map(
    const std::vector<json::Value>& entries);

inline constexpr std::uint64_t kImStockerIndexMaxBytes = 33554432;

struct ImStockerDocument {
  json::Value document;
  std::optional<std::string> version;  // the document's `version` when a text
  std::optional<std::string> date;     // the document's `date` when a text
};

// The archive at `path`: a regular file of at most 64 MiB, read whole and opened
// from memory. Errors "quillet:settingsImportRead|..." (file, sizes, reading and
// JSON of index.json), "quillet:settingsImportZip|..." (not a readable archive),
// "quillet:settingsImportMissingEntry" (no entry named exactly "index.json").
Result<ImStockerDocument> read_imstocker_settings_archive(const std::filesystem::path& path);
// The same for archive bytes already read.
Result<ImStockerDocument> read_imstocker_settings_bytes(std::string_view bytes);

struct ImStockerConversion {
  SettingsExportGroups groups;  // only statuses, stocks, ruleSettings and stopLists
  std::vector<json::Value> raw_csv_formats;
  std::vector<SettingsImportSkip> skipped;
  std::map<std::string, std::vector<std::string>> warnings;  // by group key
};
// Never fails: members of other types count as missing.
ImStockerConversion convert_imstocker_settings(const ImStockerDocument& archive);

}  // namespace quillet::exchange::settings_exchange
