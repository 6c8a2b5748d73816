/*
 * Takes a profile folder from locked to usable, and words the message for when that fails. The
 * profile lock is held from the upgrade check to the return, and the marker of a profile with
 * existing data stands from before the first catalog change until the settings file is done.
 * Errors travel up as coded text, which translate_startup_error later splits again, relying on
 * nothing but that text and the settings file.
 */
#include "profile/open_profile.h"

#include <mutex>

#include "db/migrations/migrations.h"
#include "db/sqlite.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "platform/fs.h"
#include "profile/profile_backup.h"
#include "profile/profile_fs.h"
#include "profile/profile_upgrade.h"

namespace quillet {

namespace fs = std::filesystem;
using profile_fs::upgrade_io_error;

namespace {

// The callback is optional, and calling an empty std::function would throw.
void upgrade_stage(const OpenProfileOptions& options, std::string_view stage) {
  if (options.on_stage) options.on_stage(stage);
}

// The catalog work of an upgrade, on a private connection that waits a while on a
// locked database. Returns nothing; the connection closes on every path.
Status upgrade_catalog_and_settings(FileIo& io, const fs::path& profile_dir, bool backup_taken,
                                    const OpenProfileOptions& options) {
  fs::path data = profile_dir / "data";
  // SQLite does not create missing folders, so a new profile needs `data` before its catalog can
  // be opened.
  if (std::error_code ec = io.create_folders(data, Durability::journal)) return upgrade_io_error(data, ec);

  Result<db::Connection> opened = db::Connection::open(data / "quillet.db", db::OpenOptions{});
  if (!opened) return fail_coded(err::profileUpgrade, opened.error());
  db::Connection conn = std::move(opened).value();
  if (Status st = conn.set_busy_timeout(static_cast<int>(options.busy_timeout.count())); !st)
    return fail_coded(err::profileUpgrade, st.error());
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // made before the migration starts.
  if (Status st = conn.exec("PRAGMA foreign_keys=ON"); !st)
    return fail_coded(err::profileUpgrade, st.error());

  // Read ahead of the migration, because the VACUUM test below needs the version the catalog
  // arrived with.
  std::int64_t version_before = QTRY(db::read_user_version(conn));
  QTRY(db::ensure_catalog_migrated(conn));
  upgrade_stage(options, "catalog-migrated");
  QTRY(upgrade_settings_file(io, profile_dir / kSettingsFileName));
  upgrade_stage(options, "settings-upgraded");
  QTRY(db::ensure_catalog_current(conn));
  // With a backup, version 1 is compacted and version 2 is not; a new profile starts without a
  // backup and skips this whatever its version.
  if (backup_taken && version_before < 2) {
    if (Status st = conn.exec("VACUUM"); !st) return fail_coded(err::profileUpgrade, st.error());
  }
  conn.close();
  return {};
}

// The start-up translations of the error codes opening a profile produces.
struct Translation {
  ErrorCode code;
  std::string_view english, ukrainian;
};

// The profileUpgrade row must stay: translate_startup_error uses it for codes not listed here and
// would have a null pointer without it.
constexpr Translation kStartupTranslations[] = {
    {err::profileInUse,
     "This Quillet profile is already open. Close the other instance before upgrading or "
     "restoring data.",
     "Цей профіль Quillet вже відкрито. Закрийте інший екземпляр перед оновленням або "
     "відновленням даних."},
    {err::profileUpgrade,
     "Application data could not be upgraded. Restore a verified backup before retrying.",
     "Не вдалося оновити дані застосунку. Відновіть перевірену резервну копію перед повторною "
     "спробою."},
    {err::profileNewer,
     "These data were created by a newer Quillet format. Use a compatible version; no data "
     "were changed.",
     "Ці дані мають новіший формат Quillet. Використайте сумісну версію; дані не змінено."},
    {err::settingsWrite, "Could not save the settings file", "Не вдалося зберегти налаштування"},
};

// A file that cannot be read or parsed counts as "not English" rather than as an error, so a
// message can still be built when the settings are the problem. The match is exact: "EN" gives
// false.
bool settings_choose_english(const fs::path& profile_dir) {
  std::string text;
  if (read_whole_file(profile_dir / kSettingsFileName, text) != 0) return false;
  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return false;
  const json::Value* language = parsed->find("Language");
  return language && language->is_string() && language->as_string() == "en";
}

}  // namespace

Result<ProfileLock> open_profile(FileIo& io, const fs::path& profile_dir, const OpenProfileOptions& options) {
  ProfileLock lock = QTRY(lock_profile(io, profile_dir));
  if (options.on_locked) options.on_locked();
  bool needed = QTRY(check_profile_upgrade(profile_dir, false));
  if (!needed) return lock;

  // Either file alone counts as existing data, so settings without a catalog still get a backup.
  const bool is_new =
      !platform::path_exists(profile_dir / "data" / "quillet.db") && !platform::path_exists(profile_dir / kSettingsFileName);
  bool backup_taken = false;
  if (!is_new) {
    fs::path backup = QTRY(backup_profile(io, profile_dir));
    backup_taken = true;
    // Written after the backup because it names it; a backup that fails therefore leaves no
    // marker, and the next open can try again.
    QTRY(write_upgrade_marker(io, profile_dir, backup));
    upgrade_stage(options, "marker-written");
  }

  QTRY(upgrade_catalog_and_settings(io, profile_dir, backup_taken, options));

  if (backup_taken) {
    fs::path marker = profile_dir / kUpgradeMarkerFileName;
    if (int err = io.remove(marker, Durability::journal)) return upgrade_io_error(marker, err);
    // Without this flush a power loss could bring the marker back and block a profile whose
    // upgrade had finished.
    QTRY(profile_fs::fsync_dir(io, profile_dir));
  }
  return lock;
}

Status upgrade_settings_file(FileIo& io, const fs::path& settings_path) {
  if (!platform::is_plain_file(settings_path)) return {};
  // No settings writer runs yet: the profile opens before any command is served, and
  // the profile lock keeps every other process out.
  std::string text;
  if (int err = read_whole_file(settings_path, text))
    return fail(coded_error_io(err::profileUpgrade, err));
  // A current file returns before any rewrite, which makes a repeated run harmless.
  if (QTRY(read_settings_format_version(text)) == kSettingsFormatVersion) return {};

  Result<json::Value> parsed = json::parse_json_value(text);
  if (!parsed) return fail_coded(err::profileUpgrade, parsed.error());
  // Points into `parsed`, so the edits below are part of what the writer emits, along with the
  // members left untouched.
  json::Object* doc = parsed->if_object();
  if (!doc) return fail_coded(err::profileUpgrade, "Settings must be an object");
  doc->insert("FormatVersion", json::Value(kSettingsFormatVersion));
  // Both spellings are handled, and only the one member goes:
  // {"Cloud":{"updateChannel":"x","a":1}} becomes {"Cloud":{"a":1}}.
  for (std::string_view key : {"Cloud", "cloud"}) {
    if (json::Value* cloud = doc->find(key); cloud && cloud->is_object())
      cloud->as_object().erase("updateChannel");
  }
  json::Writer w(json::Writer::Style::Pretty);
  w.value(*parsed);
  // Checked before the replacement, so a failed serialization leaves the old file in place.
  if (!w.ok()) return fail_coded(err::profileUpgrade, w.error());
  return write_file_atomic(io, settings_path, w.str(), kUmaskFileMode);
}

std::string translate_startup_error(const fs::path& profile_dir, std::string_view error_text) {
  const bool english = settings_choose_english(profile_dir);
  std::string_view rest = error_text;
  if (rest.starts_with(kCodedErrorPrefix)) rest.remove_prefix(kCodedErrorPrefix.size());
  // Only the first bar splits, so the detail may contain more.
  // "quillet:localAppData|QUILLET_DATA_DIR must be absolute" gives the code "localAppData", which
  // has no row and takes the fallback sentence, and the rest as detail. Without a bar the whole
  // text is the code and the detail is empty.
  size_t bar = rest.find('|');
  std::string_view code = bar == std::string_view::npos ? rest : rest.substr(0, bar);
  std::string_view detail = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);

  const Translation* chosen = nullptr;
  const Translation* fallback = nullptr;
  for (const Translation& t : kStartupTranslations) {
    if (t.code.text() == code) chosen = &t;
    if (t.code == err::profileUpgrade) fallback = &t;
  }
  if (!chosen) chosen = fallback;
  std::string out(english ? chosen->english : chosen->ukrainian);
  out += "\n\n";
  out += path_to_text(profile_dir);
  out += "\n";
  out += detail;
  return out;
}

}  // namespace quillet
