#include "settings/app_update_preferences.h"

#include <errno.h>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "models/catalog/marker_time.h"
#include "lib/read_file.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros that fits 64 bits.
bool numeric_identifier(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  if (s.size() == 20 && s > "18446744073709551615") return false;
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release part a
// purely numeric identifier may not have leading zeros.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      if (!is_digit(c)) numeric = false;
    }
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  size_t plus = text.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!identifiers(build, false)) return false;
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return false;
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  return numeric_identifier(text.substr(0, d1)) &&
         numeric_identifier(text.substr(d1 + 1, d2 - d1 - 1)) &&
         numeric_identifier(text.substr(d2 + 1));
}

// The grammar by which marker times are ordered; 60 seconds admits a leap second.
bool is_rfc3339_date_time(std::string_view text) { return models::parse_rfc3339(text).has_value(); }

Status validate_app_update_preferences(const AppUpdatePreferences& prefs) {
  auto invalid = [] { return fail(std::string(kAppUpdatePreferencesInvalid)); };
  auto version_ok = [](const std::optional<std::string>& v) {
    return !v || (v->size() <= 100 && is_semantic_version(*v));
  };
  if (!version_ok(prefs.skipped_version)) return invalid();
  if (!version_ok(prefs.reminder_version)) return invalid();
  if (prefs.reminder_version.has_value() != prefs.remind_after.has_value()) return invalid();
  if (prefs.remind_after && (prefs.remind_after->size() > 64 || !is_rfc3339_date_time(*prefs.remind_after)))
    return invalid();
  return {};
}

Result<AppUpdatePreferences> load_app_update_preferences(const fs::path& data_root) {
  fs::path file = data_root / "cloud" / "app-update-preferences.json";
  std::string bytes;
  if (int err = read_whole_file(file, bytes)) {
    if (err == ENOENT) return AppUpdatePreferences{};
    return fail(io_error_to_string(err));
  }
  AppUpdatePreferences prefs = QTRY(app_update_preferences_from_json_text(bytes));
  QTRY(validate_app_update_preferences(prefs));
  return prefs;
}

Status write_app_update_preferences(const fs::path& data_root, const AppUpdatePreferences& prefs) {
  QTRY(validate_app_update_preferences(prefs));
  fs::path dir = data_root / "cloud";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_to_string(ec));
  return write_file_atomic(dir / "app-update-preferences.json", app_update_preferences_json(prefs));
}

std::string app_update_preferences_json(const AppUpdatePreferences& prefs) {
  return serialize_app_update_preferences(prefs);
}

}  // namespace quillet
