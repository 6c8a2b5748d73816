/*
 * Keeps a durable list of sidecars that a catalog change may leave stale, and works it off at
 * start-up. A noting call writes an entry and returns a PendingRepublish, whose settle swaps that
 * entry for the ids that failed, or for nothing. Entries are shared between threads under the
 * state's lock, while a separate chain of covers on each thread lets a change nested in another
 * skip its own entry and hand its failures outward. The start-up pass reads what is left,
 * publishes it in batches and replaces the entries it read with one holding the failures.
 */
#include "sidecars/quillet_sidecar/republish_journal.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <set>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;

// A scope that is false or empty is left out of the JSON and reads back as its default, so an
// entry for two ids is written as just token and assetIds.
QUILLET_JSON_RECORD_DEFINE(RepublishJournalEntry,
    field<&Self::token>("token"),
    field<&Self::all_assets>("allAssets").defaulted().omit_when_empty(),
    field<&Self::asset_ids>("assetIds").defaulted().omit_when_empty(),
    field<&Self::asset_paths>("assetPaths").defaulted().omit_when_empty());

QUILLET_JSON_RECORD_DEFINE(RepublishJournalDocument,
    field<&Self::version>("version"),
    field<&Self::pending>("pending").defaulted());

// The ids of a PendingRepublish alive on this thread, innermost first.
struct RepublishCover {
  // Compared by address, so a cover for one journal does not suppress notes to another.
  const RepublishJournalState* state = nullptr;
  bool all_assets = false;
  // cover_of runs a binary search over this list, so an unsorted one would miss ids that are
  // covered.
  std::vector<std::string> asset_ids;  // sorted
  // Not owned: each cover belongs to its own PendingRepublish, which must unlink it before freeing
  // it.
  RepublishCover* outer = nullptr;
  // Ids a change it covered failed to republish: its own settle keeps them noted.
  std::vector<std::string> unpublished = {};
};

namespace {

// Head of the chain, null when nothing is covered. It needs no lock because it is per thread, but
// a PendingRepublish holding a cover must settle and die on the thread that made it, or uncover
// would search the wrong chain.
thread_local RepublishCover* t_republish_cover = nullptr;

// Takes the cover out of this thread's chain, wherever it stands in it.
void uncover(const RepublishCover* cover) {
  // Walks the links rather than the covers, so taking out the head and taking out a middle one are
  // the same assignment. In a chain C, B, A, removing B points C's outer at A. A cover that is not
  // in the chain changes nothing.
  for (RepublishCover** link = &t_republish_cover; *link; link = &(*link)->outer) {
    if (*link != cover) continue;
    *link = cover->outer;
    return;
  }
}

// Start-up publishes this many sidecars at a time: each batch's documents are held
// in memory until its files are written.
constexpr std::size_t kStartupRepublishBatch = 256;

}  // namespace

// The state's entries, for the functions of this file that are not members.
struct RepublishJournalAccess {
  // Call with the state's lock held.
  static void load(RepublishJournalState& state, const fs::path& file) {
    if (state.loaded_) return;
    // Set before the read, so a failed read is not tried again and the all-assets entry below is
    // added only once.
    state.loaded_ = true;
    std::string text;
    bool failed_at_open = false;
    if (int err = read_whole_file(file, text, &failed_at_open)) {
      // Only a file that is absent when opened counts as an empty journal; a later failure of the
      // read is damage, even with the same error number.
      if (failed_at_open && err == ENOENT) return;
      state.damage_ = path_error_text(file, err);
    } else if (Result<RepublishJournalDocument> read = json::from_text<RepublishJournalDocument>(text); !read) {
      state.damage_ = path_to_text(file) + ": " + read.error();
    } else if (read->version != kRepublishJournalVersion) {
      state.damage_ = path_to_text(file) + ": unsupported version " + std::to_string(read->version);
    } else {
      state.entries_ = std::move(read->pending);
      return;
    }
    // Reached by the three damaged cases. The entry lives only in memory until the next successful
    // write puts it in the file, and its fresh token lets a start take it out like any other.
    state.entries_.push_back(RepublishJournalEntry{new_uuid_v4(), true, {}, {}});
  }

