#pragma once
// Sanitisers of the settings collections that the front end edits freely (and a
// user may edit by hand): keyboard shortcuts, connector preferences, workspace
// folders and scroll positions, recent folders and CSV column mappings. They never
// fail: they keep what is valid, drop whole invalid entries silently, and cap the
// size. Limits count kept entries, in the order the source yields them.
//
// The loops are templates over any range of (key, value) pairs so that they work
// on whatever map the settings record holds; the rules live in the .cpp.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/value.h"

namespace quillet::settings {

inline constexpr std::size_t kKeyboardShortcutLimit = 128;
inline constexpr std::size_t kConnectorPreferenceLimit = 100;
inline constexpr std::size_t kScrollPositionLimit = 50;
inline constexpr std::size_t kCsvValueMappingLimit = 500;

// --- Rules for one entry ------------------------------------------------------------

// One shortcut such as "Mod+Shift+KeyS", by the shortcut grammar.
bool is_valid_keyboard_shortcut(std::string_view shortcut);
// An action id (at most 80 bytes of A-Z, a-z, 0-9 and ".") with at most two
// distinct valid shortcuts of at most 50 bytes each.
bool is_valid_keyboard_shortcut_entry(std::string_view action_id,
                                      const std::vector<std::string>& shortcuts);
// (destination id, connector id) trimmed, the key ASCII-lower-cased; none unless
// both are 1 to 128 bytes of A-Z, a-z, 0-9, "-", "." and "_".
std::optional<std::pair<std::string, std::string>> sanitize_connector_preference(
    std::string_view destination_id, std::string_view connector_id);
// Key trimmed and cut to 80 characters (none when that leaves it empty); value
// cut to 180 characters, untrimmed.
std::optional<std::pair<std::string, std::string>> sanitize_csv_value_mapping(
    std::string_view key, std::string_view value);
// The first recent folder with the same folder key as `root`, then the folders
// of `folders` at or under root (by folder key), each folder key once, texts kept.
std::optional<std::pair<std::string, std::vector<std::string>>> sanitize_expanded_folder_entry(
    std::string_view root, const std::vector<std::string>& folders,
    const std::vector<std::string>& recent_folders);
// A scroll key is kept when it names a recent folder, A-Z and a-z compared alike,
// every other byte exactly.
bool names_recent_folder(std::string_view key, const std::vector<std::string>& recent_folders);
// A number kept as a scroll position: negative values and NaN become 0.
double sanitize_scroll_position(double value);
// The fields a CSV export column may name.
bool is_known_csv_column_field(std::string_view field);

// The first `max_chars` characters (Unicode scalar values) of the text.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// --- Whole collections --------------------------------------------------------------

template <class Out = std::map<std::string, std::vector<std::string>>, class Entries>
Out sanitize_keyboard_shortcuts(const Entries& entries,
                                std::size_t limit = kKeyboardShortcutLimit) {
  Out out;
  for (const auto& [action, shortcuts] : entries) {
    if (out.size() >= limit) break;
    if (is_valid_keyboard_shortcut_entry(action, shortcuts)) out[action] = shortcuts;
  }
  return out;
}

template <class Out = std::map<std::string, std::string>, class Entries>
Out sanitize_connector_preferences(const Entries& entries,
                                   std::size_t limit = kConnectorPreferenceLimit) {
  Out out;
  for (const auto& [destination, connector] : entries) {
    if (out.size() >= limit) break;
    if (auto kept = sanitize_connector_preference(destination, connector))
      out[std::move(kept->first)] = std::move(kept->second);
  }
  return out;
}

template <class Out = std::map<std::string, std::vector<std::string>>, class Entries>
Out sanitize_expanded_folders(const Entries& entries,
                              const std::vector<std::string>& recent_folders) {
  Out out;
  for (const auto& [root, folders] : entries)
    if (auto kept = sanitize_expanded_folder_entry(root, folders, recent_folders))
      out[std::move(kept->first)] = std::move(kept->second);
  return out;
}

// The entries of a JSON object whose value is a text, in the object's order
// (connector preferences as read from settings.json); others are skipped.
std::vector<std::pair<std::string, std::string>> collect_text_entries(const json::Value& object);
// The entries of a JSON object whose value is a number, as doubles, in order
// (scroll positions as read from settings.json); others are skipped.
std::vector<std::pair<std::string, double>> collect_number_entries(const json::Value& object);

// Scroll positions (folder -> number), from typed entries or collect_number_entries.
template <class Out = std::map<std::string, double>, class Entries>
Out sanitize_scroll_positions(const Entries& entries,
                              const std::vector<std::string>& recent_folders,
                              std::size_t limit = kScrollPositionLimit) {
  Out out;
  for (const auto& [folder, position] : entries) {
    if (out.size() >= limit) break;
    if (names_recent_folder(folder, recent_folders))
      out[folder] = sanitize_scroll_position(static_cast<double>(position));
  }
  return out;
}

template <class Out = std::map<std::string, std::string>, class Entries>
Out sanitize_csv_value_mappings(const Entries& entries,
                                std::size_t limit = kCsvValueMappingLimit) {
  Out out;
  for (const auto& [key, value] : entries) {
    if (out.size() >= limit) break;
    if (auto kept = sanitize_csv_value_mapping(key, value))
      out[std::move(kept->first)] = std::move(kept->second);
  }
  return out;
}

// Removes every entry equal to `folder` (A-Z and a-z alike); the caller then puts
// the folder in its place.
void remove_recent_folder_entry(std::vector<std::string>& recent_folders, std::string_view folder);

// Keeps, in order, the CSV export columns whose `field` is a known field name.
template <class Column>
void retain_known_entries(std::vector<Column>& columns) {
  std::erase_if(columns, [](const Column& c) { return !is_known_csv_column_field(c.field); });
}

}  // namespace quillet::settings
