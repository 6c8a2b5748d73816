#include "catalog/asset_lifecycle/asset_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/repository/assets/asset_rows.h"
#include "file_changes/copy_recovery/copy_journal.h"
#include "file_changes/copy_recovery/copy_recovery.h"
#include "file_changes/delete_recovery/delete_journal.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/catalog/asset_files.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/sidecar_mode.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "file_changes/relocation/relocation_planning.h"
#include "file_changes/relocation_recovery/relocation_staging.h"

namespace quillet::catalog::asset_lifecycle {

namespace fs = std::filesystem;

QUILLET_JSON_RECORD_DEFINE(CopyAssetsResult,
    field<&Self::assets>("assets"),
    field<&Self::copied_files, json::Usize>("copiedFiles"));

namespace {

// Sidecar extensions: a copy gets its own sidecar from the metadata projection.
constexpr std::string_view kSidecarExtensions[] = {"quillet", "ims-props"};

bool is_sidecar_file(const fs::path& path) {
  const std::string extension = lower_extension(path);
  for (std::string_view sidecar : kSidecarExtensions)
    if (extension == sidecar) return true;
  return false;
}


std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, " | ")); }

// Something (any kind of entry) is at `path`; a check that fails counts as nothing.
bool occupied(const fs::path& path) { return file_changes::delete_recovery::path_present(path).value_or(false); }

struct PlannedFile {
  fs::path source;
  fs::path destination;
  fs::path staging;
};

struct CopyPlan {
  std::vector<PlannedFile> files;
  std::vector<std::string> source_ids;     // per copied asset: the primary record's id
  std::vector<fs::path> new_primary_paths;  // aligned with source_ids
};

Result<CopyPlan> plan_copy(db::CatalogPool& pool, const models::CopyAssetsRequest& request) {
  const fs::path folder(request.destination_folder);
  std::unordered_set<std::string> taken_keys;
  std::unordered_set<std::string> planned;
  CopyPlan plan;
  const std::size_t count = request.asset_ids.size();
  for (std::size_t j = 0; j < count; ++j) {
    std::optional<file_changes::relocation::SelectedGroup> group =
        QTRY(file_changes::relocation::load_compound_group(pool, request.asset_ids[j], taken_keys));
    if (!group) return fail_code_only(err::relocationDuplicateAsset);
    const models::Asset& primary = group->primary;
    std::string stem = fs::path(primary.full_path).stem().native();
    if (!is_valid_utf8(stem)) stem.clear();
    const std::string basename = file_changes::relocation::format_relocation_name(request.basename_template, stem, j, count);
    // A name with "/" or ".." would place the copy outside the destination folder.
    QTRY(file_changes::relocation_recovery::validate_file_name(basename));

    std::vector<fs::path> owned = models::asset_owned_files(primary);
    std::erase_if(owned, is_sidecar_file);
    if (owned.empty()) return fail_code_only(err::relocationNoFiles);
    auto claim = [&](const fs::path& destination) -> Status {
      if (!planned.insert(path_key(destination)).second || occupied(destination))
        return fail(coded_error_str(err::relocationDestinationExists, destination));
      return ok_status();
    };
    for (const fs::path& source : owned) {
      if (!platform::is_plain_file(source))
        return fail(coded_error(err::copyFailed, "Source file is unavailable: " + path_to_text(source)));
      const std::string extension = source.extension().native();
      if (extension.size() < 2 || !is_valid_utf8(extension))
        return fail("Owned file has no extension: " + path_to_text(source));
      fs::path destination = folder / (basename + extension);
      QTRY(claim(destination));
      plan.files.push_back({source, std::move(destination), folder / copy_staging_temp_name()});
    }
    // The copy's own sidecars are written by the metadata projection: one already
    // there would be taken for the copy's, and removed by a roll-back.
    for (std::string_view sidecar : kSidecarExtensions) QTRY(claim(folder / (basename + "." + std::string(sidecar))));
    plan.source_ids.push_back(primary.id);
    plan.new_primary_paths.push_back(folder / (basename + fs::path(primary.full_path).extension().native()));
  }
  return plan;
}

std::string cleanup_suffix(std::string_view lead, const std::vector<std::string>& failures) {
  return failures.empty() ? std::string() : std::string(lead) + joined(failures);
}

// How many staged copies run at once. Much of a copy is the system moving bytes
// (page cache to page cache, or a disk read), which a few files side by side get
// through faster than one after another, even on two cores.
constexpr std::size_t kCopyLanes = 4;

