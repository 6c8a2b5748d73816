#pragma once
// The working state of one folder scan, carried from phase to phase, and the
// phases themselves. One state per scan, never shared between threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/asset_lifecycle/folder_scan.h"
#include "db/repository/scan/root_sidecar_states.h"
#include "models/catalog/asset.h"
#include "models/catalog/ims_props.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::catalog::asset_lifecycle::detail {

// Size, type and modification instant (ns since 1970): how a moved file is
// recognised without reading its bytes.
struct Fingerprint {
  std::uint64_t size = 0;
  models::AssetType type = models::AssetType::Unknown;
  std::int64_t nanos = 0;
  bool operator==(const Fingerprint&) const = default;
};
struct FingerprintHash {
  std::size_t operator()(const Fingerprint& f) const {
    return std::hash<std::uint64_t>()(f.size) ^ (std::hash<std::int64_t>()(f.nanos) * 31) ^
           static_cast<std::size_t>(f.type);
  }
};

// Progress events of one scan with an operation id; without one, nothing is sent.
// Items are reported at most every 64 items or 80 ms, plus the last one.
class ScanProgress {
 public:
  ScanProgress(Services& services, const ScanRequest& request) : services_(services), request_(request) {}
  void set_folder_text(std::string text) { folder_text_ = std::move(text); }
  // The first event of a phase; restarts the throttle.
  void start(std::string_view phase, std::optional<std::uint64_t> total, std::uint64_t discovered);
  // The walk met another regular file (`walked` so far; `discovered` media files).
  void walked(std::uint64_t walked, std::uint64_t discovered);
  // An item of an indexing or restoring phase is done.
  void item(std::string_view phase, std::uint64_t completed, std::uint64_t total, std::uint64_t discovered,
            std::optional<std::string> current_file = std::nullopt);

 private:
  bool due(std::uint64_t count, bool last);
  void emit(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total,
            std::uint64_t discovered, std::optional<std::string> current_file);

  Services& services_;
  const ScanRequest& request_;
  std::string folder_text_;
  std::chrono::system_clock::time_point last_at_;
  std::uint64_t last_count_ = 0;
};

struct SidecarCopy {
  std::string asset_id;
  models::QuilletSidecarDocument document;
};
struct SidecarRestoreItem {
  std::string asset_id;
  sidecars::quillet_sidecar::LoadedQuilletSidecar loaded;
};

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// What the scan keeps beside each of its records.
struct RecordState {
  db::RootAssetExtras extras;           // the catalog's, when `of_root`
  std::size_t identity = kNoPosition;   // the stored identity of the record's basename key, as read
  bool of_root = false;                 // the record's id is one of the root's as read: `extras` are its
  bool claimed = false;                 // a root record that a file found continues
};

struct ScanState {
  explicit ScanState(Services& services, const ScanRequest& request, const ScanEnvironment& env)
      : services(services), request(request), env(env), progress(services, request) {}

  Services& services;
  const ScanRequest& request;
  const ScanEnvironment& env;
  ScanProgress progress;

  // Loading.
  std::vector<db::RootIdentity> stored_identities;  // as the catalog holds them, in the order they were written
  // Owners the member ranking picks for the groups of the root without a stored
  // identity; with the stored ones they are the root's identities (group_identity).
  std::unordered_map<std::string, std::string> ranked_identities;
  std::vector<const std::string*> ranked_order;  // their keys, in the order they were ranked
  // Whether every stored identity's key is held by a record of the root as read.
  bool stored_identities_held = false;
  // The scan's records: first those of the root, in the order the catalog gave
  // them, then those the scan adds (new ones, and ones read for a file: another
  // root's, or the asset a sidecar names). Each stays where it is until the end
  // of the scan, a claimed one changed in place, so positions name them.
  std::vector<models::Asset> records;
  std::vector<RecordState> record_states;  // at the same positions
  std::size_t root_records = 0;
  std::vector<std::size_t> ims_linked_records;  // root records with an `.ims-props` link
  // Built on first use: most rescans look nothing up by them (stored_identity_at,
  // fingerprint_candidates, root_record_at, record_with_id).
  std::optional<std::unordered_map<std::string_view, std::size_t>> identity_positions;
  std::optional<std::unordered_map<Fingerprint, std::vector<std::size_t>, FingerprintHash>> fingerprint_index;
  std::optional<std::unordered_map<std::string, std::size_t>> root_record_paths;
  std::optional<std::unordered_map<std::string_view, std::size_t>> record_ids;

