/*
 * Turns settings entries and planned moves into lookup maps, and counts the running scans per
 * folder key in one process-wide map. mark_folder_busy adds a hold and returns a guard, which
 * gives the hold back through release_busy_folder when it is destroyed or assigned over.
 * is_folder_busy and busy_folder_keys read that map under the same mutex.
 */
#include "lib/keyed_sets.h"

#include <algorithm>
#include <mutex>

#include "lib/path_keys.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

struct BusyFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> holds;  // key -> number of running scans
};

BusyFolders& busy_folders() {
  static BusyFolders set;
  return set;
}

}  // namespace

std::unordered_map<std::string, json::Value> collect_title_value_map(
    const std::vector<json::Value>& entries) {
  std::unordered_map<std::string, json::Value> out;
  for (const json::Value& e : entries) {
    const json::Value* title = e.find("title");
    const json::Value* value = e.find("value");
    if (!title || !title->is_string() || !value) continue;
    out.insert_or_assign(title->as_string(), *value);
  }
  return out;
}

std::unordered_map<std::string, std::string> collect_relocation_moves(
    const std::vector<std::pair<fs::path, fs::path>>& moves) {
  std::unordered_map<std::string, std::string> out;
  // Paths that differ only in ill-formed bytes can share one key here, and the stored destination
  // text cannot be turned back into such bytes.
  for (const auto& [source, destination] : moves)
    out[path_key(source)] = path_key(destination);  // the lossy text form
  return out;
}

bool text_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool text_pair_lists_equal(const std::vector<std::pair<std::string, std::string>>& a,
                           const std::vector<std::pair<std::string, std::string>>& b) {
  return a == b;
}

// Clearing held_ in the source keeps its destructor from releasing a hold that now belongs to this
// guard.
BusyFolderGuard::BusyFolderGuard(BusyFolderGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

BusyFolderGuard& BusyFolderGuard::operator=(BusyFolderGuard&& other) noexcept {
  if (this != &other) {
    // The old hold must go before key_ is overwritten, or its folder would stay busy.
    if (held_) release_busy_folder(key_);
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

BusyFolderGuard::~BusyFolderGuard() {
  if (held_) release_busy_folder(key_);
}

BusyFolderGuard mark_folder_busy(const fs::path& folder) {
  std::string key = path_key(folder);
  BusyFolders& set = busy_folders();
  {
    std::lock_guard lock(set.mutex);
    ++set.holds[key];
  }
  return BusyFolderGuard(std::move(key));
}

void release_busy_folder(std::string_view key) {
  BusyFolders& set = busy_folders();
  std::lock_guard lock(set.mutex);
  auto it = set.holds.find(std::string(key));
  if (it == set.holds.end()) return;
  // Presence in the map alone means busy, so a zero count must be erased: with two scans the first
  // release leaves 1, the second removes the key.
  if (--it->second == 0) set.holds.erase(it);
}

bool is_folder_busy(const fs::path& folder) {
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
      // "/data" is related to "/data/photos" because character 5 is "/", but not to "/database",
      // which has "b" there. "/" trims to empty, so it matches every absolute path.
      return whole.size() > part.size() && whole.starts_with(part) && whole[part.size()] == '/';
    };
    return begins(a, b) || begins(b, a);
  };
  BusyFolders& set = busy_folders();
  std::lock_guard lock(set.mutex);
  // A hash lookup finds only equal keys, so parents and subfolders need this walk.
  for (const auto& [held, count] : set.holds)
    if (related(held)) return true;
  return false;
}

std::vector<std::string> busy_folder_keys() {
  std::vector<std::string> keys;
  {
    BusyFolders& set = busy_folders();
    std::lock_guard lock(set.mutex);
    for (const auto& [held, count] : set.holds) keys.push_back(held);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace quillet
