#pragma once
// The one normaliser every CSV export profile list passes through before it is used
// or written: texts trimmed and cut, unusable profiles and columns dropped, limits
// applied, built-in flags recomputed, one user profile and every built-in profile
// guaranteed. It never fails.

#include <vector>

#include "models/settings/csv_export.h"

namespace quillet {

inline constexpr size_t kMaxUserCsvProfiles = 20;
inline constexpr size_t kMaxCsvColumns = 100;
inline constexpr size_t kMaxCsvValueMappings = 500;

std::vector<CsvExportProfile> normalize_csv_export_profiles(std::vector<CsvExportProfile> profiles);

}  // namespace quillet
