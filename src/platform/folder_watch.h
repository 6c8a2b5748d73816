#pragma once
// Recursive folder watching on inotify: one watch per folder of the tree (links
// are not followed), a watch added for every folder created or moved in, whose
// entries are reported as they are found, and a reader thread that hands each
// batch of changed paths to the handler.
//
// Only changes are watched (create, delete, modify, close after writing,
// attributes, moves, the folder's own deletion or move); reads and opens are not,
// so reading the watched files raises nothing.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/result.h"
#include "platform/unique_fd.h"

namespace quillet::platform {

// Either changed paths (absolute, under a watched folder or a watched folder
// itself) or an error text: a lost queue, or a new folder that could not be
// watched.
struct FolderWatchNotification {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
};

class FolderWatch {
 public:
  using Handler = std::function<void(FolderWatchNotification)>;

  // Starts the reader thread; the handler runs on it. Errors: the system's text.
  static Result<std::unique_ptr<FolderWatch>> create(Handler handler);
  // Stops: the reader thread is joined and the descriptor closed; no handler call
  // starts after this returns.
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `root` and every folder below it. Errors: the system's text (with the
  // folder that could not be watched when it is not the root).
  Status watch_recursive(const std::filesystem::path& root);

 private:
  FolderWatch(UniqueFd inotify, UniqueFd wake, Handler handler);
  // Adds the folder and its subfolders; the entries found go to `found` when given.
  Status add_tree(const std::filesystem::path& folder, std::vector<std::filesystem::path>* found);
  Status add_one(const std::filesystem::path& folder);
  void forget_tree(const std::filesystem::path& folder);
  void read_loop();
  void handle_batch(const char* data, std::size_t size);

  UniqueFd inotify_;
  UniqueFd wake_;
  Handler handler_;
  std::mutex mu_;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
  std::thread reader_;
};

}  // namespace quillet::platform
