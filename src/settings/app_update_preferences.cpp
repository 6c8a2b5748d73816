#include "settings/app_update_preferences.h"

#include <errno.h>

#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "profile/data_root.h"
#include "profile/profile_fs.h"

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

// Exactly `n` digits at text[pos]; advances pos.
bool digits(std::string_view text, size_t& pos, size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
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

bool is_rfc3339_date_time(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return false;
  ++pos;
  if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second))
    return false;
  // 60 admits a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos >= text.size()) return false;
  char z = text[pos];
  if (z == 'Z' || z == 'z') return pos + 1 == text.size();
  if (z != '+' && z != '-') return false;
  ++pos;
  int off_h, off_m;
  if (!digits(text, pos, 2, off_h) || !expect(text, pos, ':') || !digits(text, pos, 2, off_m))
    return false;
  return off_h <= 23 && off_m <= 59 && pos == text.size();
}

Status validate_app_update_preferences(const AppUpdatePreferences& prefs) {
  auto invalid = [] { return fail(std::string(kAppUpdatePreferencesInvalid)); };
  auto version_ok = [](const std::optional<std::string>& v) {
    return !v || (v->size() <= 100 && is_semantic_version(*v));
  };
  if (!version_ok(prefs.skippedVersion)) return invalid();
  if (!version_ok(prefs.reminderVersion)) return invalid();
  if (prefs.reminderVersion.has_value() != prefs.remindAfter.has_value()) return invalid();
  if (prefs.remindAfter && (prefs.remindAfter->size() > 64 || !is_rfc3339_date_time(*prefs.remindAfter)))
    return invalid();
  return {};
}

Result<AppUpdatePreferences> load_app_update_preferences_in(const fs::path& data_root) {
  fs::path file = data_root / "cloud" / "app-update-preferences.json";
  std::string bytes;
  if (int err = profile_fs::read_whole_file(file, bytes)) {
    if (err == ENOENT) return AppUpdatePreferences{};
    return fail(io_error_to_string(err));
  }
  AppUpdatePreferences prefs = QTRY(app_update_preferences_from_json_text(bytes));
  QTRY(validate_app_update_preferences(prefs));
  return prefs;
}

Result<AppUpdatePreferences> load_app_update_preferences() {
  fs::path root = QTRY(data_root_dir());
  return load_app_update_preferences_in(root);
}

Status write_app_update_preferences_in(const fs::path& data_root, const AppUpdatePreferences& prefs) {
  QTRY(validate_app_update_preferences(prefs));
  fs::path dir = data_root / "cloud";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_to_string(ec));
  return write_file_atomic(dir / "app-update-preferences.json", app_update_preferences_json(prefs));
}

Status write_app_update_preferences(const AppUpdatePreferences& prefs) {
  fs::path root = QTRY(data_root_dir());
  return write_app_update_preferences_in(root, prefs);
}

std::string app_update_preferences_json(const AppUpdatePreferences& prefs) {
  return serialize_app_update_preferences(prefs);
}

}  // namespace quillet
