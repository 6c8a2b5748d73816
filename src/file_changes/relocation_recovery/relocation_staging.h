#pragma once
// How a catalog asset's files get a new name or place: the file-name rule, the plan
// of which files move where, the hidden staging names, and the two-phase move that
// runs every source out of the way before any file reaches its destination.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::file_changes::relocation_recovery {

struct RelocationMove {
  std::filesystem::path source;       // as the asset records it
  std::filesystem::path destination;  // destination folder / basename.extension

  bool operator==(const RelocationMove&) const = default;
};
QUILLET_JSON_RECORD(RelocationMove);

struct RelocationPlan {
  std::string transaction_id;
  std::vector<RelocationMove> moves;

  bool operator==(const RelocationPlan&) const = default;
};
QUILLET_JSON_RECORD(RelocationPlan);

// The product's rule for a new file or folder name, kept strict so names stay valid
// for agencies, FTP hosts and Windows peers. Errors (no detail): filenameEmpty,
// filenameInvalid, filenameReserved.
Status validate_file_name(std::string_view name);

// Which of the asset's own files move where when it goes into `destination_folder`
// under `basename` (each file keeps its extension). Refuses plans that would lose or
// overwrite a file, or that has a source or destination path that is not UTF-8
// (quillet:pathNotUtf8); a file already at its destination, name byte for byte,
// gets no move. Changes nothing on disk.
Result<RelocationPlan> plan_asset_relocation(const models::Asset& asset,
                                             const std::filesystem::path& destination_folder,
                                             std::string_view basename);

// ".vantorel-relocate-<transactionId>-<index>.tmp" beside each move's source.
std::vector<std::filesystem::path> temporary_paths_for_moves(const RelocationPlan& plan);

// Every source to its staging path, then every staging path to its destination. No
// rename replaces what is at its target: a file that appeared there after planning
// fails the step. On failure the files go back to their sources, except where the
// error text reports an incomplete rollback or a staging path was already taken;
// `undone`, when given, tells which: true when every file the call moved went
// back without a failure. Every rename is a step of `io`.
Status stage_relocation_moves(FileIo& io, const RelocationPlan& plan, bool* undone = nullptr);

// The relocation path key: paths are compared as their text stands (case kept).
std::string relocation_path_key(const std::filesystem::path& path);

// Flushes each folder whose entries the moves changed, so that what names the new
// places next (the catalog's commit, or the journal's removal) finds the files
// there after a power loss; the first failure is "<folder>: <system error>".
Status flush_relocation_folders(FileIo& io, const std::set<std::filesystem::path>& folders);

// Renames `from` to `to` unless something is at `to`, a step of `io`; the error is
// "<from> -> <to>: <system error>".
Status rename_relocation_file(FileIo& io, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillet::file_changes::relocation_recovery
