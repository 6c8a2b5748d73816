#pragma once
// A change to catalog files (media files, sidecars, folders, their journals and the
// catalog rows that follow them) runs inside one FileMutation: the process's
// FilesystemMutationLock is held, and the recovery guard has found no earlier change
// left half done. A function that changes files takes the mutation as an argument,
// so it cannot be reached without both; only begin_file_mutation makes one.

#include <mutex>
#include <utility>

#include "lib/file_io.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::file_changes {

class FileMutation;

// Takes the services' FilesystemMutationLock, then runs the recovery guard: the
// recoveries of interrupted relocations, folder renames, deletions, copies and compound
// metadata writes, in that order. The first that cannot finish refuses with
// "Filesystem mutation is blocked by <kind> recovery: <its error>", which callers
// pass on unchanged; the lock is released with the refusal. Defined beside the guard
// (compound_recovery/recovery_guard.cpp).
Result<FileMutation> begin_file_mutation(Services& services);

// Holds the lock until it goes. Move-only; it is handed down by reference.
class FileMutation {
 public:
  // The services' file-I/O seam, which every durable step of the change goes
  // through.
  FileIo& file_io() const { return *io_; }

  FileMutation(FileMutation&&) noexcept = default;
  FileMutation(const FileMutation&) = delete;
  FileMutation& operator=(const FileMutation&) = delete;
  FileMutation& operator=(FileMutation&&) = delete;
  ~FileMutation() = default;

 private:
  friend Result<FileMutation> begin_file_mutation(Services& services);
  FileMutation(std::unique_lock<std::mutex> held, FileIo& io) : held_(std::move(held)), io_(&io) {}

  std::unique_lock<std::mutex> held_;
  FileIo* io_;
};

}  // namespace quillet::file_changes