// Phase one and two: staged copies, then renames that never replace what is at the
// destination. On failure nothing this call wrote stays, except what the error's
// suffix names.
//
// Each staged copy is flushed, and once all are on the disk the journal is marked
// staged: from there on a stop is finished by the next start, which puts the staged
// files in place, never undone.
Status copy_and_place(FileIo& io, const std::vector<PlannedFile>& files,
                      const file_changes::copy_recovery::CopyTransaction& journal, const fs::path& folder) {
  // A failed copy keeps the copies behind it in plan order from starting, and the
  // first failure in plan order is the one reported, as when copying one by one;
  // every copy begun is taken back.
  std::vector<std::error_code> errors(files.size());
  std::vector<fs::path> failed_paths(files.size());
  std::vector<char> begun(files.size(), 0);
  std::atomic<std::size_t> first_failure{files.size()};
  run_flushing_jobs(files.size(), io.flush_lanes(kCopyLanes), [&](std::size_t i) {
    if (first_failure.load() < i) return;
    begun[i] = 1;
    // A failure is told with the source's path, whichever file it concerned but
    // the flushed copy, and with the system's own cause: a full disk is "No space
    // left on device". A copy gets the source's bits as `cp` gives them.
    auto copied = platform::copy_regular_file(io, Durability::replace, files[i].source, files[i].staging,
                                              platform::CopyTarget::create_new, platform::CopyMode::like_cp());
    if (copied) return;
    errors[i] = std::error_code(copied.error().os_error, std::generic_category());
    failed_paths[i] = copied.error().step == platform::CopyStep::flush ? files[i].staging : files[i].source;
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  });
  auto staging_cleanup = [&] {
    std::vector<fs::path> removal;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (begun[i]) removal.push_back(files[i].staging);
    return cleanup_suffix(" Staging cleanup also failed: ", remove_files_collect_errors(std::move(removal)));
  };
  if (const std::size_t failed = first_failure.load(); failed < files.size())
    return fail(coded_error(err::copyFailed, path_error_text(failed_paths[failed], errors[failed]) + "." +
                                                 staging_cleanup()));
  Status marked = [&]() -> Status {
    if (int err = io.flush_folder(folder, Durability::journal)) return fail(path_error_text(folder, err));
    return file_changes::copy_recovery::mark_copy_staged(io, journal);
  }();
  if (!marked) {
    std::string error = marked.error();
    return fail(coded_error(err::copyFailed, error + "." + staging_cleanup()));
  }
  std::vector<fs::path> staged;
  staged.reserve(files.size());
  for (const PlannedFile& file : files) staged.push_back(file.staging);
  std::vector<fs::path> placed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PlannedFile& file = files[i];
    int os_error = 0;
    Status renamed = platform::rename_noreplace(io, file.staging, file.destination, err::copyFailed, &os_error);
    if (renamed) {
      placed.push_back(file.destination);
      continue;
    }
    std::vector<fs::path> removal(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end());
    removal.insert(removal.end(), placed.begin(), placed.end());
    const std::string suffix =
        cleanup_suffix(" Cleanup also failed: ", remove_files_collect_errors(std::move(removal)));
    if (os_error == EEXIST)
      return fail(coded_error(err::relocationDestinationExists, path_to_text(file.destination) + "." + suffix));
    return fail(coded_error(err::copyFailed, path_error_text(file.destination, os_error) + "." + suffix));
  }
  // Best effort, as after any whole-file replacement: each copy that is catalogued
  // gets its sidecar in this folder, whose flush comes before the catalog's commits
  // reach the disk and before the journal goes.
  (void)io.flush_folder(folder, Durability::replace);
  return ok_status();
}

// The temporary files of the copies' sidecars, created empty ahead of their
// writes on a thread of their own. Creating a file can take long right after many
// files were deleted nearby (the file system looks past their freed slots), time
// that is then spent beside the cataloguing of the copies instead of in it. The
// temporary files not taken are removed when it goes.
class SidecarTempsAhead {
 public:
  SidecarTempsAhead(ElasticPool& pool, const std::vector<fs::path>& primaries) : slots_(primaries.size()) {
    for (std::size_t i = 0; i < primaries.size(); ++i) {
      models::Asset copy;
      copy.full_path = primaries[i].native();
      slots_[i].sidecar = sidecars::quillet_sidecar::quillet_sidecar_path(copy);
      slots_[i].temp = next_atomic_write_temp_path(slots_[i].sidecar);
      slots_[i].beside = primaries[i];
    }
    pool.post([this] { create_all(); });
  }
  ~SidecarTempsAhead() {
    stop_.request_stop();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
    for (const Slot& slot : slots_)
      if (slot.state == State::created) ::unlink(slot.temp.c_str());
  }
  SidecarTempsAhead(const SidecarTempsAhead&) = delete;
  SidecarTempsAhead& operator=(const SidecarTempsAhead&) = delete;