  // Call with the state's lock held.
  static Status write(RepublishJournalState& state, const fs::path& file, FileIo& io) {
    // The whole text is built before the disk is touched, so a failure to serialize leaves the
    // file as it was.
    const std::string text = QTRY(json::try_to_json(RepublishJournalDocument{kRepublishJournalVersion, state.entries_}));
    // One writer at a time (the lock), one process per profile: the name is free.
    const std::string temp = file.filename().string() + ".tmp";
    if (auto published =
            publish_file_synced(io, file.parent_path(), temp, file.filename().string(), text, kJournalFileMode);
        !published)
      return fail_coded(err::recoveryJournalWrite, published.error().text());
    // What the file held before is gone now.
    state.damage_.reset();
    return ok_status();
  }

  // Loads before adding, because the write replaces the whole file and must carry over the entries
  // an earlier run left there.
  static Status add(const RepublishJournal& journal, RepublishJournalEntry entry) {
    RepublishJournalState& state = journal.state;
    std::lock_guard lock(state.mu_);
    load(state, journal.file);
    state.entries_.push_back(std::move(entry));
    Status written = write(state, journal.file, journal.io);
    // The new entry is still the last one, since the lock has been held since the push. Taking it
    // off keeps memory from listing a change that was refused.
    if (!written) state.entries_.pop_back();
    return written;
  }

  // Takes out the entries of `tokens` and, when it names anything, adds `kept` in
  // their place, in one write.
  static Status replace(RepublishJournalState& state, const fs::path& file, FileIo& io,
                        const std::set<std::string>& tokens, RepublishJournalEntry kept) {
    std::lock_guard lock(state.mu_);
    load(state, file);
    const std::size_t before = state.entries_.size();
    std::erase_if(state.entries_, [&](const RepublishJournalEntry& e) { return tokens.count(e.token) != 0; });
    // An entry with a token but no scope is not stored, which is how a settle without failures
    // simply removes its note.
    const bool keeps = kept.all_assets || !kept.asset_ids.empty() || !kept.asset_paths.empty();
    // With nothing removed and nothing to add, the write is skipped. With three entries, one
    // matching token and an empty `kept`, two remain and the file is rewritten.
    if (state.entries_.size() == before && !keeps) return ok_status();
    if (keeps) state.entries_.push_back(std::move(kept));
    return write(state, file, io);
  }

  // Copies the entries under the lock, so the caller can work through them at length while other
  // threads go on noting.
  static RepublishJournalView view(RepublishJournalState& state, const fs::path& file) {
    std::lock_guard lock(state.mu_);
    load(state, file);
    return RepublishJournalView{state.entries_, state.damage_};
  }

  // The innermost cover alive on this thread that covers `id`, or none.
  static RepublishCover* cover_of(const RepublishJournalState& state, const std::string& id) {
    for (RepublishCover* c = t_republish_cover; c; c = c->outer) {
      if (c->state != &state) continue;
      if (c->all_assets || std::binary_search(c->asset_ids.begin(), c->asset_ids.end(), id)) return c;
    }
    return nullptr;
  }

  // Different ids may be covered by different changes in the chain. An empty list counts as
  // covered, so note returns for it before asking.
  static bool covered(const RepublishJournalState& state, const std::vector<std::string>& ids) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return cover_of(state, id) != nullptr; });
  }
};

PendingRepublish::PendingRepublish(const RepublishJournal& journal, std::string token,
                                   std::unique_ptr<RepublishCover> cover, std::vector<std::string> covered_ids)
    : state_(&journal.state),
      file_(journal.file),
      io_(&journal.io),
      token_(std::move(token)),
      cover_(std::move(cover)),
      covered_ids_(std::move(covered_ids)) {
  if (cover_) {
    // The chain holds the cover's heap address, which stays the same when this object is moved, so
    // a move needs no relinking.
    cover_->outer = t_republish_cover;
    t_republish_cover = cover_.get();
  }
}

