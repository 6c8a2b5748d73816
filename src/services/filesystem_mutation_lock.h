#pragma once
// Every operation that renames, moves, deletes or rewrites catalog files holds this
// lock, so that no two of them interleave their journals and no recovery runs while
// one is half done. The service context owns one for the process.
//
// Changes take it through file_changes::begin_file_mutation, which runs the recovery
// guard under it before anything changes. Only recovery work acquires it directly:
// the guard itself, and the recoveries that must not wait for the guard (resolving
// one interrupted relocation by hand, recovering sidecars from `.ims-props` files).

#include <mutex>

namespace quillet {

class FilesystemMutationLock {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> acquire_for_recovery() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace quillet
