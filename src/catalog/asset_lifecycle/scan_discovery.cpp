// Loading what the catalog knows of the root, walking the folder, and matching
// the files found to the assets they continue.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "catalog/asset_lifecycle/scan_state.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/identity_swap.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/metadata/lookups.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "media/thumbnail_cache.h"
#include "platform/unique_fd.h"
#include "models/catalog/compound_assets.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/file_matching.h"

namespace quillet::catalog::asset_lifecycle::detail {

namespace fs = std::filesystem;
using models::Asset;

std::optional<std::int64_t> file_time_nanos(const platform::FileTime& time) {
  std::int64_t scaled = 0, total = 0;
  if (__builtin_mul_overflow(time.seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<std::int64_t>(time.nanoseconds), &total))
    return std::nullopt;
  return total;
}

Status load_root_state(ScanState& state) {
  db::CatalogPool& pool = state.services.catalog();
  const std::string& root = state.request.root_folder;
  state.stored_identities = QTRY(db::list_root_logical_identities(pool, root));

  // Each record is filed as it is read: a root holds many, and every copy of the
  // whole set costs more than the reading.
  std::unordered_map<std::string, std::vector<Asset>> groups;  // groups without a stored identity
  std::vector<const std::string*> held;                        // stored identities whose key a record holds
  // A root holds about one record per identity; reserved, the tables are never rehashed.
  state.known_ids.reserve(state.stored_identities.size());
  state.assets_by_path.reserve(state.stored_identities.size());
  held.reserve(state.stored_identities.size());
  QTRY(db::for_each_root_asset(pool, root, [&](Asset& a, db::RootAssetExtras& extras) -> Status {
    if (!a.basename_key.empty()) {
      if (auto stored = state.stored_identities.find(a.basename_key); stored != state.stored_identities.end())
        held.push_back(&stored->second);
      else
        groups[a.basename_key].push_back(a);
    }
    const KnownAssetId* known = &state.known_ids.try_emplace(a.id, KnownAssetId{true, std::move(extras)}).first->second;
    std::string path = a.full_path;
    const bool ims_linked = a.ims_props_path.has_value();
    CataloguedAsset& entry = state.assets_by_path.emplace(std::move(path), CataloguedAsset{std::move(a), known}).first->second;
    if (ims_linked) state.ims_linked_records.push_back(&entry);
    return {};
  }));
  std::sort(held.begin(), held.end());
  state.stored_identities_held =
      static_cast<std::size_t>(std::unique(held.begin(), held.end()) - held.begin()) == state.stored_identities.size();
  // Those groups get the member ranking's choice, in memory, over the members in
  // the order of a listing of the root (file name, ASCII case folded).
  for (auto& [key, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const Asset& a, const Asset& b) {
      return ascii_lower(a.file_name) < ascii_lower(b.file_name);
    });
    if (std::optional<Asset> primary = models::pick_primary_member(std::move(members), std::nullopt))
      state.ranked_order.push_back(&state.ranked_identities.emplace(key, primary->id).first->first);
  }
  return {};
}

bool owns_identity(ScanState& state, const std::string& asset_id) {
  if (!state.identity_asset_ids) {
    // The identities are fixed once the root is read: a set built late is the one built early.
    auto& owners = state.identity_asset_ids.emplace();
    owners.reserve(state.stored_identities.size() + state.ranked_identities.size());
    for (const auto* identities : {&state.stored_identities, &state.ranked_identities})
      for (const auto& [key, id] : *identities) owners.insert(id);
  }
  return state.identity_asset_ids->contains(asset_id);
}

const std::vector<std::string>* fingerprint_candidates(ScanState& state, const Fingerprint& fingerprint) {
  if (!state.fingerprint_index) {
    // Every caller passes over claimed records: an index of those still unclaimed
    // answers the same as one of all the root's records.
    auto& index = state.fingerprint_index.emplace();
    for (const auto& [path, entry] : state.assets_by_path) {
      if (entry.claimed) continue;
      const Asset& a = entry.asset;
      if (std::optional<std::int64_t> nanos = sidecars::quillet_sidecar::rfc3339_nanos(a.modified_at_utc))
        index[Fingerprint{static_cast<std::uint64_t>(a.file_size), a.asset_type, *nanos}].push_back(path);
    }
  }
  auto listed = state.fingerprint_index->find(fingerprint);
  return listed == state.fingerprint_index->end() ? nullptr : &listed->second;
}

