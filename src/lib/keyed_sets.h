#pragma once
// Small collection helpers that carry decisions of their own: how a relocation
// remembers its moves, and which folders catalog scans are working on right now.

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/json/value.h"

namespace quillet {

// ImStocker settings entries: every object with a text "title" and a "value"
// gives title -> a copy of the value; a later title replaces an earlier one.
std::unordered_map<std::string, json::Value> collect_title_value_map(
    const std::vector<json::Value>& entries);

// Source path key -> destination text of each planned move; a later move from the
// same source wins.
std::unordered_map<std::string, std::string> collect_relocation_moves(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves);

bool text_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool text_pair_lists_equal(const std::vector<std::pair<std::string, std::string>>& a,
                           const std::vector<std::pair<std::string, std::string>>& b);

// Runs `check(id)` for every id at once and returns the results in the order of
// the ids, whichever finishes first.
template <class Check>
auto join_key_checks(const std::vector<std::string>& ids, Check check)
    -> std::vector<std::invoke_result_t<Check&, const std::string&>> {
  using R = std::invoke_result_t<Check&, const std::string&>;
  std::vector<std::future<R>> running;
  running.reserve(ids.size());
  for (const std::string& id : ids)
    running.push_back(std::async(std::launch::async, [&check, &id] { return check(id); }));
  std::vector<R> results;
  results.reserve(ids.size());
  for (auto& f : running) results.push_back(f.get());
  return results;
}

// --- Busy folders ---------------------------------------------------------------
// The folders catalog scans are working on, by path key. The service context owns
// one set for the process. Scans of one folder are counted: the folder stays busy
// until the last of them ends. The lock is only held for one insertion, removal or
// lookup, so a scan that fails cannot leave the set unusable for the others.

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

}  // namespace quillet
