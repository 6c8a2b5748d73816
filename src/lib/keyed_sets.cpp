#include "lib/keyed_sets.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "lib/path_keys.h"

namespace quillet {

namespace fs = std::filesystem;
using models::Asset;

namespace {

bool under_prefix(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  return key.size() == prefix.size() || prefix.ends_with('/') || key[prefix.size()] == '/';
}

struct BusyFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> holds;  // key -> number of running scans
};

BusyFolders& busy_folders() {
  static BusyFolders set;
  return set;
}

}  // namespace

void retain_assets_matching(std::vector<Asset>& assets, const std::vector<std::string>& prefixes,
                            const std::unordered_set<std::string>& collection_ids) {
  auto keep = [&](const Asset& a) {
    std::string key = path_key(a.full_path);
    for (const std::string& p : prefixes)
      if (under_prefix(key, p)) return true;
    if (collection_ids.contains(a.id)) return true;
    if (collection_ids.empty()) return false;
    return std::any_of(a.files.begin(), a.files.end(),
                       [&](const models::AssetFile& f) { return collection_ids.contains(f.asset_id); });
  };
  std::erase_if(assets, [&](const Asset& a) { return !keep(a); });
}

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

void remove_asset_rows(std::vector<json::Value>& rows, std::string_view asset_id) {
  std::erase_if(rows, [&](const json::Value& row) {
    const json::Value* id = row.find("assetId");
    return id && id->is_string() && id->as_string() == asset_id;
  });
}

void retain_existing_asset_files(std::vector<Asset>& assets) {
  std::erase_if(assets, [](const Asset& a) {
    std::error_code ec;
    return !fs::is_regular_file(a.full_path, ec);
  });
}

std::unordered_map<std::string, std::string> collect_relocation_moves(
    const std::vector<std::pair<fs::path, fs::path>>& moves) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [source, destination] : moves)
    out[path_key(source)] = path_key(destination);  // the lossy text form
  return out;
}

std::unordered_set<std::string> collect_metadata_set_names(
    const std::vector<models::MetadataSetDefinition>& definitions) {
  std::unordered_set<std::string> names;
  names.reserve(definitions.size());
  for (const auto& d : definitions) names.insert(d.name);
  return names;
}

bool text_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

bool text_pair_lists_equal(const std::vector<std::pair<std::string, std::string>>& a,
                           const std::vector<std::pair<std::string, std::string>>& b) {
  return a == b;
}

BusyFolderGuard::BusyFolderGuard(BusyFolderGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

BusyFolderGuard& BusyFolderGuard::operator=(BusyFolderGuard&& other) noexcept {
  if (this != &other) {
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
      return whole.size() > part.size() && whole.starts_with(part) && whole[part.size()] == '/';
    };
    return begins(a, b) || begins(b, a);
  };
  BusyFolders& set = busy_folders();
  std::lock_guard lock(set.mutex);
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