namespace {

struct Entry {
  std::string name;
  bool directory = false;
  bool regular = false;
};

// One folder's entries in listing order, read whole so that no handle stays open
// while the walk descends (deep trees never run out of descriptors).
Result<std::vector<Entry>> list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(folder + ": " + std::strerror(errno));
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err) return fail(folder + ": " + std::strerror(err));
      return entries;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    entries.push_back(Entry{e->d_name, type == DT_DIR, type == DT_REG});
  }
}

// A file whose times could not be read; the first in walk order is the scan's
// error once the walk itself has gone through.
struct UnreadFile {
  std::size_t position = 0;
  std::string error;
};

Status walk(ScanState& state, const std::string& folder, bool descend, std::optional<UnreadFile>& unread) {
  Result<std::vector<Entry>> entries = list_folder(folder);
  if (!entries)
    return fail("Filesystem scan failed under " + state.request.folder + ": " + entries.error());
  // Joined as the path type joins: one separator unless the folder ends in one.
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<std::pair<std::size_t, const std::string*>> own_media;  // position, entry name
  std::uint32_t parent = 0;                                          // in `parent_folders`
  for (const Entry& e : *entries) {
    std::string text = prefix + e.name;
    if (e.directory) {
      if (descend) QTRY(walk(state, text, true, unread));
      continue;
    }
    if (!e.regular) continue;  // links are never followed below the scanned folder
    ++state.result.scanned_files;
    state.progress.walked(state.result.scanned_files, state.discovered_files.size());
    // A file whose name, or a folder's above it, is not UTF-8 is counted only: the
    // catalog keeps paths as text, and a lossy text names another file or none.
    if (!is_valid_utf8(text)) continue;
    const std::string ext = lower_extension_of_str(text);
    if (ext == "xmp" || ext == "quillet" || ext == "ims-props") {
      auto& map = ext == "xmp" ? state.xmp_files : ext == "quillet" ? state.quillet_sidecar_files
                                                                    : state.ims_props_files;
      map.insert_or_assign(basename_key_of_str(text), std::move(text));
      continue;
    }
    const models::MediaKind kind = models::media_kind_of_extension(ext);
    if (kind == models::MediaKind::None) continue;
    // Every file of the folder has the parent its first one has: the text before
    // the name, as the path type reads it.
    if (own_media.empty()) {
      parent = static_cast<std::uint32_t>(state.parent_folders.size());
      state.parent_folders.push_back(path_to_text(fs::path(text).parent_path()));
    }
    own_media.emplace_back(state.discovered_files.size(), &e.name);
    state.discovered_files.push_back(std::move(text));
    state.discovered_types.push_back(models::asset_type_of_media_kind(kind));
    state.discovered_folders.push_back(parent);
  }
  if (own_media.empty()) return {};

  // The folder's media files are read relative to it (resolving every full path
  // costs more than the read), after the descents: no handle stays open while the
  // walk descends.
  platform::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  state.discovered_times.resize(state.discovered_files.size());
  for (const auto& [position, name] : own_media) {
    Result<platform::FileTimes> times = dir ? platform::read_file_times_at(dir.get(), name->c_str())
                                            : platform::read_file_times(state.discovered_files[position]);
    if (times)
      state.discovered_times[position] = *times;
    else if (!unread || position < unread->position)
      unread = UnreadFile{position, state.discovered_files[position] + ": " + times.error()};
  }
  return {};
}

}  // namespace

