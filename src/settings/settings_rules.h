#pragma once
// The per-key rules every settings value passes through, on reading `settings.json`
// and on writing it: accepted texts, ranges, and the list rules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/settings/app_settings.h"

namespace quillet::settings_rules {

// Ranges of the numeric settings.
inline constexpr int32_t kThumbnailMin = 96, kThumbnailMax = 240;
inline constexpr int32_t kGridColumnsMin = 1, kGridColumnsMax = 30;
inline constexpr int32_t kSidebarMin = 145, kSidebarMax = 420;
inline constexpr int32_t kInspectorMin = 280, kInspectorMax = 720;
inline constexpr int32_t kPreviewHeightMin = 160, kPreviewHeightMax = 900;
inline constexpr int32_t kWindowWidthMin = 900, kWindowHeightMin = 600, kWindowMax = 10000;
inline constexpr double kUiScaleMin = 0.8, kUiScaleMax = 1.25;
inline constexpr int32_t kFtpParallelMin = 1, kFtpParallelMax = 10;

inline constexpr size_t kMaxRecentFolders = 50;
inline constexpr size_t kMaxScrollPositionsRead = 50;
inline constexpr size_t kMaxWords = 5000;
inline constexpr size_t kMaxStopLists = 50;
inline constexpr size_t kMaxIdentifiers = 200;
inline constexpr size_t kMaxSelectedCsvProfiles = 20;
inline constexpr size_t kMaxKeyboardShortcuts = 128;
inline constexpr size_t kMaxConnectorPreferences = 100;

// Leading and trailing characters with the Unicode White_Space property removed.
std::string trim(std::string_view text);
// The first `n` Unicode scalar values of a UTF-8 text.
std::string cut_chars(std::string_view text, size_t n);
// Full Unicode lower-case form, for the case-insensitive comparisons of word lists.
std::string lower(std::string_view text);

// "uk", "en" or "ru" exactly; anything else "en".
std::string normalize_language(std::string_view value);
// "dark", "light" or "system" after ASCII lower-casing; anything else "system".
std::string normalize_theme(std::string_view value);
std::string normalize_sort_field(std::string_view value);
// "asc" or "desc" exactly; anything else "asc".
std::string normalize_sort_direction(std::string_view value);

int32_t clamp_i32(int64_t value, int32_t lo, int32_t hi);
double clamp_ui_scale(double value);

// Trimmed, blank entries dropped, case-insensitive duplicates dropped (the first
// spelling wins), at most 5,000.
std::vector<std::string> sanitize_word_list(std::vector<std::string> words);
// id and name trimmed; blank or repeated ids dropped; words by the word-list rule;
// at most 50 lists.
std::vector<StopList> sanitize_stop_lists(std::vector<StopList> lists);
// Trimmed; 1 to 128 of [A-Za-z0-9._-]; duplicates dropped; at most 200.
std::vector<std::string> sanitize_identifier_list(std::vector<std::string> ids);
// Blank entries dropped, exact duplicates dropped, entries kept as written.
std::vector<std::string> sanitize_collection_order(std::vector<std::string> names);
// Only ids of `profiles`, no duplicates, at most 20, in order.
std::vector<std::string> sanitize_selected_profile_ids(const std::vector<std::string>& ids,
                                                       const std::vector<CsvExportProfile>& profiles);
// The id when one of `profiles` has exactly that id, otherwise none.
std::optional<std::string> sanitize_active_profile_id(const std::optional<std::string>& id,
                                                      const std::vector<CsvExportProfile>& profiles);

}  // namespace quillet::settings_rules
