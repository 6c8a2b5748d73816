#pragma once
// Folders reached by descriptor, each step opened without following a link, for
// sweeps that remove what they find: a link put at any folder on the way (to
// another profile's folder, to the user's files) leads nowhere, and a removal
// never reaches through one.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace quillet::platform {

// The folder at `path` opened by that path (a link on the way followed, as a
// user's path is), close-on-exec; invalid with errno set otherwise.
UniqueFd open_folder(const std::filesystem::path& path);

// The folder `below` (a relative path) inside `root`: `root` opened as given,
// every step of `below` without following a link. Invalid, with errno set, when a
// step is missing, is a link or no folder (ENOTDIR: Linux answers a link so where
// a folder must be), or `below` climbs out ("..", an absolute path: EINVAL).
UniqueFd open_folder_below(const std::filesystem::path& root, const std::filesystem::path& below);
// The same below the open folder `dir_fd` (itself again, opened anew, for an empty
// `below`).
UniqueFd open_folder_below_at(int dir_fd, const std::filesystem::path& below);

// The folder `folder` (a path inside `root`, as the profile's paths are) reached
// from `root` as open_folder_below does; invalid with EINVAL when `folder` is not
// inside `root`.
UniqueFd open_folder_inside(const std::filesystem::path& root, const std::filesystem::path& folder);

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
// followed). Nothing there is no error. A mount point met on the way (another
// file system, or a folder bound there, of the same file system too) is never
// entered: it stays with what it holds, and the answer is EXDEV. 0 or the errno of
// the first failure; what could be removed is gone even then.
int remove_tree_at(int dir_fd, const std::string& name);

// Removes `path` (a path inside `root`) as remove_tree_at does, its folder reached
// from `root` as open_folder_inside does: when a link or no folder is on the way,
// nothing is removed and the answer is that step's errno (ENOTDIR, EINVAL). A
// missing `path` or folder on the way is no error.
int remove_tree_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Removes the file (or link) `path` inside `root`, never a folder (EISDIR), its
// folder reached as remove_tree_inside reaches it, with the same answers.
int remove_file_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// A working folder inside `root` that goes, with all it holds, when this does
// (remove_tree_inside); what cannot go stays.
class FolderRemovedOnExit {
 public:
  FolderRemovedOnExit(std::filesystem::path root, std::filesystem::path path)
      : root_(std::move(root)), path_(std::move(path)) {}
  ~FolderRemovedOnExit() { (void)remove_tree_inside(root_, path_); }
  FolderRemovedOnExit(const FolderRemovedOnExit&) = delete;
  FolderRemovedOnExit& operator=(const FolderRemovedOnExit&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

// The lock of a folder open as `folder_fd`, taken without waiting or, with `wait`,
// once it is free. It is flock's, so it belongs to that open of the folder, not to
// the process: another open, in this process or another, is refused it, and it
// goes with the open's last descriptor (a kill included). 0 once held;
// EWOULDBLOCK while another open holds it; another errno where the file system
// keeps no such locks (EINVAL, ENOLCK, EOPNOTSUPP, EBADF over NFS).
int lock_folder(int folder_fd, bool wait);

// Whether the entry `name` of `dir_fd`, itself and not what a link names, is the
// folder open as `folder_fd`.
bool names_folder(int dir_fd, const std::string& name, int folder_fd);

// Removes the folder `name` of `dir_fd` with everything in it only when its lock
// (lock_folder) can be taken at once, holding it while the folder goes: a folder
// another open holds stays. It crosses no mount point, as remove_tree_at. 0 once
// removed or when nothing is there; EWOULDBLOCK while held; ENOTDIR when `name` is
// no folder (a link stays as it is); EXDEV when it is a mount point;
// the lock's errno where the file system keeps no locks (the folder stays); else
// the errno of the first failure.
int remove_unlocked_folder_at(int dir_fd, const std::string& name);

}  // namespace quillet::platform
