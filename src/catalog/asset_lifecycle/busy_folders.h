#pragma once
// The folders catalog scans are working on, by path key. The service context owns
// one set for the process. Scans of one folder are counted: the folder stays busy
// until the last of them ends. The lock is only held for one insertion, removal or
// lookup, so a scan that fails cannot leave the set unusable for the others.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet::catalog::asset_lifecycle {

class BusyFolders;

class BusyFolderGuard {
 public:
  BusyFolderGuard() = default;
  BusyFolderGuard(BusyFolders& set, std::string key) : set_(&set), key_(std::move(key)) {}
  BusyFolderGuard(BusyFolderGuard&& other) noexcept;
  BusyFolderGuard& operator=(BusyFolderGuard&& other) noexcept;
  BusyFolderGuard(const BusyFolderGuard&) = delete;
  BusyFolderGuard& operator=(const BusyFolderGuard&) = delete;
  ~BusyFolderGuard();

  const std::string& key() const { return key_; }

 private:
  BusyFolders* set_ = nullptr;  // null once released or moved from
  std::string key_;
};

class BusyFolders {
 public:
  // Marks the folder busy until the returned guard is dropped (however the scan ends).
  [[nodiscard]] BusyFolderGuard mark(const std::filesystem::path& folder);
  // Ends one scan's hold on `key`; a key that is not held is no error.
  void release(std::string_view key);
  // Busy when the folder's path key equals a held key, or one of the two followed
  // by "/" begins the other (a scan of a parent or of a subfolder). Trailing "/"
  // do not count, so a scan of "/" or of "/data/" covers "/data/photos".
  bool is_busy(const std::filesystem::path& folder) const;
  // The held keys, once each, sorted (diagnostics and tests).
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> holds_;  // key -> number of running scans
};

}  // namespace quillet::catalog::asset_lifecycle
