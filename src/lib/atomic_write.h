#pragma once
// Whole-file replacement that a reader never sees half-written: the content goes to
// a temporary sibling, is flushed to stable storage, renamed over the target, and
// the folder is flushed so the rename itself survives a power cut.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_io.h"
#include "lib/fs_sync.h"
#include "lib/result.h"

namespace quillet {

// Writes `content` as the complete new content of `target`. The temporary file is
// "<target file name>.<pid>.<counter>.tmp" in the target's folder; the folder is not
// created. On failure the temporary file is removed and the target keeps its old
// content (or stays absent). The folder flush after the rename is best effort: once
// the target has its new content the write is reported as done. Errors: code
// `settingsWrite`, detail the system's error text. `mode` is the permission of a
// newly written file (before the umask). Every step is a replace-grade step of `io`.
Status write_file_atomic(FileIo& io, const std::filesystem::path& target, std::string_view content,
                         mode_t mode);
// The same with the caller's temporary file name (a plain name in the target's
// folder, fresh for each write) and error code: a store with its own naming of
// leftovers and its own error code uses this one writer. Under
// FolderAtName::remove a folder at the target's or the temporary file's name is
// removed first, and one that cannot be removed is named in the error's detail
// (folder_in_the_way_text).
Status write_file_atomic(FileIo& io, const std::filesystem::path& target, std::string_view content,
                         std::string_view temp_name, ErrorCode code, mode_t mode,
                         FolderAtName folder = FolderAtName::refuse);

// The step of write_file_atomic that failed, with the system's error number: for a
// caller whose own error texts tell the write of the content from the rename.
enum class AtomicWriteStep { write, rename };
struct AtomicWriteFailure {
  AtomicWriteStep step = AtomicWriteStep::write;
  int os_error = 0;
};
// write_file_atomic with the caller's temporary name, reporting the failed step
// (a folder at the temporary file's name that cannot be removed fails the write,
// one at the target's the rename); none when the target has its new content.
std::optional<AtomicWriteFailure> write_file_atomic_steps(FileIo& io, const std::filesystem::path& target,
                                                          std::string_view content, std::string_view temp_name,
                                                          mode_t mode,
                                                          FolderAtName folder = FolderAtName::refuse);
// The path a failed step of write_file_atomic_steps concerned: the temporary file
// for the write, the target for the rename.
std::filesystem::path atomic_write_failed_path(const std::filesystem::path& target, std::string_view temp_name,
                                               AtomicWriteStep step);

// write_file_atomic_steps in two halves, for a caller that writes many files and
// lets their flushes overlap: each flush waits for the file system's journal, and
// flushes that overlap share its commits. stage_file_atomic writes the content to
// `temp` (a fresh sibling of the target, next_atomic_write_temp_path) without
// flushing it; publish_staged_file, on any thread, flushes it and renames it over
// the target, so that no reader meets the content under the target's name before
// it is on the disk. The folder is not flushed: after the rename the caller does
// that, or defers it (DeferredFolderFlushes), as write_file_atomic would. A failed
// half removes the temporary file.
std::optional<AtomicWriteFailure> stage_file_atomic(FileIo& io, const std::filesystem::path& temp,
                                                    std::string_view content, mode_t mode);
std::optional<AtomicWriteFailure> publish_staged_file(FileIo& io, const std::filesystem::path& temp,
                                                      const std::filesystem::path& target);

// While one is alive on a thread, the folder flush that write_file_atomic makes
// after its rename on that thread is left to it: it flushes every folder written to
// once, when it finishes or goes out of scope. That flush is best effort anyway;
// this is for a command that writes many files into one folder and reports its
// outcome only at its end. Inside another one on the same thread it leaves the
// flushes to the outer one. The flushes are replace-grade steps of `io`.
class DeferredFolderFlushes {
 public:
  explicit DeferredFolderFlushes(FileIo& io);
  ~DeferredFolderFlushes() { finish(); }
  DeferredFolderFlushes(const DeferredFolderFlushes&) = delete;
  DeferredFolderFlushes& operator=(const DeferredFolderFlushes&) = delete;

  // Flushes the folders (best effort) and ends the deferral; a second call does
  // nothing.
  void finish();
  // Takes a folder to flush at the end; false when no deferral is active on this
  // thread (the caller flushes it now).
  static bool defer(const std::filesystem::path& folder);

