#pragma once
// Writing files and flushing folder entries to stable storage, the one rule every
// writer follows. The functions give the errno (and the path it concerns); each
// caller builds its own error text or coded error from it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/result.h"

namespace quillet {

// The permission bits a writer asks for (before the umask), by the kind of file or
// folder. Every writer names one of them (a sidecar takes the bits of the file it
// stands beside instead); none is taken by default.
//
// Settings, caches, exports, markers and the files a connector's job is handed: the
// user's umask alone decides, as for any file a program of theirs makes.
inline constexpr mode_t kUmaskFileMode = 0666;
// A journal or marker that steers what the program does next (a start's recovery, a
// republish): writable by its owner alone whatever the umask, readable as the umask
// lets.
inline constexpr mode_t kJournalFileMode = 0644;
// A file of an installed connector, code the runner starts later: writable by its
// owner alone whatever the umask.
inline constexpr mode_t kInstalledFileMode = 0644;
// A file the program places in a folder it hands to a connector (a run's results
// stream, a session's end marker): writable by its owner alone whatever the umask.
inline constexpr mode_t kPlacedFileMode = 0644;
// Secrets, passwords and whole copies of the user's files: its owner's alone.
inline constexpr mode_t kPrivateFileMode = 0600;
// A folder that holds journals: readable as they are, changed by its owner alone.
inline constexpr mode_t kJournalFolderMode = 0755;
// A folder that holds private files.
inline constexpr mode_t kPrivateFolderMode = 0700;

// What a writer does with a folder it finds at the name of its file.
enum class FolderAtName {
  // Leaves it and fails (EISDIR): the name lies among files that are not the
  // program's own, where a folder may hold anything of the user's.
  refuse,
  // Removes it with all it holds (remove_folder_at_name) and writes the file: the
  // name lies in a folder the program owns and hands to connectors (a job's, run's,
  // batch's or session's), where a folder left at one of its file names would
  // otherwise block that job for good.
  remove,
};

// When `path` names a folder itself (not a link to one), removes it with all it
// holds: a link inside is removed, never followed. 0 when no folder is left at the
// name (there was none, or something that is no folder), else the errno of the
// removal.
int remove_folder_at_name(const std::filesystem::path& path);

// The detail of a failed write at `path` under FolderAtName::remove: when a folder
// still stands at the name (one that could not be removed), "<path>: <system
// text>", so that the error says what is in the way; else `otherwise`.
std::string folder_in_the_way_text(const std::filesystem::path& path, int os_error, std::string otherwise);

// Makes `path` an empty regular file, where another program (a connector in the
// folder it was handed) may have put anything: no link is followed and no FIFO
// waited on. A regular file with no other name is emptied in place (the same
// file). A link, FIFO, socket or device, or a regular file with further names (a
// hard link, whose other names keep their content), is removed, the entry itself
// and never what it names, and a fresh regular file (`mode` before the umask)
// takes its place; a missing one is created. A folder there is EISDIR, or removed
// like the rest under FolderAtName::remove. 0, or the errno of the failure.
int empty_placed_file(const std::filesystem::path& path, mode_t mode, FolderAtName folder = FolderAtName::refuse);

// empty_placed_file in two steps, for a writer that must know the file can be
// emptied before it does something it cannot take back, and must empty it only
// after. open_placed_file makes way and opens the file without cutting a byte of
// it: a regular file, whatever names it has, is opened as it stands; anything else
// at the name (a missing file included) becomes a fresh empty one, as
// empty_placed_file makes it. The descriptor, the caller's to close, or -1 with
// errno set. empty_opened_placed_file then empties it as empty_placed_file would:
// in place, or, when the file has further names, by a fresh file at `path`. 0, or
// the errno of the failure.
int open_placed_file(const std::filesystem::path& path, mode_t mode, FolderAtName folder = FolderAtName::refuse);
int empty_opened_placed_file(int fd, const std::filesystem::path& path, mode_t mode);

// Creates or empties the file (empty_placed_file, `mode` before the umask), writes
// every byte (a write the system interrupts is retried) and flushes its data to
// the disk: the seam's write and flush steps. 0, or the errno of the first failure;
// the file may then remain.
int write_file_synced(FileIo& io, Durability grade, const std::filesystem::path& path, std::string_view bytes,
                      mode_t mode);
// write_file_synced for a file that must not exist yet: an existing file (or link)
// is EEXIST and is never opened, let alone overwritten.
int write_new_file_synced(FileIo& io, Durability grade, const std::filesystem::path& path,
                          std::string_view bytes, mode_t mode);
// write_new_file_synced of the entry `name` of the open folder `dir_fd`, through
// the seam's steps in an open folder (`shown`: the path they are listed under).
int write_new_file_synced_at(FileIo& io, Durability grade, int dir_fd, const std::string& name,
                             const std::filesystem::path& shown, std::string_view bytes, mode_t mode);

// Copies what `from_fd` holds from its position on to `to_fd` at its position, in
// the kernel where it can, else by reads and writes; nothing is flushed. 0, or the
// errno of the failure, as the system gave it (a full disk is ENOSPC).
int copy_file_contents(int from_fd, int to_fd);

// A failed step of a file operation: the path it concerned and the errno.
struct PathError {
  std::filesystem::path path;
  int os_error = 0;
  // "<path>: <system error text>" (path_error_text).
  std::string text() const;
};

// Publishes `bytes` as `folder`/`final_name` so that no reader ever meets a
// half-written file under that name and the file outlives a power cut: they are
// written to `folder`/`temp_name` (write_file_synced with `mode`), renamed over the
// final name, and the folder is flushed, each a journal-grade step of `io`. The
// error names the step that failed: the temporary file (writing), the final name
// (renaming) or the folder (flushing). A failure may leave the temporary file
// behind. The folder is not created.
Result<void, PathError> publish_file_synced(FileIo& io, const std::filesystem::path& folder,
                                            std::string_view temp_name, std::string_view final_name,
                                            std::string_view bytes, mode_t mode);

// How many flushing jobs run_flushing_jobs runs at once by default.
inline constexpr std::size_t kFlushLanes = 8;

// Runs job(0) .. job(count - 1), each once, on up to `lanes` threads at once, for work
// that mostly waits for the file system: flushes (a file written synced, a folder
// flushed) and folder changes, which queue behind its journal commits. Waits that
// overlap are served by one commit, where waits one after another take one each.
// The calling thread runs no job; it calls `done(i)` for every i in order, as soon
// as job i and every job before it have finished, and returns after the last. With
// no thread to be had it runs the jobs itself, in order. A job must not throw.
void run_flushing_jobs(std::size_t count, std::size_t lanes, const std::function<void(std::size_t)>& job,
                       const std::function<void(std::size_t)>& done = {});

}  // namespace quillet
