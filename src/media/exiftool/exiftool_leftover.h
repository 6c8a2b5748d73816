#pragma once
// ExifTool writes a file through "<file>_exiftool_tmp" beside it and renames that
// over the file at the end. When the rename fails, ExifTool (under
// -overwrite_original) removes the file and renames again; when that fails too,
// the temporary file is all that is left of the file. An ExifTool that dies in
// between leaves the temporary file, and every later ExifTool write of the file
// then refuses ("Temporary file already exists").
//
// No look at the disk alone tells such a leftover from a live writer's file: a
// live ExifTool holds nothing open between the close of its temporary file and its
// rename, and it opens that file without O_EXCL, so two ExifTools that start on
// one file together can share it. So every ExifTool write of this program, in
// every instance and profile, holds ExifToolWriteLock over the folders of the
// files it writes from its look at their temporary files to the end of its
// ExifTool run: while a folder is locked, no ExifTool of a live run of the program
// writes there but the holder's own, and no two start on one file together. Under
// that lock a temporary file is removed only when
// - it is a regular file with one name, of this process's user: the descriptors
//   of another user's processes are hidden from us, and a process of ours could
//   hold the file through another name unseen. Root too keeps another user's
//   leftover, as the other sweeps do;
// - the file it is beside is still there: after ExifTool's fall-back the
//   temporary file may be the last copy of the file;
// - no process holds it open; and
// - no ExifTool that the lock does not cover is alive as this user: one started
//   outside the program (it carries no run mark) or left running by a killed run
//   (a dead run's mark), unless what it was told to work on (its arguments, and
//   the lines of the argument files it reads) names nothing in the file's folder
//   nor that folder or one above it. One that reads its arguments from a pipe or
//   from an argument file that cannot be read may be writing any file. The
//   ExifTools of live runs write only under the lock, so an idle one of another
//   instance blocks nothing, and an unrelated ExifTool at work elsewhere neither.
// Otherwise the temporary file stays and the write of the file fails, naming it.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quillet::media::exiftool {

// "<full_path>_exiftool_tmp".
std::string exiftool_leftover_path(std::string_view full_path);

// The locks of the folders of the files one ExifTool write (or rollback) works
// on. Each is flock's lock of the folder's own descriptor, opened close-on-exec
// so that no child keeps it, and it goes with this object: nothing is left beside
// the user's files. The folders are locked in the order of their device and
// inode, the same in every instance, so that two writes never wait for each
// other; a folder this thread holds already (the rollback inside a write) is held
// again without a second open, which flock would refuse even in one process.
class ExifToolWriteLock {
 public:
  // Locks the folder of each of `files`, waiting while another open holds one
  // (another instance's write there, or another thread's). A stop ends the wait
  // with `automationPreparationCancelled`. A folder that cannot be opened or
  // locked (gone, unreadable, a file system that keeps no locks) is held as it
  // is: no temporary file there is removed.
  static Result<ExifToolWriteLock> take(const std::vector<std::string>& files, std::stop_token stop);

  ExifToolWriteLock(ExifToolWriteLock&&) noexcept;
  ExifToolWriteLock& operator=(ExifToolWriteLock&&) noexcept;
  ~ExifToolWriteLock();

  // Looks at ExifTool's temporary file beside `full_path` (one of the files the
  // lock was taken for) and removes it when it is a leftover, under the rule
  // above; a removal is logged on standard error. Nothing when nothing is in the
  // way any more; the text of a temporary file that stays (it names the file, and
  // why it stays); an error when the file could not be looked at, the processes
  // could not be looked into, or the removal failed.
  Result<std::optional<std::string>> clear_leftover(const std::string& full_path) const;

  struct Folder;

 private:
  ExifToolWriteLock() = default;
  std::vector<std::pair<std::string, std::shared_ptr<Folder>>> folders_;  // by the folder's path as given
};

}  // namespace quillet::media::exiftool
