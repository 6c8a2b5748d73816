/*
 * Derives a revision from a media file's path and stat data and uses it to begin the name of a
 * cached video contact sheet. Preparation prunes the sheet store, then makes a proxy for each
 * image and a sheet for each video. A classification can ask for a sheet with a hold, which keeps
 * pruning away from it until the matching release. The shared PeopleSheetLocks carries the mutex
 * of each revision and the hold counts. Finding, making, holding and releasing a sheet run under
 * its revision's mutex, so that lock comes first and the count or the file after it.
 */
#include "ai/people_ai/people_media.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "ai/local_ai/media_parts.h"
#include "ai/people_ai/people_answers.h"
#include "db/repository/assets/logical_assets.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/sha256.h"
#include "lib/uuid.h"
#include "media/ffmpeg.h"
#include "media/probe.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "platform/folder_walk.h"
#include "services/services.h"
#include "tools/tools.h"

namespace quillet::ai::people_ai {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE_WITH(PeopleAiSource, record_options().strict(),
    field<&Self::asset_id>("assetId"),
    field<&Self::source_revision>("sourceRevision"));

namespace {

Error media_failed() { return fail(std::string(kMediaFailed)); }

fs::path sheet_store(Services& services) { return services.profile().automation_inputs_dir() / kPeopleSheetStoreName; }

// The duration in a finished sheet's name: the revision, "-", a decimal integer
// (optional sign, within 64 bits), ".jpg".
std::optional<int64_t> sheet_name_duration(std::string_view name, std::string_view revision) {
  constexpr std::string_view kSuffix = ".jpg";
  // The shortest name that passes is the revision, "-", one character and ".jpg": 70 characters
  // for a 64-digit revision. The check also keeps the index and the substr length below in range.
  if (!name.starts_with(revision) || name.size() <= revision.size() + 1 + kSuffix.size()) return std::nullopt;
  // Work folders begin with the revision too, but a "." follows it, so they are refused here.
  if (name[revision.size()] != '-' || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view number = name.substr(revision.size() + 1, name.size() - revision.size() - 1 - kSuffix.size());
  // from_chars reads a minus sign but no plus, so one plus is taken off by hand.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character that is not a digit: "12x" gives 12 with the end at
  // "x". Only a number that uses up the whole text counts.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A sheet is taken again only as it was left: a regular file, not a link to one
// (the name is looked at without following links). Anything else at a sheet's
// name goes (a link itself, never what it names), and the sheet is made afresh.
// Removals reach the store from the profile's root without following a link, as
// every removal of the program's own folders does.
std::optional<PeopleContactSheet> find_finished_sheet(const fs::path& root, const fs::path& store,
                                                      std::string_view revision) {
  // A store that cannot be opened, such as one not created yet, means no sheet rather than an
  // error; the caller then makes one.
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return std::nullopt;
  // Collected first and removed after the loop, because deleting entries during a directory walk
  // leaves it unspecified what the iterator still visits.
  std::vector<fs::path> strays;
  std::optional<PeopleContactSheet> found;
  for (; !found && it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto duration = sheet_name_duration(it->path().filename().native(), revision);
    if (!duration) continue;
    std::error_code status_ec;
    // An entry whose status cannot be read is neither taken nor removed; a stray is one that was
    // read and is not a regular file.
    if (it->symlink_status(status_ec).type() == fs::file_type::regular)
      found = PeopleContactSheet{it->path(), *duration};
    else if (!status_ec)
      strays.push_back(it->path());
  }
  for (const fs::path& stray : strays) (void)platform::remove_tree_inside(root, stray);
  return found;
}

// Entries last modified more than a day ago; a time in the future is kept, and so
// is a sheet that a running classification is about to send.
void prune_sheet_store(PeopleSheetLocks& locks, const fs::path& root, const fs::path& store,
                       std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // Takes entries of every kind, so work folders left behind age out along with the sheets.
  std::vector<fs::path> old;
  fs::directory_iterator it(store, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat gives a link's own time, not its target's. An entry that cannot be examined stays.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified >= now) continue;
    // Age is cut to whole seconds and must exceed the limit: 86400.9 seconds floors to 86400 and
    // stays, 86401 goes.
    const auto age = std::chrono::floor<std::chrono::seconds>(now - modified).count();
    // in_use looks up this exact path, which matches because held paths are also formed as the
    // store folder plus the file name.
    if (age > kPeopleSheetMaxAgeSeconds && !locks.in_use(it->path())) old.push_back(it->path());
  }
  for (const fs::path& entry : old) (void)platform::remove_tree_inside(root, entry);
}

}  // namespace

// mu_ covers the map lookup only. The caller locks the returned mutex after mu_ is free, so a slow
// sheet of one revision does not hold up the others. A slot must keep its mutex once given out; a
// second mutex for the same revision would let two makers in at once.
std::shared_ptr<std::mutex> PeopleSheetLocks::lock_for(const std::string& revision) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[revision];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// A path not seen before starts at zero, so its first hold makes the count 1. Each hold needs one
// release.
void PeopleSheetLocks::hold(const fs::path& sheet) {
  std::lock_guard lock(mu_);
  ++uses_[sheet];
}

bool PeopleSheetLocks::release(const fs::path& sheet) {
  std::lock_guard lock(mu_);
  auto found = uses_.find(sheet);
  // A path without holds also answers true, so releasing it leads to its deletion.
  if (found == uses_.end()) return true;
  if (--found->second > 0) return false;
  // The entry has to go at zero, since in_use asks whether the path is present and not how high
  // its count is.
  uses_.erase(found);
  return true;
}

bool PeopleSheetLocks::in_use(const fs::path& sheet) {
  std::lock_guard lock(mu_);
  return uses_.contains(sheet);
}

Result<std::string> people_ai_source_revision(std::string_view full_path) {
  struct stat st {};
  // The view need not end in a null byte, so stat gets a string copy.
  if (::stat(std::string(full_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kAssetMissing));
  // A negative time would wrap to a huge value in the unsigned arithmetic below.
  if (st.st_mtim.tv_sec < 0) return media_failed();
  // 128 bits hold any non-negative 64-bit count of seconds times a billion without overflow.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char bytes[24];
  // Shifting writes the lowest byte first on any host: a size of 258 becomes 02 01 and six zeros.
  // The numbers always fill 24 bytes after the path, so path and numbers cannot run into each
  // other. Changing this layout changes each revision and orphans the sheets already stored.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(size >> (8 * i));
  for (int i = 0; i < 16; ++i) bytes[8 + i] = static_cast<unsigned char>(nanos >> (8 * i));
  Sha256 hash;
  hash.update(full_path);
  hash.update(bytes, sizeof bytes);
  const auto digest = hash.finish();
  if (!digest) return media_failed();
  return hex_lower(*digest);
}

Status verify_people_ai_sources(Services& services, const std::vector<PeopleAiSource>& sources) {
  if (sources.empty()) return fail(std::string(kInvalidRequest));
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const PeopleAiSource& s : sources) ids.push_back(s.asset_id);
  // One lookup covers the whole list; the loop below then matches the assets by id, so their order
  // does not matter.
  const auto assets = QTRY(db::load_assets_with_members(services.catalog(), ids));
  for (const PeopleAiSource& source : sources) {
    const models::Asset* asset = nullptr;
    for (const models::Asset& a : assets)
      if (a.id == source.asset_id) asset = &a;
    if (!asset) return fail(std::string(kStale));
    // The revision is computed from the path the catalog has now, so a changed path is as stale as
    // a changed file. A file that is gone gives the asset-missing error instead.
    if (QTRY(people_ai_source_revision(asset->full_path)) != source.source_revision) return fail(std::string(kStale));
  }
  return {};
}

namespace {

Result<PeopleContactSheet> make_contact_sheet(Services& services, const fs::path& video, const std::string& revision,
                                              bool hold, std::stop_token exiting) {
  PeopleSheetLocks& locks = services.shared<PeopleSheetLocks>();
  const std::shared_ptr<std::mutex> revision_lock = locks.lock_for(revision);
  // Held from the search to the rename. A second caller for the same revision waits here, then
  // finds the finished sheet instead of making it twice.
  std::lock_guard held(*revision_lock);
  const fs::path store = sheet_store(services);

  // Counts the hold while the revision's lock is still held, so no release can delete the sheet
  // between finding it and counting it.
  auto held_sheet = [&](PeopleContactSheet sheet) {
    if (hold) locks.hold(sheet.path);
    return sheet;
  };
  const fs::path& root = services.profile().root();
  if (auto cached = find_finished_sheet(root, store, revision)) return held_sheet(std::move(*cached));

  const auto probe = media::probe_media(services.tools(), video, models::AssetType::Video, exiting);
  // An unknown, zero or negative duration is refused before ffmpeg is looked up.
  if (!probe || !probe->duration_ms || *probe->duration_ms <= 0) return media_failed();
  const int64_t duration_ms = *probe->duration_ms;
  const auto ffmpeg = locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools());
  if (!ffmpeg) return fail_bare(err::automation_ffmpeg_missing);

