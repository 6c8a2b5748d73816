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
#include "lib/errors.h"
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
  state.stored_identities = QTRY(db::list_root_identities_in_written_order(pool, root));
  const std::vector<db::RootIdentity>& stored = state.stored_identities;

  // Each record is filed as it is read: a root holds many, and every copy of the
  // whole set costs more than the reading. The identities were written in the
  // order of the records beside them, so a record's identity is mostly the one
  // after the last record's (or that one again, for the next member of a group).
  std::unordered_map<std::string, std::vector<Asset>> groups;  // groups without a stored identity
  std::vector<bool> held(stored.size());                       // stored identities whose key a record holds
  std::size_t next_identity = 0;
  // Room for about as many records as there are identities, and as many again for
  // the records the files found may add, so that indexing need not move them all
  // (the room is only address space until it is filled).
  state.records.reserve(2 * stored.size());
  state.record_states.reserve(2 * stored.size());
  QTRY(db::for_each_root_asset(pool, root, [&](Asset& a, db::RootAssetExtras& extras) -> Status {
    RecordState record_state{std::move(extras), kNoPosition, true, false};
    if (!a.basename_key.empty()) {
      std::size_t identity = kNoPosition;
      if (next_identity < stored.size() && stored[next_identity].basename_key == a.basename_key)
        identity = next_identity;
      else if (next_identity > 0 && stored[next_identity - 1].basename_key == a.basename_key)
        identity = next_identity - 1;
      else
        identity = stored_identity_at(state, a.basename_key);
      if (identity != kNoPosition) {
        held[identity] = true;
        record_state.identity = identity;
        next_identity = identity + 1;
      } else {
        groups[a.basename_key].push_back(a);
      }
    }
    if (a.ims_props_path) state.ims_linked_records.push_back(state.records.size());
    state.records.push_back(std::move(a));
    state.record_states.push_back(std::move(record_state));
    return {};
  }));
  state.root_records = state.records.size();
  state.stored_identities_held = std::find(held.begin(), held.end(), false) == held.end();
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

std::size_t stored_identity_at(ScanState& state, std::string_view key) {
  if (!state.identity_positions) {
    auto& positions = state.identity_positions.emplace();
    positions.reserve(state.stored_identities.size());
    for (std::size_t i = 0; i < state.stored_identities.size(); ++i)
      positions.emplace(state.stored_identities[i].basename_key, i);
  }
  auto it = state.identity_positions->find(key);
  return it == state.identity_positions->end() ? kNoPosition : it->second;
}

const std::string* group_identity(ScanState& state, const std::string& key) {
  if (std::size_t stored = stored_identity_at(state, key); stored != kNoPosition)
    return &state.stored_identities[stored].asset_id;
  if (auto it = state.ranked_identities.find(key); it != state.ranked_identities.end()) return &it->second;
  return nullptr;
}

const std::string* extended_identity(ScanState& state, const std::string& key) {
  if (const std::string* id = group_identity(state, key)) return id;
  if (auto it = state.identity_extensions.find(key); it != state.identity_extensions.end()) return &it->second;
  return nullptr;
}

bool owns_identity(ScanState& state, const std::string& asset_id) {
  if (!state.identity_asset_ids) {
    // The identities are fixed once the root is read: a set built late is the one built early.
    auto& owners = state.identity_asset_ids.emplace();
    owners.reserve(state.stored_identities.size() + state.ranked_identities.size());
    for (const db::RootIdentity& identity : state.stored_identities) owners.insert(identity.asset_id);
    for (const auto& [key, id] : state.ranked_identities) owners.insert(id);
  }
  return state.identity_asset_ids->contains(asset_id);
}

const std::vector<std::size_t>* fingerprint_candidates(ScanState& state, const Fingerprint& fingerprint) {
  if (!state.fingerprint_index) {
    // Every caller passes over claimed records, and an unclaimed one is as read:
    // an index of those still unclaimed answers the same as one of them all.
    auto& index = state.fingerprint_index.emplace();
    for (std::size_t i = 0; i < state.root_records; ++i) {
      if (state.record_states[i].claimed) continue;
      const Asset& a = state.records[i];
      if (std::optional<std::int64_t> nanos = sidecars::quillet_sidecar::rfc3339_nanos(a.modified_at_utc))
        index[Fingerprint{static_cast<std::uint64_t>(a.file_size), a.asset_type, *nanos}].push_back(i);
    }
  }
  auto listed = state.fingerprint_index->find(fingerprint);
  return listed == state.fingerprint_index->end() ? nullptr : &listed->second;
}

