/*
 * Erases all embedded metadata from media files with one ExifTool run and then writes a normalized
 * record back into each of them. The file step sorts the assets into a strip list and a list of
 * errors, runs ExifTool over a temporary file of paths, and passes the same assets with their
 * matching records to the batch writer, whose ids and errors form the outcome. The command step
 * puts drafts over committed records, loads the assets and hands both to the compound writer with
 * the strip action and a callback that supplies the drafts to remove.
 */
#include "metadata/metadata_files/metadata_strip.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "file_changes/compound_recovery/messages.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "media/exiftool/exiftool_runner.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/tool_run_files.h"
#include "metadata/metadata_files/compound_metadata_write.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quillet::metadata::metadata_files {

namespace fs = std::filesystem;
using media::exiftool::MetadataWriteOutcome;
using models::Asset;
using models::AssetMetadata;

namespace {

// The file list of one strip run; gone when the run is.
struct FileList {
  fs::path path;
  // Runs on every way out of the scope, early error returns included. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~FileList() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

Result<MetadataWriteOutcome> strip_embedded_metadata(const ToolSearchContext& tools,
                                                     const media::exiftool::EventEmitter& emit,
                                                     const std::vector<Asset>& assets,
                                                     const std::vector<AssetMetadata>& metadata,
                                                     std::stop_token stop, const std::function<void()>& erased) {
  auto report = [&emit](std::string_view phase, std::uint64_t completed, std::uint64_t total) {
    media::exiftool::emit_metadata_strip_progress(emit, phase, completed, total, std::nullopt);
  };
  MetadataWriteOutcome outcome;
  // Without records no asset can match, so this answers before ExifTool is looked for and a
  // machine without the tool gets no error here.
  if (metadata.empty()) {
    report("done", 0, 0);
    return outcome;
  }
  const fs::path executable = QTRY(media::exiftool::locate_exiftool(tools, err::exiftoolMissing));

  // The keys are views into the ids held by `metadata`, which outlives the map.
  std::unordered_map<std::string_view, const AssetMetadata*> records;
  for (const AssetMetadata& record : metadata) records.insert_or_assign(record.asset_id, &record);
  std::vector<Asset> strip_list;
  std::vector<AssetMetadata> restore_list;
  std::vector<std::string> preflight_errors;
  // An asset without a record is passed over without an error. The two lists grow together, so
  // entry i of one belongs to entry i of the other.
  for (const Asset& asset : assets) {
    auto found = records.find(asset.id);
    if (found == records.end()) continue;
    if (!is_regular_file_quiet(asset.full_path)) {
      preflight_errors.push_back(coded_error(err::fileMissing, asset.full_path));
    } else if (asset.full_path.find_first_of("\r\n") != std::string::npos) {
      preflight_errors.push_back(coded_error(err::exiftoolArgsNewline, asset.full_path));
    } else {
      strip_list.push_back(asset);
      // A normalized copy is made, the caller's record stays as it is. The id is set again so that
      // the pairing with the asset does not depend on the normalization.
      AssetMetadata restore = media::exiftool::normalize_metadata_for_write(*found->second);
      restore.asset_id = asset.id;
      restore_list.push_back(std::move(restore));
    }
  }
  // Reached when no asset matched a record or each match failed a check. Two matches with absent
  // files, for example, give a successful result with two error texts and no ExifTool run.
  if (strip_list.empty()) {
    report("done", 0, 0);
    outcome.errors = std::move(preflight_errors);
    return outcome;
  }
  const std::uint64_t count = strip_list.size();
  // Each file as it was before the strip, so that one the re-write refused counts as
  // left as it was only when the strip left it so too.
  std::unordered_map<std::string_view, std::optional<media::exiftool::FileState>> before;
  // The keys view the ids inside strip_list, so that vector must not change while this map is in
  // use.
  for (const Asset& asset : strip_list) before.emplace(asset.id, media::exiftool::file_state(asset.full_path));
  report("stripping", 0, count);

  media::exiftool::ProgressRunResult run;
  {
    // The block ends the list file's life as soon as ExifTool is done with it, before the re-write
    // starts.
    FileList list{new_tool_run_file_path(ToolRunFile::exiftool_strip)};
    std::string content;
    for (const Asset& asset : strip_list) content.append(asset.full_path).push_back('\n');
    QTRY(platform::write_whole_file(list.path, content, err::exiftoolFileList));
    // `-@` takes the next argument as a file of further arguments, so the list path must directly
    // follow it; this keeps a long selection clear of command line length limits.
    // `-overwrite_original` leaves no backup copies beside the media files.
    const std::vector<std::string> arguments = {"-overwrite_original", "-api",     "largefilesupport=1",
                                                "-charset",            "filename=UTF8", "-progress",
                                                "-all=",               "-@",       path_to_text(list.path)};
    auto reporter = [&emit](std::string_view phase, std::uint64_t completed, std::uint64_t total,
                            const std::optional<std::string>& file) {
      media::exiftool::emit_metadata_strip_progress(emit, phase, completed, total, file);
    };
    run = QTRY(
        media::exiftool::run_exiftool_with_progress(executable, arguments, "stripping", count, reporter, stop));
  }
  // Calling an empty std::function throws, hence the test.
  if (erased) erased();
  // Brings the phase to its end when fewer files were reported than listed: with 5 files and a
  // last report of 3, one more event says 5 of 5.
  if (run.last_reported < count) report("stripping", count, count);
  report("restoring", 0, count);

  // Runs whatever exit code the strip gave, because the files it did erase still need their fields
  // back.
  MetadataWriteOutcome rewrite = QTRY(media::exiftool::write_embedded_metadata_batch(
      tools, strip_list, restore_list, media::exiftool::exiftool_progress_phase(emit), stop));
  outcome.written_ids = std::move(rewrite.written_ids);
  for (const Asset& asset : strip_list) {
    if (std::find(rewrite.refused_ids.begin(), rewrite.refused_ids.end(), asset.id) == rewrite.refused_ids.end())
      continue;
    // The test of `state` itself matters: two unreadable states would compare equal and pass for
    // an unchanged file.
    if (const auto& state = before.at(asset.id); state && state == media::exiftool::file_state(asset.full_path))
      outcome.refused_ids.push_back(asset.id);
  }
  outcome.errors = std::move(preflight_errors);
  for (std::string& e : rewrite.errors) outcome.errors.push_back(std::move(e));
  // A failed exit does not fail the call; it adds the tool's error output, if there is any, after
  // the check and re-write errors.
  if (run.exit_code != 0) {
    std::string collapsed = collapse_whitespace(run.stderr_bytes);
    if (!collapsed.empty()) outcome.errors.push_back("ExifTool strip batch: " + collapsed);
  }
  if (run.end_signal != 0)
    outcome.errors.push_back(
        coded_error(err::toolFailed, path_to_text(executable) + ": " + platform::signal_end_text(run.end_signal)));
  return outcome;
}

Result<models::DraftCommitResult> strip_other_metadata(const file_changes::FileMutation& mutation, Services& services,
                                                       const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) {
    media::exiftool::emit_metadata_strip_progress(
        [&services](std::string_view event, std::string_view payload) { services.events().emit(event, payload); },
        "done", 0, 0, std::nullopt);
    return models::DraftCommitResult{};
  }
  // The effective metadata: the committed record with the draft over it. The
  // drafts are kept as loaded, so the commit removes exactly these rows.
  std::vector<AssetMetadata> effective = QTRY(db::load_committed_metadata_many(services.catalog(), asset_ids));
  LoadedDrafts drafts;
  for (db::LoadedMetadataDraft& d : QTRY(db::load_metadata_drafts_for_commit(services.catalog(), asset_ids)))
    drafts.insert_or_assign(d.metadata.asset_id, std::move(d));
  std::vector<AssetMetadata> requests;
  requests.reserve(effective.size());
  // A draft replaces the whole record, not single fields. It is copied because the callback below
  // still hands out the loaded drafts.
  for (AssetMetadata& record : effective) {
    auto draft = drafts.find(record.asset_id);
    requests.push_back(draft == drafts.end() ? std::move(record) : draft->second.metadata);
  }
  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));

  CompoundWriteUse use;
  use.action = CompoundAction::Strip;
  use.reports_progress = true;
  use.unverified = [](const CompoundGroup& g, const std::vector<std::string>& members) {
    return g.asset.file_name + ": strip was not verified for every member: " +
           file_changes::compound_recovery::join_texts(members, ", ");
  };
  // The drafts of the other catalog members go too, as they stand before any file
  // changes.
  use.drafts = [&](const std::vector<CompoundGroup>& groups) -> Result<LoadedDrafts> {
    std::vector<std::string> other_members;
    for (const CompoundGroup& g : groups)
      for (const std::string& id : g.catalog_member_ids)
        if (!drafts.count(id)) other_members.push_back(id);
    for (db::LoadedMetadataDraft& d : QTRY(db::load_metadata_drafts_for_commit(services.catalog(), other_members)))
      drafts.try_emplace(d.metadata.asset_id, std::move(d));
    return std::move(drafts);
  };
  use.label = AssetLabel::Id;
  CompoundWriteRun run =
      QTRY(run_compound_metadata_write(mutation, services, assets, requests, use, services.exit_token()));
  // Braced initializers are evaluated left to right, so the size is read before the ids are moved
  // away.
  return models::DraftCommitResult{run.committed_ids.size(), std::move(run.committed_ids), std::move(run.messages)};
}

}  // namespace quillet::metadata::metadata_files
