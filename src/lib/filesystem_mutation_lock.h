#pragma once
// Every operation that renames, moves, deletes or rewrites catalog files holds this
// lock, so that no two of them interleave their journals and no recovery runs while
// one is half done. The service context owns one for the process.

#include <mutex>

namespace quillet {

class FilesystemMutationLock {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> acquire() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace quillet