std::size_t root_record_at(ScanState& state, const std::string& path) {
  if (!state.root_record_paths) {
    // A claimed record may have its file's path by now; it is passed over, and an
    // unclaimed one still has the path it was read with.
    auto& paths = state.root_record_paths.emplace();
    paths.reserve(state.root_records);
    for (std::size_t i = 0; i < state.root_records; ++i) paths.emplace(state.records[i].full_path, i);
  }
  auto it = state.root_record_paths->find(path);
  return it == state.root_record_paths->end() || state.record_states[it->second].claimed ? kNoPosition : it->second;
}

std::size_t record_with_id(ScanState& state, std::string_view id) {
  if (!state.record_ids) {
    // The records never move while the scan runs and keep their ids (the
    // handovers are done by now), so views of their ids hold.
    auto& ids = state.record_ids.emplace();
    ids.reserve(state.records.capacity());
    for (std::size_t i = 0; i < state.records.size(); ++i) ids.emplace(state.records[i].id, i);
  }
  auto it = state.record_ids->find(id);
  return it == state.record_ids->end() ? kNoPosition : it->second;
}

std::size_t add_record(ScanState& state, Asset record, RecordState record_state) {
  const std::size_t position = state.records.size();
  state.records.push_back(std::move(record));
  state.record_states.push_back(std::move(record_state));
  if (state.record_ids) state.record_ids->emplace(state.records.back().id, position);
  return position;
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
  if (!dir) {
    const int err = errno;  // before the path text is made
    return fail(path_error_text(folder, std::strerror(err)));
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err) return fail(path_error_text(folder, std::strerror(err)));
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
      unread = UnreadFile{position, path_error_text(state.discovered_files[position], times.error())};
  }
  return {};
}

}  // namespace