 private:
  FileIo& io_;
  bool active_ = false;
  std::vector<std::filesystem::path> folders_;
};

// The temporary name a write with the given process id and counter value uses;
// exposed so tests can tell leftovers of this mechanism from other files.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target,
                                             long pid, unsigned long long counter);

// The process id in a file name of that naming ("<name>.<pid>.<counter>.tmp", the
// name not empty); none for any other name. What a killed writer left behind is
// told by its id from what this process is writing.
std::optional<long> atomic_write_temp_pid(std::string_view file_name);

// The target's file name in a name of that naming whose writer is no longer alive:
// no process has its id any more. A process the system keeps this one from
// signalling counts as alive (another user's instance of the program, writing into
// a folder both use), and so does this process. None for every other name.
std::optional<std::string_view> stale_atomic_write_temp_target(std::string_view file_name);

// A fresh temporary sibling of `target` in the naming above (this process, the next
// counter value), for a writer that streams its content itself before renaming.
std::filesystem::path next_atomic_write_temp_path(const std::filesystem::path& target);

// What killed writers left in a folder of the user's beside the files that a batch
// writes there: the temporaries of the naming above of those files that a dead
// writer left (is_dead_writers_file: this user's regular files whose writer is
// gone; another user's stay). A kill between the write and the rename leaves
// them, and nothing else ever takes them away. Each folder is listed once for the
// whole batch, at its first target; each target then loses its own leftovers (a
// replace-grade removal of `io`, best effort). That first listing also removes the
// killed writers' temporaries of the fixed-prefix namings below, which belong to
// no target. Safe to use from several threads at once.
class StaleTempSweep {
 public:
  // Before `target` is written.
  void clear(FileIo& io, const std::filesystem::path& target);
  // Before a file is written into `folder` under a name that is not known yet: the
  // leftovers of every name that `is_target` accepts.
  void clear_matching(FileIo& io, const std::filesystem::path& folder,
                      const std::function<bool(std::string_view)>& is_target);

 private:
  struct Leftover {
    std::string target;  // the file name it was written for
    std::string name;
  };
  std::mutex mu_;
  // By folder: the stale temporaries its listing found and that are still there.
  std::map<std::filesystem::path, std::vector<Leftover>> folders_;
};

// The temporaries of fixed prefixes that the program makes beside the user's files,
// each with a fresh UUID and its writer's process id, so that a sweep can tell what
// a killed writer left from what a live one is writing:
//   a copy staged in its destination folder      ".quillet-copy-<uuid>.<pid>.tmp"
//   the byte restore of a rolled back file       ".<file name>.vantorel-recovery-<uuid>.<pid>.tmp"
//                                                 ("asset" for a name missing or not UTF-8)
//   replace_file_atomically's (below)            ".<file name>.vantorel.<uuid>.<pid>.tmp"
//                                                 ("asset.ims-props" for a name missing or not UTF-8)
// One spelt without the pid (as replace_file_atomically's were once) is no writer's
// to judge and stays.
std::string copy_staging_temp_name();
std::string recovery_restore_temp_name(const std::filesystem::path& original);
// The writer's process id in a name of those namings, spelt exactly as the program
// spells it; none for any other name.
std::optional<long> fixed_prefix_temp_pid(std::string_view file_name);
// Removes from `folder` (links not followed) every file of those namings that a
// dead writer left, by the rule of is_dead_writers_file.
// Replace-grade removals of `io`, best effort; a folder that cannot be listed is
// left alone.
void remove_stale_fixed_prefix_temps(FileIo& io, const std::filesystem::path& folder);

// Writes `content` as the complete new content of `target`, creating its folders:
// through ".<file name>.vantorel.<uuid>.<pid>.tmp" in the target's folder (a
// fixed-prefix naming above), flushed and renamed over the
// target, the folder flushed. Plain error texts: "<target>: missing parent
// directory", "<folder>: <system text>", "<temporary file>: <system text>", or those
// of atomic_replace_error. A failure leaves the target as it was and removes the
// temporary file.
// `mode` is the permission of the new file (before the umask).
Status replace_file_atomically(FileIo& io, const std::filesystem::path& target, std::string_view content,
                               mode_t mode);
// A fresh temporary file name of replace_file_atomically for `target`; exposed for
// tests.
std::string atomic_replace_temp_name(const std::filesystem::path& target);
// Moves `temp` over `target` (replacing it) and flushes the folder (best effort),
// replace-grade steps of `io`; a failed move is "<target>: atomic replace failed:
// <system text>".
Status atomic_replace_error(FileIo& io, const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace quillet
