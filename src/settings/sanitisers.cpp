/*
 * Holds the per-entry rules behind the collection templates in the header, which call them for
 * each pair and keep or drop the entry by the result. Shortcuts are split at "+" and judged by
 * their last token and the modifiers before it. Folder rules compare either normalised folder keys
 * or the texts with ASCII case ignored, and text rules trim and cut by character. Two collectors
 * turn JSON objects into the typed pairs that those templates take. No state is kept between
 * calls.
 */
#include "settings/sanitisers.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace quillet::settings {

namespace {

// Length in bytes of the character at s[i]; an ill-formed byte counts as one
// character (the one U+FFFD that decode_utf8 gives for it).
std::size_t char_length(std::string_view s, std::size_t i) {
  // If the 0 of an ill-formed byte were passed on, truncate_chars would stay at that byte and lose
  // the text after it.
  std::size_t len = utf8_sequence_length(s, i);
  return len == 0 ? 1 : len;
}


bool is_connector_id_text(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Keeps empty tokens and returns at least one: "Mod++KeyS" gives "Mod", "" and "KeyS", and an
// empty text gives one empty token. Callers may therefore take back() without a check.
std::vector<std::string_view> split_plus(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = s.find('+', start);
    if (plus == std::string_view::npos) {
      tokens.push_back(s.substr(start));
      return tokens;
    }
    tokens.push_back(s.substr(start, plus - start));
    start = plus + 1;
  }
}

// Keys are grouped by the modifiers they need, which is_valid_keyboard_shortcut decides for each
// kind.
enum class KeyKind { Character, Space, Backspace, Delete, Function, Unknown };

// Names are matched exactly, case included. function_number is written only when the result is
// Function; otherwise the caller's value stays.
KeyKind key_kind(std::string_view key, int& function_number) {
  static constexpr std::array<std::string_view, 5> kPunctuation = {"Period", "Comma", "Slash",
                                                                   "Minus", "Equal"};
  if (key == "Space") return KeyKind::Space;
  if (key == "Backspace") return KeyKind::Backspace;
  if (key == "Delete") return KeyKind::Delete;
  if (std::find(kPunctuation.begin(), kPunctuation.end(), key) != kPunctuation.end())
    return KeyKind::Character;
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
    return KeyKind::Character;
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9')
    return KeyKind::Character;
  // "F0" and "F01" fail here on their first digit. "F13" to "F99" get as far as the number, miss
  // the range and end as Unknown.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    int n = key[1] - '0';
    if (key.size() == 3) {
      if (key[2] < '0' || key[2] > '9') return KeyKind::Unknown;
      n = n * 10 + (key[2] - '0');
    }
    if (n >= 1 && n <= 12) {
      function_number = n;
      return KeyKind::Function;
    }
  }
  return KeyKind::Unknown;
}

}  // namespace

// A value that is not an object gives an empty list, the same as an object without entries.
std::vector<std::pair<std::string, std::string>> collect_text_entries(const json::Value& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const json::Object* o = object.if_object())
    for (const auto& [key, value] : *o)
      if (const std::string* text = value.if_string()) out.emplace_back(key, *text);
  return out;
}

std::vector<std::pair<std::string, double>> collect_number_entries(const json::Value& object) {
  std::vector<std::pair<std::string, double>> out;
  if (const json::Object* o = object.if_object()) {
    for (const auto& [key, value] : *o) {
      // Each number kind has its own accessor. Integers beyond 2^53 may be rounded by the
      // conversion to double.
      switch (value.kind()) {
        case json::Kind::U64: out.emplace_back(key, static_cast<double>(value.as_u64())); break;
        case json::Kind::I64: out.emplace_back(key, static_cast<double>(value.as_i64())); break;
        case json::Kind::F64: out.emplace_back(key, value.as_f64()); break;
        default: break;
      }
    }
  }
  return out;
}

// The last token is the key and those before it are modifiers, in either order: "Mod+Shift+KeyS"
// and "Shift+Mod+KeyS" both pass. A lone key has one token, so the loop is skipped.
bool is_valid_keyboard_shortcut(std::string_view shortcut) {
  std::vector<std::string_view> tokens = split_plus(shortcut);
  bool has_mod = false, has_shift = false;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string_view m = tokens[i];
    if (m == "Mod")
      has_mod = true;
    else if (m == "Shift")
      has_shift = true;
    else
      return false;  // "Alt", empty tokens and anything else
  }
  bool has_modifiers = tokens.size() > 1;
  if (has_modifiers && tokens.size() > 3) return false;
  int fn = 0;
  switch (key_kind(tokens.back(), fn)) {
    case KeyKind::Character:
    case KeyKind::Space:
      // Shift alone is not enough, because Shift with a character key is ordinary typing.
      return has_mod;
    case KeyKind::Backspace:
      return has_mod;
    case KeyKind::Delete:
      return true;  // alone, with Shift or with Mod
    case KeyKind::Function:
      if (has_mod || has_shift) return true;
      // Without a modifier F1, F4, F11 and F12 are refused, while F5 passes; "Shift+F4" has
      // already passed above.
      return fn != 1 && fn != 4 && fn != 11 && fn != 12;
    case KeyKind::Unknown:
      return false;
  }
  return false;
}