Status discover_files(ScanState& state) {
  state.folder_text = state.request.folder;
  state.progress.set_folder_text(state.folder_text);
  state.progress.start("discovering", std::nullopt, 0);
  std::optional<UnreadFile> unread;
  // A rescan mostly finds as many files as the root has records.
  state.discovered_files.reserve(state.root_records);
  state.discovered_types.reserve(state.root_records);
  state.discovered_folders.reserve(state.root_records);
  state.discovered_times.reserve(state.root_records);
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
  std::vector<bool> present(state.root_records);  // the record's own file was found
  for (std::size_t r : state.found_records)
    if (r != kNoPosition) present[r] = true;
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t r = 0; r < state.root_records; ++r) by_id.emplace(state.records[r].id, r);
  // The root's identities in one table, filled as the catalog's listing fills it
  // (by key) and then with the ranked ones: the swaps that follow go in its order,
  // and two may share an id.
  std::vector<const db::RootIdentity*> by_key;
  for (const db::RootIdentity& identity : state.stored_identities) by_key.push_back(&identity);
  std::sort(by_key.begin(), by_key.end(),
            [](const db::RootIdentity* a, const db::RootIdentity* b) { return a->basename_key < b->basename_key; });
  std::unordered_map<std::string, std::string> identities;
  for (const db::RootIdentity* identity : by_key) identities.insert_or_assign(identity->basename_key, identity->asset_id);
  for (const std::string* key : state.ranked_order) identities.emplace(*key, state.ranked_identities.at(*key));
  // Only identities whose own file is gone hand over; most scans have none.
  std::vector<std::pair<const std::string*, const std::string*>> orphaned;  // basename key, identity id
  for (const auto& [key, id] : identities) {
    auto owner = by_id.find(id);
    if (owner != by_id.end() && !present[owner->second]) orphaned.emplace_back(&key, &id);
  }
  if (orphaned.empty()) return pairs;
  std::unordered_map<std::string_view, std::vector<const Asset*>> members_present;
  for (std::size_t r = 0; r < state.root_records; ++r)
    if (present[r]) members_present[state.records[r].basename_key].push_back(&state.records[r]);
  for (auto& [key, members] : members_present)
    std::sort(members.begin(), members.end(),
              [](const Asset* a, const Asset* b) { return a->full_path < b->full_path; });
  for (const auto& [key, id] : orphaned) {
    auto members = members_present.find(*key);
    if (members == members_present.end()) continue;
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

// The id of the asset the discovered file at `i` continues, held by its record;
// none when no asset or more than one moved file fits.
const std::string* resolve_found_asset_id(ScanState& state, std::size_t i) {
  if (const std::size_t own = state.found_records[i]; own != kNoPosition) return &state.records[own].id;
  const platform::FileTimes& times = state.discovered_times[i];
  std::optional<std::int64_t> nanos = file_time_nanos(times.modified);
  if (!nanos) return nullptr;
  const std::vector<std::size_t>* listed =
      fingerprint_candidates(state, Fingerprint{times.size, state.discovered_types[i], *nanos});
  if (!listed) return nullptr;
  const std::string* found = nullptr;
  int count = 0;
  for (std::size_t candidate : *listed) {
    if (state.record_states[candidate].claimed || is_regular_file_quiet(state.records[candidate].full_path)) continue;
    found = &state.records[candidate].id;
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

// Each file's own record, by its path. The walk mostly meets the files in the
// order the catalog gives their records (a scan saves them in its walk order), so
// the record after the last one found is tried first; the paths are looked up
// only from the first file where that fails.
std::size_t find_own_records(ScanState& state) {
  const std::size_t n = state.discovered_files.size();
  state.found_records.assign(n, kNoPosition);
  std::optional<std::unordered_map<std::string_view, std::size_t>> by_path;  // views of the records as read
  std::size_t expected = 0, found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = state.discovered_files[i];
    std::size_t own = kNoPosition;
    if (expected < state.root_records && state.records[expected].full_path == path) {
      own = expected;
    } else {
      if (!by_path) {
        by_path.emplace().reserve(state.root_records);
        for (std::size_t r = 0; r < state.root_records; ++r) by_path->emplace(state.records[r].full_path, r);
      }
      if (auto hit = by_path->find(path); hit != by_path->end()) own = hit->second;
    }
    if (own == kNoPosition) continue;
    state.found_records[i] = own;
    expected = own + 1;
    ++found;
  }
  return found;
}

}  // namespace

Status match_moved_files(ScanState& state) {
  db::CatalogPool& pool = state.services.catalog();
  const std::size_t n = state.discovered_files.size();
  // When every record is some file's own, no identity has lost its file and none hands over.
  if (find_own_records(state) != state.root_records) {
    for (const auto& [a, b] : plan_identity_handovers(state)) {
      QTRY(db::swap_asset_identity(pool, a, b));
      ++state.identity_handovers;
      // The extras read for an id go with the id.
      std::size_t with_a = kNoPosition, with_b = kNoPosition;
      for (std::size_t r = 0; r < state.root_records; ++r) {
        if (state.records[r].id == a) with_a = r;
        else if (state.records[r].id == b) with_b = r;
      }
      if (with_a != kNoPosition) state.records[with_a].id = b;
      if (with_b != kNoPosition) state.records[with_b].id = a;
      if (with_a != kNoPosition && with_b != kNoPosition)
        std::swap(state.record_states[with_a].extras, state.record_states[with_b].extras);
    }
  }

  // By position in the discovered files; the ids stay in their records while matching.
  std::vector<const std::string*> found_ids(n);
  for (std::size_t i = 0; i < n; ++i) found_ids[i] = resolve_found_asset_id(state, i);
  state.found_identities.resize(n);
  state.found_stored_identities.resize(n);
  std::vector<std::size_t> stored_of(n, kNoPosition);  // the stored identity of each file's basename
  std::vector<std::size_t> without;  // positions whose basename had no identity when they were met
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = state.discovered_keys[i];
    // The own record read the key's identity already, when its key is the file's.
    const std::size_t own = state.found_records[i];
    stored_of[i] = own != kNoPosition && state.records[own].basename_key == key ? state.record_states[own].identity
                                                                                : stored_identity_at(state, key);
    if (stored_of[i] != kNoPosition) {
      state.found_identities[i] = state.found_stored_identities[i] = &state.stored_identities[stored_of[i]].asset_id;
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

  for (std::size_t r : state.ims_linked_records)
    state.ims_linked_asset_ids.insert(state.records[r].id);  // the ids as they stand after the handovers
  {
    // The groups of the files found, numbered as they are first met, and the
    // position of each group's primary. A key with a stored identity is told by
    // that identity's position.
    std::vector<std::uint32_t> group_of_stored(state.stored_identities.size(), UINT32_MAX);
    std::unordered_map<std::string_view, std::uint32_t> group_of_key;  // keys without a stored identity
    std::vector<std::size_t> primaries;
    primaries.reserve(n);
    state.discovered_groups.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto next = static_cast<std::uint32_t>(primaries.size());
      std::uint32_t& group = stored_of[i] != kNoPosition ? group_of_stored[stored_of[i]]
                                                         : group_of_key.try_emplace(state.discovered_keys[i], UINT32_MAX).first->second;
      if (group == UINT32_MAX) {
        group = next;
        primaries.push_back(i);
      } else if (std::size_t& primary = primaries[group];
                 found_file_rank(state, found_ids, primary) < found_file_rank(state, found_ids, i)) {
        primary = i;
      }
      state.discovered_groups[i] = group;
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