  std::error_code ec;
  // The folder lies inside the store, so the rename below stays within one tree, and its UUID
  // keeps attempts apart. The guard stands before the creation so that it also covers a folder
  // made only in part.
  const platform::FolderRemovedOnExit work(root, store / (revision + ".work-" + new_uuid_v4()));
  fs::create_directories(work.path(), ec);
  if (ec) return media_failed();
  // No cancel of a caller's reaches the sheet once begun; the program's exit does.
  const fs::path made = QTRY(local_ai::local_ai_video_contact_sheet(services.part<media::FfmpegLimit>(), *ffmpeg,
                                                                     video, work.path(), duration_ms,
                                                                     std::move(exiting), kMediaFailed));
  // The name carries the duration for find_finished_sheet to read back: 12500 ms ends in
  // "-12500.jpg".
  const fs::path finished = store / (revision + "-" + std::to_string(duration_ms) + ".jpg");
  // The finished name appears only with a complete sheet behind it. The move must come before the
  // work folder's guard ends and takes the folder away.
  if (services.file_io().rename(made, finished, Durability::replace) != 0) return media_failed();
  return held_sheet(PeopleContactSheet{finished, duration_ms});
}

}  // namespace

Result<PeopleContactSheet> make_people_ai_contact_sheet(Services& services, const fs::path& video,
                                                        const std::string& revision, bool hold,
                                                        std::stop_token exiting) {
  // The token is copied in, not moved, because it is asked again below.
  Result<PeopleContactSheet> sheet = make_contact_sheet(services, video, revision, hold, exiting);
  // A probe or a frame that the exit cuts short reads as a broken medium; once the
  // program is leaving, whichever step failed, the exit's cancel is the answer.
  if (!sheet && exiting.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  return sheet;
}

void release_people_ai_sheet(Services& services, const std::string& revision, const fs::path& sheet) {
  PeopleSheetLocks& locks = services.shared<PeopleSheetLocks>();
  const std::shared_ptr<std::mutex> revision_lock = locks.lock_for(revision);
  std::lock_guard held(*revision_lock);
  // The deletion also runs under the revision's lock, so nobody can find and hold the sheet
  // between the last release and its removal.
  if (!locks.release(sheet)) return;
  (void)platform::remove_file_inside(services.profile().root(), sheet);
}

Result<uint64_t> prepare_people_ai_media(Services& services, const std::vector<std::string>& asset_ids) {
  const fs::path store = sheet_store(services);
  std::error_code ec;
  // Created before the pruning and the sheets that use it; an existing folder is no error.
  fs::create_directories(store, ec);
  if (ec) return media_failed();
  prune_sheet_store(services.shared<PeopleSheetLocks>(), services.profile().root(), store, services.clock().now());

  const auto assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  // Nothing but the program's exit cuts the preparation short.
  const std::stop_token exiting = services.exit_token();
  uint64_t ready = 0;
  for (const models::Asset& asset : assets) {
    if (exiting.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
    bool made = false;
    if (asset.asset_type == models::AssetType::Image) {
      made = media::proxy_store::create_ai_media_proxy(services, asset, exiting).ok();
    } else if (asset.asset_type == models::AssetType::Video) {
      // A revision that cannot be computed leaves this asset uncounted and the loop goes on. No
      // hold is taken: the sheet just waits in the store for later use or pruning.
      auto revision = people_ai_source_revision(asset.full_path);
      made = revision && make_people_ai_contact_sheet(services, asset.full_path, *revision, false, exiting).ok();
    } else {
      // Other asset types are passed over, neither counted nor treated as failures.
      continue;
    }
    // An asset the exit cut is no failure of its own.
    if (!made && exiting.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
    // Failures show only as a lower count: three good images and one broken video give 3.
    if (made) ++ready;
  }
  return ready;
}

}  // namespace quillet::ai::people_ai