bool is_valid_keyboard_shortcut_entry(std::string_view action_id,
                                      const std::vector<std::string>& shortcuts) {
  if (action_id.size() > 80) return false;
  if (!std::all_of(action_id.begin(), action_id.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '.'; }))
    return false;
  // An empty list is valid, so an action can be stored with no shortcut at all.
  if (shortcuts.size() > 2) return false;
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    const std::string& s = shortcuts[i];
    if (s.size() > 50) return false;
    // Searches only the shortcuts before this one, so the first use passes and an exact repeat
    // rejects the whole entry.
    if (std::find(shortcuts.begin(), shortcuts.begin() + static_cast<std::ptrdiff_t>(i), s) !=
        shortcuts.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
    if (!is_valid_keyboard_shortcut(s)) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> sanitize_connector_preference(
    std::string_view destination_id, std::string_view connector_id) {
  std::string key = trim_unicode_whitespace(destination_id);
  // Only the key is lower-cased; the connector id keeps its case. Destinations that differ just in
  // case thus share one key, and in sanitize_connector_preferences the later one replaces the
  // earlier.
  for (char& c : key) c = ascii_lower(c);
  std::string value = trim_unicode_whitespace(connector_id);
  if (!is_connector_id_text(key) || !is_connector_id_text(value)) return std::nullopt;
  return std::make_pair(std::move(key), std::move(value));
}

std::optional<std::pair<std::string, std::string>> sanitize_csv_value_mapping(
    std::string_view key, std::string_view value) {
  // Trimmed before the cut, so leading blanks do not count towards the 80. Long keys that agree in
  // their first 80 characters become the same key.
  std::string k = truncate_chars(trim_unicode_whitespace(key), 80);
  if (k.empty()) return std::nullopt;
  return std::make_pair(std::move(k), truncate_chars(value, 180));
}

std::optional<std::pair<std::string, std::vector<std::string>>> sanitize_expanded_folder_entry(
    std::string_view root, const std::vector<std::string>& folders,
    const std::vector<std::string>& recent_folders) {
  // Paths are compared by folder key, but the result carries the original texts: the root as the
  // recent list spells it, the folders as they were given.
  std::string root_key = folder_key(root);
  auto recent = std::find_if(recent_folders.begin(), recent_folders.end(),
                             [&](const std::string& r) { return folder_key(r) == root_key; });
  if (recent == recent_folders.end()) return std::nullopt;
  // The slash keeps siblings out: with the root key "/a/pics", "/a/pics/x" is under it and
  // "/a/pics2" is not.
  std::string under = root_key + "/";
  std::vector<std::string> kept;
  std::vector<std::string> kept_keys;
  for (const std::string& f : folders) {
    std::string key = folder_key(f);
    if (key != root_key && !key.starts_with(under)) continue;
    // Of several spellings with one key, the first is kept.
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    kept_keys.push_back(std::move(key));
    kept.push_back(f);
  }
  // A recent root is returned even when none of its folders was kept, with an empty list.
  return std::make_pair(*recent, std::move(kept));
}

bool names_recent_folder(std::string_view key, const std::vector<std::string>& recent_folders) {
  return std::any_of(recent_folders.begin(), recent_folders.end(),
                     [&](const std::string& r) { return ascii_case_insensitive_equal(key, r); });
}

double sanitize_scroll_position(double value) {
  // NaN needs its own test, since comparing it with 0 is false. Positive infinity passes
  // unchanged.
  if (std::isnan(value) || value < 0) return 0;
  return value;
}

// The match is exact, case included; retain_known_entries removes any column whose field is not
// listed here.
bool is_known_csv_column_field(std::string_view field) {
  static constexpr std::array<std::string_view, 24> kFields = {
      "assetId",     "fileName",   "filePath",       "title",        "description",
      "keywords",    "categories", "country",        "dateTaken",    "editorial",
      "mature",      "aiGenerated", "aiGeneratedPeople", "loopedVideo", "alphaChannel",
      "asIllustration", "render3d", "licenseWEl",    "licensePEl",   "licenseSREl",
      "licenseSRElPrice", "releases", "empty",       "static"};
  return std::find(kFields.begin(), kFields.end(), field) != kFields.end();
}


// Steps over whole characters, so the cut never splits a UTF-8 sequence: "é€a" cut to 2 characters
// keeps 2 + 3 = 5 bytes. A shorter text comes back whole.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += char_length(text, i);
  return std::string(text.substr(0, i));
}

// Every match goes, not just the first: a list with both "/A" and "/a" loses both, so the caller's
// append leaves one entry.
void remove_recent_folder_entry(std::vector<std::string>& recent_folders, std::string_view folder) {
  std::erase_if(recent_folders,
                [&](const std::string& r) { return ascii_case_insensitive_equal(r, folder); });
}

}  // namespace quillet::settings