  // The created temporary file of the sidecar at `sidecar`, planned at `i`, now the
  // caller's; empty when there is none.
  fs::path take(std::size_t i, const fs::path& sidecar) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || slots_[i].state != State::pending; });
    Slot& slot = slots_[i];
    if (slot.state != State::created || slot.sidecar != sidecar) return {};
    slot.state = State::taken;
    return slot.temp;
  }

 private:
  enum class State { pending, created, failed, taken };
  struct Slot {
    fs::path sidecar;
    fs::path temp;
    fs::path beside;  // the copy the sidecar goes with
    State state = State::pending;
  };
  void create_all() {
    for (Slot& slot : slots_) {
      if (stop_.stop_requested()) break;
      const mode_t mode = sidecars::quillet_sidecar::sidecar_mode_beside(slot.beside);
      int fd;
      do {
        fd = ::open(slot.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mu_);
      slot.state = fd >= 0 ? State::created : State::failed;
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source stop_;  // the owner goes: no more files are made
  bool finished_ = false;
};

fs::path with_extension(const std::string& path, std::string_view extension) {
  return fs::path(path).replace_extension(extension);
}

}  // namespace

std::vector<std::string> remove_files_collect_errors(std::vector<fs::path> paths) {
  std::vector<std::string> failures;
  for (const fs::path& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) failures.push_back(path_error_text(path, ec));
  }
  return failures;
}

