/*
 * Checks that a path names an existing directory, then makes it the newest recent folder in a
 * single settings update, so that the list, the last folder and the scroll positions change
 * together.
 */
#include "settings/recent_folders.h"

#include <sys/stat.h>

#include "lib/errors.h"
#include "settings/sanitisers.h"
#include "settings/settings_store.h"

namespace quillet {

Result<AppSettings> push_recent_folder(SettingsStore& store, std::string_view folder) {
  std::string path(folder);
  struct stat st {};
  // An embedded NUL is refused first: stat would read only the text before it and could accept
  // another folder.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail_coded(err::folderMissing, folder);

  return store.update([&](AppSettings& s) -> Status {
    settings::remove_recent_folder_entry(s.recent_folders, folder);
    s.recent_folders.push_back(path);
    if (s.recent_folders.size() > kRecentFolderLimit)
      s.recent_folders.erase(s.recent_folders.begin(),
                            s.recent_folders.end() - static_cast<std::ptrdiff_t>(kRecentFolderLimit));
    s.last_folder = path;
    // Runs after the list is cut, so the position of a folder just pushed out goes too.
    std::erase_if(s.workspace_scroll_positions, [&](const auto& entry) {
      return !settings::names_recent_folder(entry.first, s.recent_folders);
    });
    return {};
  });
}

}  // namespace quillet
