#pragma once
// Folders reached by descriptor, each step opened without following a link, for
// sweeps that remove what they find: a link put at any folder on the way (to
// another profile's folder, to the user's files) leads nowhere, and a removal
// never reaches through one.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quillet::platform {

// The folder `below` (a relative path) inside `root`: `root` opened as given,
// every step of `below` without following a link. Invalid, with errno set, when a
// step is missing, is a link or no folder (ENOTDIR: Linux answers a link so where
// a folder must be), or `below` climbs out ("..", an absolute path: EINVAL).
UniqueFd open_folder_below(const std::filesystem::path& root, const std::filesystem::path& below);

// The entry `name` of the open folder `dir_fd`, opened as a folder without
// following a link; invalid with errno set otherwise.
UniqueFd open_folder_at(int dir_fd, const std::string& name);

struct FolderEntry {
  std::string name;
  // The entry's own type (a link is a symlink); not_found when it went meanwhile.
  std::filesystem::file_type type = std::filesystem::file_type::none;
};
// The entries of the open folder `dir_fd`, "." and ".." left out; 0 or the errno
// of the failure.
int list_folder_at(int dir_fd, std::vector<FolderEntry>& entries);

// Removes the entry `name` of the open folder `dir_fd`: a file or a link itself,
// or a folder with everything in it (a link met inside is removed, never
// followed). Nothing there is no error. 0 or the errno of the first failure; what
// could be removed is gone even then.
int remove_tree_at(int dir_fd, const std::string& name);

}  // namespace quillet::platform
