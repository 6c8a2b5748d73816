#pragma once
// The browser-profile folders of connectors: one per connector under
// automation/profiles, and inside it one per account (named by the account's
// UUID). Resetting a profile moves its content through automation/profile-trash and
// deletes it there; nothing here looks at the runner, whose callers refuse while a
// connector runs.

#include <filesystem>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quillet {
class FileIo;
class ProfileLayout;
}

namespace quillet::connectors {

// Not empty, and only a-z, 0-9 and "-".
bool is_profile_folder_id(std::string_view id);

// automation/profiles/<connector id>; an unacceptable id is automationJobNotRunnable.
Result<std::filesystem::path> automation_profile_dir(const ProfileLayout& profile, std::string_view connector_id);
// automation/profiles/<connector id>/<account id>; an unacceptable account id is
// destinationAccountNotFound (checked first).
Result<std::filesystem::path> account_profile_dir(const ProfileLayout& profile, std::string_view connector_id,
                                                  std::string_view account_id);

// Empties the connector's own profile but keeps its account folders (sub-folders
// named by a UUID). A connector that never ran has nothing to reset.
Status reset_connector_profile(FileIo& io, const ProfileLayout& profile, std::string_view connector_id);
// Resets the account's profile under every connector.
Status reset_account_profile(FileIo& io, const ProfileLayout& profile, std::string_view account_id);
// Deletes the account's profile under every connector.
Status delete_account_profiles(const ProfileLayout& profile, std::string_view account_id);
// Renames the paths into one fresh batch folder of the trash, then deletes the
// batch; stops at the first path that cannot be moved. The moves are steps of `io`.
Status move_profiles_to_trash(FileIo& io, const ProfileLayout& profile,
                              const std::vector<std::filesystem::path>& paths);

}  // namespace quillet::connectors
