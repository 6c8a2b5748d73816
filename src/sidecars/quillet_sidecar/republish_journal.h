#pragma once
// Sidecars that may lag the catalog. A change that commits what an asset's sidecar
// carries and then republishes that sidecar notes the asset ids here, durably,
// before its commit, and takes them out once the republish has written them. A stop
// in between leaves them noted, and so does a republish that failed (a full disk):
// the next start republishes them from the catalog.
// Republishing writes what the catalog holds, so an id noted for a change that
// never committed costs one needless write and nothing else.
//
// One file, <profile>/data/sidecar-republish.json:
//   {"version":1,"pending":[{"token":"<uuid>","assetIds":["<id>",...]},
//                           {"token":"<uuid>","assetPaths":["<full path>",...]},
//                           {"token":"<uuid>","allAssets":true}]}
// one entry per change in flight, so that a change takes out only what it noted
// and another change's ids survive. The file is rewritten whole (synced, renamed,
// its folder flushed) under the journal's own lock: delivery results record
// markers outside the file mutation lock, so that lock cannot serve here.
//
// A journal that cannot be read cannot name its ids: it stands for every asset,
// which loses nothing (a needless republish writes what the sidecar already says),
// where reading it as empty could leave sidecars stale for good.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::sidecars::quillet_sidecar {

struct SidecarContext;
struct RepublishCover;

inline constexpr std::uint32_t kRepublishJournalVersion = 1;

struct RepublishJournalEntry {
  std::string token;
  bool all_assets = false;
  std::vector<std::string> asset_ids;
  // Files whose assets are not catalogued yet when the change is noted (copies);
  // a start republishes the assets it then finds at these paths.
  std::vector<std::string> asset_paths;

  bool operator==(const RepublishJournalEntry&) const = default;
};
QUILLET_JSON_RECORD(RepublishJournalEntry);

struct RepublishJournalDocument {
  std::uint32_t version = kRepublishJournalVersion;
  std::vector<RepublishJournalEntry> pending;
};
QUILLET_JSON_RECORD(RepublishJournalDocument);

// The journal's lock and its entries, read from the file at first use: one per
// service context (Services::shared).
class RepublishJournalState {
 public:
  // Test hook: called on a change's thread once its catalog commit is done and
  // before its sidecars are republished (PendingRepublish::committed). The program
  // sets none.
  std::function<void()> after_commit;

 private:
  friend struct RepublishJournalAccess;

  std::mutex mu_;
  bool loaded_ = false;
  std::vector<RepublishJournalEntry> entries_;
  // Why the file could not be read at first use; its entries then stand for every
  // asset.
  std::optional<std::string> damage_;
};

// The journal of one profile: its state, its file and the seam its writes go
// through (journal-grade steps).
struct RepublishJournal {
  RepublishJournalState& state;
  std::filesystem::path file;
  FileIo& io;
};

// The ids one change noted, until it settles. While one is alive on a thread, a
// change it covers that runs on the same thread (one asset of a batch that noted
// them all) notes nothing of its own.
class PendingRepublish {
 public:
  // Notes the ids in one journal write, unless a PendingRepublish alive on this
  // thread covers every one of them. An id given twice is noted once. A journal
  // that cannot be written refuses the change before it commits:
  // "quillet:recoveryJournalWrite|<path>: <system text>".
  static Result<PendingRepublish> note(const RepublishJournal& journal, std::vector<std::string> asset_ids);
  // The same for every asset of the catalog: a change that every sidecar carries.
  static Result<PendingRepublish> note_all(const RepublishJournal& journal);
  // The same for the assets that will be catalogued at these full paths (a copy
  // notes its files before they have ids). Covers nothing on its thread.
  static Result<PendingRepublish> note_paths(const RepublishJournal& journal, std::vector<std::string> full_paths);

  PendingRepublish(PendingRepublish&&) noexcept;
  PendingRepublish(const PendingRepublish&) = delete;
  PendingRepublish& operator=(const PendingRepublish&) = delete;
  PendingRepublish& operator=(PendingRepublish&&) = delete;
  // Without settle() the ids stay noted until a start republishes them: a change
  // that ended early may have committed part of what it set out to. One covered by
  // a change alive on this thread hands its ids to that change.
  ~PendingRepublish();

  // The change's commit is done; its republish comes next (the state's test hook).
  void committed() const;
  // Takes out what this one noted but `unpublished`, ids of it whose republish
  // failed, and those a change it covered kept the same way: they stay noted, for
  // the next start to try again. The failures themselves are the change's own
  // errors to report. One journal write; a second call does nothing. One that noted
  // nothing because a change alive on this thread covers it hands `unpublished` to
  // that change. Should the write fail, the ids stay in the file (not in memory)
  // until a later write or start takes them out, which is harmless.
  Status settle(std::vector<std::string> unpublished = {});

 private:
  PendingRepublish(const RepublishJournal& journal, std::string token, std::unique_ptr<RepublishCover> cover,
                   std::vector<std::string> covered_ids = {});
  // Hands `ids` to the changes alive on this thread that cover them.
  void hand_to_covers(std::vector<std::string> ids) const;

  RepublishJournalState* state_;
  std::filesystem::path file_;
  FileIo* io_;
  std::string token_;  // empty when it noted nothing or has settled
  std::unique_ptr<RepublishCover> cover_;  // what it covers on its thread while alive
  // What it would have noted, had a change alive on its thread not covered it; empty
  // once settled.
  std::vector<std::string> covered_ids_;
};

// What the journal holds now: its entries in the order noted, and why the file
// could not be read when that was so (the entries then include one for every
// asset).
struct RepublishJournalView {
  std::vector<RepublishJournalEntry> entries;
  std::optional<std::string> damage;
};
RepublishJournalView read_republish_journal(const RepublishJournal& journal);

// Republishes the sidecars of every entry the journal holds, from the catalog, and
// takes those entries out; an entry noted meanwhile stays. For start-up, after the
// recovery guard and before any command. Not fatal: a journal that cannot be read
// is reported on `log` and stands for every asset; an asset no longer catalogued
// drops out; every other failed republish (and a noted path that cannot be looked
// up) is reported on `log` and stays noted, in one entry, for the next start.
// Errors: the listing of every asset, which leaves the journal as it was, and the
// rewrite of the journal; both are reported on `log` too.
Status republish_pending_sidecars(SidecarContext& ctx, std::ostream& log);

}  // namespace quillet::sidecars::quillet_sidecar
