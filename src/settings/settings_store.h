#pragma once
// Reading and writing `settings.json`. Reading is tolerant (a usable document never
// fails: a missing, misspelt, mistyped or out-of-range value takes its default or is
// clamped); writing normalises every value, merges into the document on disk so
// that members this program does not know keep their places, and replaces the file
// atomically. Settings are read afresh on every use; nothing is cached.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/json/value.h"
#include "lib/program_environment.h"
#include "lib/result.h"
#include "models/settings/app_settings.h"

namespace quillet {

// --- reading -----------------------------------------------------------------

// Reads a settings document's text; never fails (text that is not a JSON object
// gives the default record).
AppSettings read_disk_settings(std::string_view text);

// "uk", "en" or "ru" from the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG
// (cut at "_", "-" or "."), else "en".
std::string platform_ui_language(const ProgramEnvironment& environment);

// --- writing -----------------------------------------------------------------

// The values as they are written: every per-key rule applied.
AppSettings normalize_settings_for_write(AppSettings settings);
// The on-disk form of normalised settings: FormatVersion 1 and the 38 settings under
// their PascalCase keys, in table order, absent values as null.
json::Value serialize_disk_settings(const AppSettings& normalised);

// The settings file of one profile and the lock that every read-modify-write of it
// holds, so two overlapping updates cannot lose either change.
class SettingsStore {
 public:
  // The environment gives the language a profile without a settings file starts in;
  // `io` carries the settings file's writes to the disk and outlives the store.
  SettingsStore(std::filesystem::path data_root, const ProgramEnvironment& environment, FileIo& io);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& data_root() const { return data_root_; }

  // The settings of the data root. No file: the default record with the language of
  // the user's environment. Errors: "settingsRead|..." for an unreadable or non-UTF-8
  // file, and the format-version errors ("profileUpgrade|...", "profileNewer").
  Result<AppSettings> load() const;
  // Normalises a copy, merges it into the existing document and writes the file.
  // Errors: "settingsDirectory|...", "settingsRead|...", the format-version errors of
  // the existing document (which is then never overwritten), and the atomic write's
  // "settingsWrite|...".
  Status write(const AppSettings& settings);
  // Loads the settings, lets `change` edit them and writes them back, all under the
  // file lock. Returns the record as changed (before write normalisation).
  Result<AppSettings> update(const std::function<Status(AppSettings&)>& change);

  // The lock every read-modify-write of the file holds. Not recursive: write() and
  // update() take it themselves.
  std::unique_lock<std::mutex> lock_file();

  // Where a saved upload slot limit goes (the host transfer's slot limit). Set once
  // at start-up; called after every successful save with the saved value.
  void set_ftp_parallel_uploads_listener(std::function<void(int32_t)> listener);

 private:
  void notify_saved(const AppSettings& written);

  const std::filesystem::path data_root_;
  const std::string platform_language_;
  FileIo& io_;
  std::mutex file_mutex_;
  std::mutex listener_mutex_;
  std::function<void(int32_t)> ftp_listener_;
};

}  // namespace quillet
