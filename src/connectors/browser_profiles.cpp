#include "connectors/browser_profiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "lib/errors.h"
#include "lib/file_io.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "profile/data_root.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;

// The entries of `folder` in listing order, or none when it cannot be listed.
std::optional<std::vector<std::string>> list_entries(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  return out;
}

// The account's folder under every connector folder of the profiles root. Reached
// by its path, links on the way included: it is named by the account's own id and
// removed at the user's asking, and a browser profile left behind would keep the
// account's logins (the sweeps that pick names by their spelling walk without
// following links instead).
std::vector<fs::path> account_folders(const ProfileLayout& profile, std::string_view account_id) {
  std::vector<fs::path> out;
  const fs::path root = profile.automation_profiles_dir();
  for (const std::string& name : list_entries(root).value_or(std::vector<std::string>{})) {
    // A link there is moved or removed as the link itself, never followed.
    const fs::path folder = root / name / account_id;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) out.push_back(folder);
  }
  return out;
}

}  // namespace

bool is_profile_folder_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<fs::path> automation_profile_dir(const ProfileLayout& profile, std::string_view connector_id) {
  if (!is_profile_folder_id(connector_id)) return fail_code_only(err::automationJobNotRunnable);
  return profile.automation_profiles_dir() / connector_id;
}

Result<fs::path> account_profile_dir(const ProfileLayout& profile, std::string_view connector_id,
                                     std::string_view account_id) {
  if (!is_profile_folder_id(account_id)) return fail_code_only(err::destinationAccountNotFound);
  return QTRY(automation_profile_dir(profile, connector_id)) / account_id;
}

Status move_profiles_to_trash(FileIo& io, const ProfileLayout& profile, const std::vector<fs::path>& paths) {
  const fs::path trash = profile.profile_trash_dir();
  std::error_code ignored;
  // What an earlier failed deletion left behind. remove_all never follows links.
  fs::remove_all(trash, ignored);
  if (paths.empty()) return ok_status();
  const fs::path batch = trash / new_uuid_v4_hex();
  if (std::error_code ec = io.create_folders(batch, Durability::replace))
    return Error{coded_error_io(err::browserProfileResetFailed, ec)};
  int failed = 0;
  for (std::size_t i = 0; i < paths.size() && failed == 0; ++i)
    failed = io.rename(paths[i], batch / std::to_string(i), Durability::replace);
  fs::remove_all(batch, ignored);
  if (failed) return Error{coded_error_io(err::browserProfileResetFailed, failed)};
  return ok_status();
}

Status reset_connector_profile(FileIo& io, const ProfileLayout& profile, std::string_view connector_id) {
  const fs::path folder = QTRY(automation_profile_dir(profile, connector_id));
  const std::optional<std::vector<std::string>> names = list_entries(folder);
  if (!names) return ok_status();
  std::vector<fs::path> collected;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0) continue;
    // Account profiles stay; a link is collected whatever its name.
    if (S_ISDIR(st.st_mode) && is_uuid_text(name)) continue;
    collected.push_back(folder / name);
  }
  return move_profiles_to_trash(io, profile, collected);
}

Status reset_account_profile(FileIo& io, const ProfileLayout& profile, std::string_view account_id) {
  if (!is_profile_folder_id(account_id)) return fail_code_only(err::destinationAccountNotFound);
  return move_profiles_to_trash(io, profile, account_folders(profile, account_id));
}

Status delete_account_profiles(const ProfileLayout& profile, std::string_view account_id) {
  if (!is_profile_folder_id(account_id)) return fail_code_only(err::destinationAccountNotFound);
  for (const fs::path& folder : account_folders(profile, account_id)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return Error{coded_error_io(err::destinationAccountDeleteFailed, ec)};
  }
  return ok_status();
}

}  // namespace quillet::connectors
