#pragma once
// The one way the program's own durable files reach the disk. Every step that a
// power cut could lose or tear (a write, a flush, a rename, a folder flush, a
// folder made, a file or a tree removed, a catalog commit) is a call on a FileIo,
// so that a test can stand in for it, count the steps and cut the program at any
// one of them. The service context owns the program's one; lower layers receive it
// as an argument.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/result.h"

namespace quillet {

// What a step promises once it returns. Each call names it: a writer that must
// survive a crash never falls to the weaker grade by leaving it out.
enum class Durability {
  // A journal, marker or backup that recovery reads: its data and its folder entry
  // are on the disk before the writer reports success; a failed folder flush is an
  // error.
  journal,
  // A whole-file replacement: the new content is flushed before the rename, the
  // folder flush after it is best effort.
  replace,
};

// Each step gives 0 or the errno of its failure (the create_folders step its error
// code); the caller builds its own error text from it.
class FileIo {
 public:
  virtual ~FileIo() = default;

  // Creates or empties `path` as empty_placed_file does (`mode` before the umask)
  // and writes every byte, without flushing them.
  virtual int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         Durability grade) = 0;
  // write_file for a file that must not exist yet: an existing entry (a link
  // included) is EEXIST and is never opened.
  virtual int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             Durability grade) = 0;
  // Flushes a file's data (and what finding it needs) to the disk.
  virtual int flush_file(const std::filesystem::path& path, Durability grade) = 0;
  // flush_file for a file the caller holds open as `fd`; `path` names it (a
  // stand-in keeps its undo log by path). `data_only`: its data, not its times
  // (fdatasync), as a log that only grows needs.
  virtual int flush_open_file(int fd, const std::filesystem::path& path, Durability grade,
                              bool data_only) = 0;
  // Renames `from` over `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) = 0;
  // Renames `from` to `to` only when `to` does not exist: an existing target gives
  // EEXIST and leaves both untouched. Where the file system cannot refuse the
  // replacement itself, a file is linked then unlinked, a folder checked then renamed.
  virtual int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                Durability grade) = 0;
  // Flushes a folder's entries (after a rename or create in it). The empty path is
  // the current folder. A file system that cannot flush folders at all (fsync gives
  // EINVAL) counts as flushed.
  virtual int flush_folder(const std::filesystem::path& dir, Durability grade) = 0;
  // Creates the folder and its missing parents, and flushes the folder holding each
  // one it made (journal: a failed flush is returned; replace: best effort). The
  // folder itself, when this makes it, takes `mode` (before the umask); its parents
  // take what the umask leaves, as `mkdir -p` makes them.
  virtual std::error_code create_folders(const std::filesystem::path& dir, mode_t mode, Durability grade) = 0;
  // create_folders for a folder the umask alone decides on, as its parents.
  std::error_code create_folders(const std::filesystem::path& dir, Durability grade) {
    return create_folders(dir, 0777, grade);
  }
  // Makes the one folder `dir` (`mode` before the umask), which must not exist yet:
  // an existing entry (a link included) is EEXIST. As a new file's, its entry is on
  // the disk only once the folder holding it is flushed.
  virtual int create_new_folder(const std::filesystem::path& dir, mode_t mode, Durability grade) = 0;
  // Removes the entry itself (a link, never what it names).
  virtual int remove(const std::filesystem::path& path, Durability grade) = 0;
  // Removes `path` and, when it is a folder (not a link to one), everything in it; a
  // link met inside is removed, never followed. Nothing there is no error. The
  // removal is on the disk only once the folder holding `path` is flushed.
  virtual int remove_tree(const std::filesystem::path& path, Durability grade) = 0;
  // Runs `commit`, a catalog transaction's commit, as one durable step.
  virtual Status commit(const std::function<Status()>& commit) = 0;

  // The steps of a writer that fills a folder it holds open, on the entry `name`
  // (one name, no "/") of the open folder `dir_fd`: whatever is put at that
  // folder's path meanwhile (a link to another folder included), they reach the
  // folder that was opened, and a link at `name` itself is never followed. `shown`
  // is the entry's path as the writer knows it: what a stand-in lists the step
  // under and keeps its undo log by. Each does what the step of the same name
  // above does.
  virtual int write_new_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                std::string_view bytes, mode_t mode, Durability grade) = 0;
  virtual int flush_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                            Durability grade) = 0;
  virtual int create_new_folder_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                   mode_t mode, Durability grade) = 0;
  virtual int rename_no_replace_at(int from_dir_fd, const std::string& from_name,
                                   const std::filesystem::path& shown_from, int to_dir_fd, const std::string& to_name,
                                   const std::filesystem::path& shown_to, Durability grade) = 0;
  // flush_folder of the folder open as `folder_fd`.
  virtual int flush_open_folder(int folder_fd, const std::filesystem::path& shown, Durability grade) = 0;

  // How many of `wanted` flushing lanes a writer may run at once through this seam:
  // a stand-in that numbers the steps takes them one at a time, in a stable order.
  virtual std::size_t flush_lanes(std::size_t wanted) const { return wanted; }
};

// The real file system, with the system calls the program has always made.
class RealFileIo final : public FileIo {
 public:
  int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability grade) override;
  int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Durability grade) override;
  int flush_file(const std::filesystem::path& path, Durability grade) override;
  int flush_open_file(int fd, const std::filesystem::path& path, Durability grade, bool data_only) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) override;
  int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                        Durability grade) override;
  int flush_folder(const std::filesystem::path& dir, Durability grade) override;
  using FileIo::create_folders;
  std::error_code create_folders(const std::filesystem::path& dir, mode_t mode, Durability grade) override;
  int create_new_folder(const std::filesystem::path& dir, mode_t mode, Durability grade) override;
  int remove(const std::filesystem::path& path, Durability grade) override;
  int remove_tree(const std::filesystem::path& path, Durability grade) override;
  Status commit(const std::function<Status()>& commit) override;
  int write_new_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                        std::string_view bytes, mode_t mode, Durability grade) override;
  int flush_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                    Durability grade) override;
  int create_new_folder_at(int dir_fd, const std::string& name, const std::filesystem::path& shown, mode_t mode,
                           Durability grade) override;
  int rename_no_replace_at(int from_dir_fd, const std::string& from_name, const std::filesystem::path& shown_from,
                           int to_dir_fd, const std::string& to_name, const std::filesystem::path& shown_to,
                           Durability grade) override;
  int flush_open_folder(int folder_fd, const std::filesystem::path& shown, Durability grade) override;
};

// A real seam for a writer that the service context's seam does not reach yet: its
// steps are never seen by a stand-in, so every use is a place a crash test cannot
// cut. It holds no state.
FileIo& unseamed_file_io();

namespace detail {
// The link + unlink way of rename_no_replace, for file systems without
// RENAME_NOREPLACE; errno values as the seam's. Exposed for tests.
int rename_noreplace_fallback(const char* from, const char* to);
// The same, each name taken in its open folder (AT_FDCWD: the current one).
int rename_noreplace_fallback_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to);
}  // namespace detail

}  // namespace quillet