Status discover_files(ScanState& state) {
  state.folder_text = state.request.folder;
  state.progress.set_folder_text(state.folder_text);
  state.progress.start("discovering", std::nullopt, 0);
  std::optional<UnreadFile> unread;
  QTRY(walk(state, state.request.folder, state.request.recursive, unread));
  if (unread) return fail(std::move(unread->error));
  state.discovered_times.resize(state.discovered_files.size());
  state.discovered_keys.reserve(state.discovered_files.size());
  for (const std::string& path : state.discovered_files) state.discovered_keys.push_back(basename_key_of_str(path));
  return {};
}

namespace {

// (identity asset id, surviving member id) for every identity whose own file is
// gone while other members of its group are still there. Among members of equal
// extension priority the greater full path (byte order) wins, as in the member
// ranking.
std::vector<std::pair<std::string, std::string>> plan_identity_handovers(const ScanState& state) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (state.discovered_files.empty()) return pairs;
  std::unordered_set<std::string_view> discovered(state.discovered_files.begin(), state.discovered_files.end());
  std::unordered_map<std::string_view, const Asset*> by_id;
  for (const auto& [path, entry] : state.assets_by_path)
    if (!entry.claimed) by_id.emplace(entry.asset.id, &entry.asset);
  // The root's identities in one map, filled in the order of loading: the swaps
  // that follow go in its order, and two may share an id.
  std::unordered_map<std::string, std::string> identities(state.stored_identities);
  for (const std::string* key : state.ranked_order) identities.emplace(*key, state.ranked_identities.at(*key));
  // Only identities whose own file is gone hand over; most scans have none.
  std::vector<std::pair<const std::string*, const std::string*>> orphaned;  // basename key, identity id
  for (const auto& [key, id] : identities) {
    auto owner = by_id.find(id);
    if (owner != by_id.end() && !discovered.contains(owner->second->full_path)) orphaned.emplace_back(&key, &id);
  }
  if (orphaned.empty()) return pairs;
  std::unordered_map<std::string_view, std::vector<const Asset*>> present;
  for (const auto& [path, entry] : state.assets_by_path)
    if (!entry.claimed && discovered.contains(entry.asset.full_path))
      present[entry.asset.basename_key].push_back(&entry.asset);
  for (auto& [key, members] : present)
    std::sort(members.begin(), members.end(),
              [](const Asset* a, const Asset* b) { return a->full_path < b->full_path; });
  for (const auto& [key, id] : orphaned) {
    auto members = present.find(*key);
    if (members == present.end()) continue;
    const Asset* chosen = nullptr;
    std::uint16_t best = 0;
    for (const Asset* m : members->second) {
      if (m->id == *id) continue;
      const std::uint16_t priority = models::member_extension_priority(m->full_path);
      if (!chosen || priority >= best) chosen = m, best = priority;
    }
    if (chosen) pairs.emplace_back(*id, chosen->id);
  }
  return pairs;
}

// The id of the asset the discovered file at `i` continues, held by its record in
// `assets_by_path`; none when no asset or more than one moved file fits.
const std::string* resolve_found_asset_id(ScanState& state, std::size_t i) {
  if (const CataloguedAsset* own = state.found_records[i]) return &own->asset.id;
  const platform::FileTimes& times = state.discovered_times[i];
  std::optional<std::int64_t> nanos = file_time_nanos(times.modified);
  if (!nanos) return nullptr;
  const std::vector<std::string>* listed =
      fingerprint_candidates(state, Fingerprint{times.size, state.discovered_types[i], *nanos});
  if (!listed) return nullptr;
  const std::string* found = nullptr;
  int count = 0;
  for (const std::string& candidate : *listed) {
    const CataloguedAsset* entry = unclaimed_record(state, candidate);
    if (!entry || is_regular_file_quiet(candidate)) continue;
    found = &entry->asset.id;
    ++count;
  }
  return count == 1 ? found : nullptr;
}

struct FoundRank {
  bool carries_identity = false;
  bool ims_linked = false;
  std::uint16_t priority = 0;
  std::string_view path;
  auto operator<=>(const FoundRank&) const = default;
};

