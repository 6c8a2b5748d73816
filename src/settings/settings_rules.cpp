/*
 * Brings single settings values into their accepted form: a text outside its set takes the default
 * record's value, a number is clamped, and a list is filtered in its given order. The list
 * functions share one pattern, in which an entry is tested, checked against a set of those already
 * seen and then moved or copied to the result. The two profile id functions compare with the
 * profile list they are given, so callers have to normalise the profiles first. Nothing is kept
 * between calls except the constant default record.
 */
#include "settings/settings_rules.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "lib/path_keys.h"
#include "lib/text.h"
#include "settings/sanitisers.h"

namespace quillet::settings_rules {

namespace {

// What a value outside the accepted ones falls back to: the record's own default.
const AppSettings& record_defaults() {
  // Built once, on first use. Taking fallbacks from the record means a changed default in
  // AppSettings changes them too.
  static const AppSettings defaults;
  return defaults;
}

// Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 character
// match none of them.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string trim(std::string_view text) { return trim_unicode_whitespace(text); }

std::string cut_chars(std::string_view text, size_t n) { return settings::truncate_chars(text, n); }

std::string lower(std::string_view text) { return unicode_lower(text); }

// Case counts: "UK" falls back, which is why platform_ui_language lower-cases its tag before
// calling this.
std::string normalize_language(std::string_view value) {
  if (value == "uk" || value == "en" || value == "ru") return std::string(value);
  return record_defaults().language;
}

std::string normalize_theme(std::string_view value) {
  std::string lowered = ascii_lower(value);
  if (lowered == "dark" || lowered == "light" || lowered == "system") return lowered;
  return record_defaults().theme;
}

std::string normalize_sort_field(std::string_view value) {
  // The size has to match the number of names: a larger one would add empty entries, and an empty
  // value would then be accepted.
  static constexpr std::array<std::string_view, 15> kFields = {
      "name",     "type",       "size",      "title",      "random",
      "created",  "captured",   "modified",  "duration",   "readiness",
      "saveStatus", "fileStatus", "resolution", "orientation", "keywordCount"};
  for (std::string_view f : kFields)
    if (value == f) return std::string(value);
  return record_defaults().sort_field;
}

std::string normalize_sort_direction(std::string_view value) {
  if (value == "asc" || value == "desc") return std::string(value);
  return record_defaults().sort_direction;
}

// Clamps in 64 bits and narrows afterwards. With the range 1 to 10, 4294967297 gives 10; narrowed
// first it would wrap to 1. `lo` must not exceed `hi`.
int32_t clamp_i32(int64_t value, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, lo, hi));
}

// std::clamp would hand a NaN back, as both its comparisons are false, hence the separate test.
// Infinities end at the bounds.
double clamp_ui_scale(double value) {
  // NaN has no place in the range; it takes the default scale.
  if (value != value) return record_defaults().ui_scale;
  return std::clamp(value, kUiScaleMin, kUiScaleMax);
}

// For example {" Red ", "red", "", "Blue"} gives {"Red", "Blue"}. The limit counts kept entries,
// so blanks and duplicates use up none of it.
std::vector<std::string> sanitize_word_list(std::vector<std::string> words) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& w : words) {
    if (out.size() >= kMaxWords) break;
    std::string t = trim(w);
    if (t.empty()) continue;
    if (!seen.insert(lower(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<StopList> sanitize_stop_lists(std::vector<StopList> lists) {
  std::vector<StopList> out;
  std::unordered_set<std::string> ids;
  for (StopList& l : lists) {
    if (out.size() >= kMaxStopLists) break;
    std::string id = trim(l.id);
    std::string name = trim(l.name);
    // Tested before the id is recorded, so a list without a name does not block a later one with
    // the same id.
    if (id.empty() || name.empty()) continue;
    if (!ids.insert(id).second) continue;
    out.push_back(StopList{std::move(id), std::move(name), sanitize_word_list(std::move(l.words))});
  }
  return out;
}

std::vector<std::string> sanitize_identifier_list(std::vector<std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& raw : ids) {
    if (out.size() >= kMaxIdentifiers) break;
    std::string t = trim(raw);
    // The length is in bytes, which equals characters here because just ASCII passes the last
    // test.
    if (t.empty() || t.size() > 128 || !std::all_of(t.begin(), t.end(), is_identifier_char))
      continue;
    if (!seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> sanitize_collection_order(std::vector<std::string> names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& n : names) {
    // Trimming serves the blank test alone, so "A" and " A" stay two different entries.
    if (trim(n).empty()) continue;
    if (!seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> sanitize_selected_profile_ids(const std::vector<std::string>& ids,
                                                       const std::vector<CsvExportProfile>& profiles) {
  // The views point into `profiles`, which must stay unchanged while the set is in use.
  std::set<std::string_view> known;
  for (const auto& p : profiles) known.insert(p.id);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (out.size() >= kMaxSelectedCsvProfiles) break;
    if (!known.count(id) || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

std::optional<std::string> sanitize_active_profile_id(const std::optional<std::string>& id,
                                                      const std::vector<CsvExportProfile>& profiles) {
  if (!id) return std::nullopt;
  for (const auto& p : profiles)
    if (p.id == *id) return id;
  // An unknown id gives none; no other profile is chosen in its place.
  return std::nullopt;
}

}  // namespace quillet::settings_rules
