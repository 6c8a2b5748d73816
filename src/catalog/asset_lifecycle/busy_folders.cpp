/*
 * Counts the scans holding each folder and answers whether a folder overlaps a held one. mark adds
 * a hold and hands it to a guard, whose destruction or reassignment gives it back through release.
 * Guards keep a plain pointer to the set, so the set must outlive them.
 */
#include "catalog/asset_lifecycle/busy_folders.h"

#include <algorithm>
#include <utility>

#include "lib/path_keys.h"

namespace quillet::catalog::asset_lifecycle {

namespace fs = std::filesystem;

BusyFolderGuard::BusyFolderGuard(BusyFolderGuard&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), key_(std::move(other.key_)) {}

BusyFolderGuard& BusyFolderGuard::operator=(BusyFolderGuard&& other) noexcept {
  // Without this check, self-assignment would release the hold yet keep pointing at the set, and
  // the destructor would release it again.
  if (this != &other) {
    if (set_) set_->release(key_);
    set_ = std::exchange(other.set_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

BusyFolderGuard::~BusyFolderGuard() {
  if (set_) set_->release(key_);
}

BusyFolderGuard BusyFolders::mark(const fs::path& folder) {
  std::string key = path_key(folder);
  {
    std::lock_guard lock(mutex_);
    ++holds_[key];
  }
  return BusyFolderGuard(*this, std::move(key));
}

void BusyFolders::release(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = holds_.find(std::string(key));
  if (it == holds_.end()) return;
  // Entries at zero must go, because is_busy treats any key present as held.
  if (--it->second == 0) holds_.erase(it);
}

bool BusyFolders::is_busy(const fs::path& folder) const {
  std::string key = path_key(folder);
  // A trailing "/" of either key already stands for the boundary: "/" and
  // "/data/" are parents of "/data/photos" as much as "/data" is.
  auto trimmed = [](std::string_view k) {
    while (!k.empty() && k.back() == '/') k.remove_suffix(1);
    return k;
  };
  auto related = [&](const std::string& held_key) {
    if (held_key == key) return true;
    std::string_view a = trimmed(key), b = trimmed(held_key);
    if (a == b) return true;
    auto begins = [](std::string_view whole, std::string_view part) {
      // The slash test keeps "/data2" from matching "/data", while "/data/photos" matches with its
      // slash at index 5. "/" is trimmed to an empty part, which begins every absolute path.
      return whole.size() > part.size() && whole.starts_with(part) && whole[part.size()] == '/';
    };
    return begins(a, b) || begins(b, a);
  };
  std::lock_guard lock(mutex_);
  for (const auto& [held, count] : holds_)
    if (related(held)) return true;
  return false;
}

std::vector<std::string> BusyFolders::keys() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [held, count] : holds_) out.push_back(held);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillet::catalog::asset_lifecycle