// Leaves the source with no token, cover or covered ids, so its destructor neither unlinks the
// cover nor hands any ids on.
PendingRepublish::PendingRepublish(PendingRepublish&& other) noexcept
    : state_(other.state_),
      file_(std::move(other.file_)),
      io_(other.io_),
      token_(std::exchange(other.token_, {})),
      cover_(std::move(other.cover_)),
      covered_ids_(std::exchange(other.covered_ids_, {})) {}

PendingRepublish::~PendingRepublish() {
  // Must come before cover_ is freed with the members, or the thread's chain would point at freed
  // memory.
  if (cover_) uncover(cover_.get());
  if (!covered_ids_.empty()) hand_to_covers(std::move(covered_ids_));
}

// An id that no living cover claims is dropped, so a nested change has to settle or end before the
// change that covers it.
void PendingRepublish::hand_to_covers(std::vector<std::string> ids) const {
  for (std::string& id : ids)
    if (RepublishCover* cover = RepublishJournalAccess::cover_of(*state_, id))
      cover->unpublished.push_back(std::move(id));
}

Result<PendingRepublish> PendingRepublish::note(const RepublishJournal& journal, std::vector<std::string> asset_ids) {
  std::sort(asset_ids.begin(), asset_ids.end());
  asset_ids.erase(std::unique(asset_ids.begin(), asset_ids.end()), asset_ids.end());
  if (asset_ids.empty()) return PendingRepublish(journal, {}, nullptr);
  // The ids are kept although nothing is written: a non-empty covered_ids_ is what later makes
  // settle hand failures outward instead of rewriting the file.
  if (RepublishJournalAccess::covered(journal.state, asset_ids))
    return PendingRepublish(journal, {}, nullptr, std::move(asset_ids));
  // The ids are copied into the entry because the cover takes the originals below.
  RepublishJournalEntry entry{new_uuid_v4(), false, asset_ids, {}};
  std::string token = entry.token;
  QTRY(RepublishJournalAccess::add(journal, std::move(entry)));
  return PendingRepublish(journal, std::move(token),
                          std::make_unique<RepublishCover>(RepublishCover{&journal.state, false, std::move(asset_ids), nullptr}));
}

// Does not look for a cover first, so it writes its own entry even inside another change.
Result<PendingRepublish> PendingRepublish::note_all(const RepublishJournal& journal) {
  RepublishJournalEntry entry{new_uuid_v4(), true, {}, {}};
  std::string token = entry.token;
  QTRY(RepublishJournalAccess::add(journal, std::move(entry)));
  return PendingRepublish(journal, std::move(token),
                          std::make_unique<RepublishCover>(RepublishCover{&journal.state, true, {}, nullptr}));
}

Result<PendingRepublish> PendingRepublish::note_paths(const RepublishJournal& journal,
                                                      std::vector<std::string> full_paths) {
  std::sort(full_paths.begin(), full_paths.end());
  full_paths.erase(std::unique(full_paths.begin(), full_paths.end()), full_paths.end());
  if (full_paths.empty()) return PendingRepublish(journal, {}, nullptr);
  RepublishJournalEntry entry{new_uuid_v4(), false, {}, std::move(full_paths)};
  std::string token = entry.token;
  QTRY(RepublishJournalAccess::add(journal, std::move(entry)));
  return PendingRepublish(journal, std::move(token), nullptr);
}

void PendingRepublish::committed() const {
  if (state_ && state_->after_commit) state_->after_commit();
}

Status PendingRepublish::settle(std::vector<std::string> unpublished) {
  if (!covered_ids_.empty()) {
    // The change that covers it is alive on this thread and settles after it.
    covered_ids_.clear();
    // With covered_ids_ already emptied, the destructor will not report the full list as failed on
    // top of these.
    hand_to_covers(std::move(unpublished));
    return ok_status();
  }
  if (token_.empty()) return ok_status();
  // Emptying token_ makes a second call return above. The replacement starts with all_assets
  // false, so a note for every asset shrinks to just the ids that failed.
  RepublishJournalEntry kept{std::exchange(token_, {}), false, {}, {}};
  if (cover_) {
    // Unlinked first, then read for the failures of nested changes, and only then freed.
    uncover(cover_.get());
    unpublished.insert(unpublished.end(), cover_->unpublished.begin(), cover_->unpublished.end());
  }
  cover_.reset();
  // The caller and a nested change may name the same id. If the caller passes c and a nested
  // change left b and c, the entry keeps b and c once each.
  std::sort(unpublished.begin(), unpublished.end());
  unpublished.erase(std::unique(unpublished.begin(), unpublished.end()), unpublished.end());
  kept.asset_ids = std::move(unpublished);
  const std::set<std::string> tokens{kept.token};
  return RepublishJournalAccess::replace(*state_, file_, *io_, tokens, std::move(kept));
}