  // Discovery: the media files in walk order, each one's times, basename key,
  // type and folder at the same position. Fixed once the walk is done, so later
  // phases refer to them by position or view.
  std::string folder_text;
  std::vector<std::string> discovered_files;
  std::vector<platform::FileTimes> discovered_times;
  std::vector<std::string> discovered_keys;
  std::vector<models::AssetType> discovered_types;
  std::vector<std::uint32_t> discovered_folders;  // index into `parent_folders`
  std::vector<std::string> parent_folders;        // the parent folder text of the files of one walked folder
  std::unordered_map<std::string, std::string> xmp_files, quillet_sidecar_files, ims_props_files;

  // Matching. Views into the identities (until the end of the scan) and into
  // `discovered_keys`.
  std::size_t identity_handovers = 0;
  // The owners among the root's identities, built on first use (owns_identity).
  std::optional<std::unordered_set<std::string_view>> identity_asset_ids;
  // Identities a found file carries into a basename that has none yet; with the
  // root's identities they are the extended identities (extended_identity).
  std::unordered_map<std::string, std::string> identity_extensions;
  std::unordered_set<std::string> ims_linked_asset_ids;
  // By discovered position: the record of the file's own path, the extended
  // identity of its basename (and the stored one, when that is it), and whether
  // the file is its group's primary (it reads the group's sidecars).
  std::vector<std::size_t> found_records;
  std::vector<const std::string*> found_identities;
  std::vector<const std::string*> found_stored_identities;
  std::vector<bool> primary_found_files;
  // The basename group of each file, numbered in the order the groups are first met.
  std::vector<std::uint32_t> discovered_groups;
  std::size_t discovered_group_count = 0;
  std::vector<std::string> scan_roots;

  // Indexing, consumed by saving and restoring.
  std::vector<std::size_t> result_records;    // the records of the result, in walk order
  std::vector<std::size_t> result_positions;  // the discovered position of each of them
  std::vector<models::Asset> assets_to_save;
  std::vector<std::pair<std::string, std::string>> legacy_ims_imports;  // asset id, .ims-props path
  std::vector<std::pair<std::string, models::ImsPropsDocument>> ims_props_to_store;
  std::vector<SidecarRestoreItem> sidecar_restores;
  std::vector<SidecarCopy> sidecar_copies;
  std::vector<std::string> sidecars_to_publish;
  std::unordered_set<std::string> probe_candidate_ids;
  std::map<std::string, std::uint64_t> imstocker_account_tally;  // ordered: ties go to the smaller text

  // Restoring.
  std::unordered_set<std::string> sidecar_synced_ids;

  FolderIndexResult result;
};

// The phases, in the order the driver runs them; each returns the error that
// ends the scan.
Status load_root_state(ScanState& state);
Status discover_files(ScanState& state);
Status match_moved_files(ScanState& state);
Status index_found_files(ScanState& state);
Status save_scanned_assets(ScanState& state);
void restore_sidecars(ScanState& state);
Status finalize_scan(ScanState& state);

// The position of the stored identity of a basename key; none without one.
std::size_t stored_identity_at(ScanState& state, std::string_view key);

// The asset id the root's identities give a basename's group; none without one.
const std::string* group_identity(ScanState& state, const std::string& key);

// The asset id a basename's group keeps, with the identities found files carry; none without one.
const std::string* extended_identity(ScanState& state, const std::string& key);

// Whether the asset owns one of the root's identities.
bool owns_identity(ScanState& state, const std::string& asset_id);

// The positions of the root records with this fingerprint as read (each caller
// checks that a record is still unclaimed); null when there are none.
const std::vector<std::size_t>* fingerprint_candidates(ScanState& state, const Fingerprint& fingerprint);

// The unclaimed root record catalogued at `path`; none without one.
std::size_t root_record_at(ScanState& state, const std::string& path);

// A record of the scan with this id: a root record, a new one or one read for a
// file; none without one.
std::size_t record_with_id(ScanState& state, std::string_view id);

// Adds a record at the end of the scan's records; its position.
std::size_t add_record(ScanState& state, models::Asset record, RecordState record_state);

// A file time in ns since 1970; none beyond the signed 64-bit range.
std::optional<std::int64_t> file_time_nanos(const platform::FileTime& time);

}  // namespace quillet::catalog::asset_lifecycle::detail