Result<bool> existing_file_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(path_error_text(path, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("Expected a file but found another filesystem object: " + path_to_text(path));
  return true;
}

Result<CopyAssetsResult> copy_assets(const file_changes::FileMutation&, Services& services,
                                     const models::CopyAssetsRequest& request) {
  if (request.asset_ids.empty()) return fail_code_only(err::relocationSelectAsset);
  if (trim_unicode_whitespace(request.basename_template).empty())
    return fail_code_only(err::relocationTemplateEmpty);
  std::error_code ec;
  if (!fs::is_directory(request.destination_folder, ec))
    return fail(coded_error(err::relocationDestinationNotFolder, request.destination_folder));

  db::CatalogPool& pool = services.catalog();
  CopyPlan plan = QTRY(plan_copy(pool, request));
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services);
  FileIo& io = services.file_io();
  const fs::path folder(request.destination_folder);
  // What killed writers left in the folder goes before this call adds its own.
  sidecars.stale_temps->clear_matching(io, folder, [](std::string_view) { return false; });
  // The journal outlives a stop anywhere from here on: the next start takes the
  // staging files back, or, once every one is on the disk, puts them in place and
  // catalogues each copy in place with its source's metadata (a copy's rows and
  // sidecar are made in several steps, and a copy that a stop left uncatalogued
  // cannot tell its source from the bytes when the source was copied before).
  file_changes::copy_recovery::CopyJournal planned;
  planned.destination_folder = request.destination_folder;
  for (const PlannedFile& file : plan.files)
    planned.files.push_back({file.source.native(), file.destination.native(), file.staging.native()});
  for (std::size_t i = 0; i < plan.source_ids.size(); ++i)
    planned.copies.push_back({plan.source_ids[i], plan.new_primary_paths[i].native()});
  Result<file_changes::copy_recovery::CopyTransaction> journal = file_changes::copy_recovery::write_copy_journal(
      io, services.profile().copy_recovery_dir(), std::move(planned), pool.clock().now());
  if (!journal) return fail(coded_error(err::copyFailed, journal.error()));
  // Whatever the outcome, once the call has put its files in place or taken them
  // back. A journal that stays is settled by the next file change: it finds the
  // copies done, or gone.
  struct JournalRemoval {
    FileIo& io;
    const fs::path& folder;
    ~JournalRemoval() { (void)file_changes::copy_recovery::remove_copy_transaction(io, folder); }
  } journal_removal{io, journal->folder};
  QTRY(copy_and_place(io, plan.files, *journal, folder));

  // Cataloguing commits several times per copy; the copy is reported done only at
  // the end, so the commits reach the disk together there instead of one by one.
  // Likewise the folder that receives the copies' sidecars is flushed once.
  db::DeferredCommitSyncs commit_syncs = pool.defer_commit_syncs();
  DeferredFolderFlushes folder_flushes(services.file_io());
  sidecars::quillet_sidecar::IndexApplyContext index{sidecars, services.tools(), services.profile().thumbnails_dir()};
  // Each copy's source is known, and its metadata is projected onto the copy below.
  // The copy history would guess a source from the bytes, and find the source and
  // every earlier copy of it alike: a photo could then be copied only once.
  index.look_up_copy_history = false;
  sidecars::quillet_sidecar::IndexBatch batch;
  index.batch = &batch;
  CopyAssetsResult result;
  std::vector<fs::path> recorded_sidecars;
  // Phase three: a failure takes back every copied file, every sidecar written so
  // far and the catalog rows of copies that are gone again.
  auto roll_back = [&](std::vector<fs::path> extra) {
    std::vector<fs::path> removal;
    std::vector<fs::path> destinations;
    for (const PlannedFile& file : plan.files) destinations.push_back(file.destination);
    removal = destinations;
    removal.insert(removal.end(), recorded_sidecars.begin(), recorded_sidecars.end());
    removal.insert(removal.end(), extra.begin(), extra.end());
    std::vector<std::string> failures = remove_files_collect_errors(std::move(removal));
    std::vector<std::string> forgotten = file_changes::copy_recovery::forget_missing_asset_files(pool, destinations);
    failures.insert(failures.end(), forgotten.begin(), forgotten.end());
    return cleanup_suffix(" Rollback also failed: ", failures);
  };
  auto sidecar_paths_of = [](const models::Asset& copy) {
    return std::vector<fs::path>{with_extension(copy.full_path, ".quillet"),
                                 with_extension(copy.full_path, ".ims-props")};
  };
  // What follows a copy's sidecar projection: its sidecars are recorded for a roll
  // back.
  auto catalogued = [&](const models::Asset& copy) {
    for (const fs::path& path : sidecar_paths_of(copy))
      if (platform::is_plain_file(path)) recorded_sidecars.push_back(path);
    result.assets.push_back(copy);
  };

  // Each copy's sidecar is flushed before it is renamed into place, a wait for the
  // file system's journal; the flushes of several copies go on side by side while
  // the next copies are catalogued, and share its commits. The catalog sees every
  // step in the same order as when one copy waits for the next: only the rename and
  // the sidecar's state row wait for the flush. No copy looks at another's sidecar.
  // The sidecars' temporary files are created ahead on one of the flushing threads.
  struct Publishing {
    models::Asset copy;
    sidecars::quillet_sidecar::StagedSidecarWrite staged;
    std::future<Status> published;
  };
  std::deque<Publishing> publishing;
  ElasticPool flushers("copy-sidecars", kFlushLanes);
  SidecarTempsAhead temps(flushers, plan.new_primary_paths);
  // Settles the copies whose sidecar is in place, in order; with `wait`, all of
  // them. A failed one ends the call as its projection would have, once every flush
  // begun has ended and taking back the sidecars of the copies after it too.
  auto settle = [&](bool wait) -> Status {
    while (!publishing.empty()) {
      Publishing& front = publishing.front();
      if (!wait && front.published.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
      Status done = front.published.get();
      if (done) done = sidecars::quillet_sidecar::record_staged_sidecar(sidecars, front.staged);
      if (!done) {
        std::vector<fs::path> extra;
        for (Publishing& later : publishing) {
          if (&later != &front) (void)later.published.get();
          const std::vector<fs::path> paths = sidecar_paths_of(later.copy);
          extra.insert(extra.end(), paths.begin(), paths.end());
        }
        publishing.clear();
        std::string error = done.error();
        return fail("Copy sidecar projection failed: " + error + "." + roll_back(std::move(extra)));
      }
      catalogued(front.copy);
      publishing.pop_front();
    }
    return ok_status();
  };
  for (std::size_t i = 0; i < plan.new_primary_paths.size(); ++i) {
    Result<std::optional<models::Asset>> indexed =
        sidecars::quillet_sidecar::apply_native_sidecar(index, plan.new_primary_paths[i].native());
    if (!indexed) {
      QTRY(settle(true));
      std::string error = indexed.error();
      return fail("Copy indexing failed: " + error + "." + roll_back({}));
    }
    if (!*indexed) continue;  // not a media file the catalog keeps
    const models::Asset& copy = **indexed;
    const fs::path temp = temps.take(i, sidecars::quillet_sidecar::quillet_sidecar_path(copy));
    Result<sidecars::quillet_sidecar::StagedSidecarWrite> staged =
        sidecars::quillet_sidecar::begin_copy_sidecar_metadata_to_asset(sidecars, plan.source_ids[i], copy.id, temp);
    if (!temp.empty() && (!staged || staged->temp != temp)) ::unlink(temp.c_str());
    if (!staged) {
      QTRY(settle(true));
      std::string error = staged.error();
      return fail("Copy sidecar projection failed: " + error + "." + roll_back(sidecar_paths_of(copy)));
    }
    auto promise = std::make_shared<std::promise<Status>>();
    Publishing& entry = publishing.emplace_back(Publishing{copy, std::move(*staged), promise->get_future()});
    flushers.post([promise, write = &entry.staged] {
      promise->set_value(sidecars::quillet_sidecar::publish_staged_sidecar(*write));
    });
    QTRY(settle(false));
  }
  QTRY(settle(true));
  folder_flushes.finish();
  if (Status synced = commit_syncs.finish(); !synced) {
    std::string error = synced.error();
    return fail("Copy indexing failed: " + error + "." + roll_back({}));
  }
  result.copied_files = plan.files.size();
  return result;
}

}  // namespace quillet::catalog::asset_lifecycle