RepublishJournalView read_republish_journal(const RepublishJournal& journal) {
  return RepublishJournalAccess::view(journal.state, journal.file);
}

Status republish_pending_sidecars(SidecarContext& ctx, std::ostream& log) {
  // A snapshot: the lock is not held while publishing, and only the tokens collected from it are
  // removed at the end.
  const RepublishJournalView view = read_republish_journal(ctx.journal);
  if (view.damage) log << "Sidecar republish journal unreadable, republishing every sidecar: " << *view.damage << '\n';
  if (view.entries.empty()) return ok_status();

  std::set<std::string> tokens;
  std::set<std::string> noted;
  std::set<std::string> paths;
  bool all_assets = false;
  for (const RepublishJournalEntry& e : view.entries) {
    tokens.insert(e.token);
    all_assets = all_assets || e.all_assets;
    noted.insert(e.asset_ids.begin(), e.asset_ids.end());
    paths.insert(e.asset_paths.begin(), e.asset_paths.end());
  }
  // What does not republish now stays noted, in one entry, for the next start.
  RepublishJournalEntry kept{new_uuid_v4(), false, {}, {}};
  // Paths need no lookup when every catalogued asset is republished anyway.
  if (!all_assets) {
    for (const std::string& path : paths) {
      // A file the stop came before cataloguing has no asset and no sidecar to mend.
      Result<std::optional<models::Asset>> found = db::find_asset_by_path(ctx.pool, path);
      if (!found) {
        log << "Sidecar republish after the last stop could not look up " << path << ": " << found.error() << '\n';
        kept.asset_paths.push_back(path);
      } else if (*found) {
        noted.insert((*found)->id);
      }
    }
  }
  std::vector<std::string> ids(noted.begin(), noted.end());
  if (all_assets) {
    Result<std::unordered_set<std::string>> every = db::list_asset_ids(ctx.pool);
    if (!every) {
      log << "Sidecar republish after the last stop could not list the assets: " << every.error() << '\n';
      // Returns before the replace below, so every entry stays for the next start.
      return every.take_error();
    }
    // Overwrites the noted ids instead of adding to them, since the listing already holds each
    // catalogued asset.
    ids.assign(every->begin(), every->end());
    std::sort(ids.begin(), ids.end());
  }

  // 600 ids make batches of 256, 256 and 88; the min stops the last one at the end of the list.
  for (std::size_t at = 0; at < ids.size(); at += kStartupRepublishBatch) {
    const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kStartupRepublishBatch)));
    const std::vector<Status> published = publish_and_record_quillet_sidecars(ctx, batch);
    // Results are matched to ids by position, so there must be one status for each id, in batch
    // order.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A deleted asset has no sidecar to bring up to date.
      if (published[i] || published[i].error() == asset_not_found(batch[i])) continue;
      log << "Sidecar republish after the last stop failed for " << batch[i] << ": " << published[i].error() << '\n';
      kept.asset_ids.push_back(batch[i]);
    }
  }

  // Removal and re-noting share one write, so a stop cannot fall between them and lose the
  // failures. If every asset was noted and one failed, the journal shrinks to that one id.
  Status cleared =
      RepublishJournalAccess::replace(ctx.journal.state, ctx.journal.file, ctx.journal.io, tokens, std::move(kept));
  if (!cleared) log << "Sidecar republish journal could not be cleared: " << cleared.error() << '\n';
  return cleared;
}

}  // namespace quillet::sidecars::quillet_sidecar