FoundRank found_file_rank(const ScanState& state, const std::vector<const std::string*>& found_ids, std::size_t i) {
  FoundRank rank;
  rank.path = state.discovered_files[i];
  rank.priority = models::member_extension_priority(state.discovered_files[i]);
  const std::string* found = found_ids[i];
  if (!found) return rank;
  const std::string* identity = state.found_identities[i];
  rank.carries_identity = identity && *identity == *found;
  rank.ims_linked = state.ims_linked_asset_ids.contains(*found);
  return rank;
}

}  // namespace

Status match_moved_files(ScanState& state) {
  db::CatalogPool& pool = state.services.catalog();
  const std::size_t n = state.discovered_files.size();
  // Each file's own record, looked up once. When every record is some file's own,
  // no identity has lost its file and none hands over.
  state.found_records.resize(n);
  std::size_t catalogued = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((state.found_records[i] = unclaimed_record(state, state.discovered_files[i]))) ++catalogued;
  if (catalogued != state.assets_by_path.size()) {
    for (const auto& [a, b] : plan_identity_handovers(state)) {
      QTRY(db::swap_asset_identity(pool, a, b));
      ++state.identity_handovers;
      for (auto& [path, entry] : state.assets_by_path) {
        if (entry.asset.id != a && entry.asset.id != b) continue;
        entry.asset.id = entry.asset.id == a ? b : a;
        entry.known = &state.known_ids.at(entry.asset.id);  // the extras go with the id
      }
    }
  }
  // By position in the discovered files; the ids stay in their records while matching.
  std::vector<const std::string*> found_ids(n);
  for (std::size_t i = 0; i < n; ++i) found_ids[i] = resolve_found_asset_id(state, i);
  state.found_identities.resize(n);
  state.found_stored_identities.resize(n);
  std::vector<std::size_t> without;  // positions whose basename had no identity when they were met
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = state.discovered_keys[i];
    if (auto stored = state.stored_identities.find(key); stored != state.stored_identities.end()) {
      state.found_identities[i] = state.found_stored_identities[i] = &stored->second;
      continue;
    }
    if (const std::string* identity = extended_identity(state, key)) {
      state.found_identities[i] = identity;
      continue;
    }
    if (found_ids[i] && owns_identity(state, *found_ids[i]))
      state.found_identities[i] = &state.identity_extensions.emplace(key, *found_ids[i]).first->second;
    else
      without.push_back(i);
  }
  // A later file of the same basename may have carried an identity in since.
  if (!state.identity_extensions.empty())
    for (std::size_t i : without) state.found_identities[i] = extended_identity(state, state.discovered_keys[i]);

  for (const CataloguedAsset* entry : state.ims_linked_records)
    state.ims_linked_asset_ids.insert(entry->asset.id);  // the ids as they stand after the handovers
  {
    // The groups of the files found, numbered as they are first met, and the
    // position of each group's primary.
    std::unordered_map<std::string_view, std::uint32_t> groups;  // basename key -> group
    std::vector<std::size_t> primaries;
    groups.reserve(n);
    state.discovered_groups.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [group, inserted] = groups.try_emplace(state.discovered_keys[i], static_cast<std::uint32_t>(primaries.size()));
      state.discovered_groups[i] = group->second;
      if (inserted)
        primaries.push_back(i);
      else if (std::size_t& primary = primaries[group->second];
               found_file_rank(state, found_ids, primary) < found_file_rank(state, found_ids, i))
        primary = i;
    }
    state.discovered_group_count = primaries.size();
    state.primary_found_files.assign(n, false);
    for (std::size_t i : primaries) state.primary_found_files[i] = true;
  }

  state.scan_roots = state.request.workspace_roots;
  const std::string root_key = folder_key(state.request.root_folder);
  if (std::none_of(state.scan_roots.begin(), state.scan_roots.end(),
                   [&](const std::string& r) { return folder_key(r) == root_key; }))
    state.scan_roots.push_back(state.request.root_folder);
  return {};
}

}  // namespace quillet::catalog::asset_lifecycle::detail
