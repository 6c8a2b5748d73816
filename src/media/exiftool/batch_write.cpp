/*
 * Writes titles, descriptions and keywords into a batch of files with one ExifTool run, then reads
 * them back to decide which files were written. Records are first reduced to one per asset, and
 * files that cannot be written are set aside with an error. The rest go to ExifTool through two
 * temporary files, a JSON request and a list of paths. What a file holds afterwards counts, not
 * the exit code of the run. Trouble with single files is collected in the outcome, while a missing
 * tool, a failed temporary file or a failed read-back ends the call with an error. Progress passes
 * through a reporter that the functions here can bind to save or strip events.
 */
#include "media/exiftool/batch_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "media/exiftool/embedded_read.h"
#include "media/exiftool/tag_records.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/tool_run_files.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quillet::media::exiftool {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetMetadata;

// The quoted names are the keys that event receivers see, and they are independent of the member
// names.
QUILLET_JSON_RECORD_DEFINE(MetadataProgress,
    field<&Self::phase>("phase"),
    field<&Self::total>("total"),
    field<&Self::completed>("completed"),
    field<&Self::remaining>("remaining"),
    field<&Self::current_file>("currentFile"));

// A count beyond the total leaves 0 remaining instead of wrapping around: 3 of 5 leaves 2, 7 of 5
// leaves 0.
MetadataProgress metadata_progress(std::string_view phase, std::uint64_t completed, std::uint64_t total,
                                   const std::optional<std::string>& current_file) {
  return MetadataProgress{std::string(phase), total, completed, completed > total ? 0 : total - completed,
                          current_file};
}

namespace {

void emit_progress(const EventEmitter& emit, std::string_view event, std::string_view phase,
                   std::uint64_t completed, std::uint64_t total,
                   const std::optional<std::string>& current_file) {
  // An empty emitter is allowed and means nobody listens; the JSON is not built then.
  if (!emit) return;
  emit(event, json::to_json(metadata_progress(phase, completed, total, current_file)));
}

// ExifTool writes any case of "true" and "false" as a JSON boolean, so a written
// "True" or "FALSE" reads back in lower case: that is still what was written.
bool reads_back_as(std::string_view written, std::string_view read) {
  if (written == read) return true;
  return (read == "true" || read == "false") && ascii_case_insensitive_equal(written, read);
}

}  // namespace

void emit_metadata_save_progress(const EventEmitter& emit, std::string_view phase, std::uint64_t completed,
                                 std::uint64_t total, const std::optional<std::string>& current_file) {
  emit_progress(emit, kMetadataSaveProgressEvent, phase, completed, total, current_file);
}

void emit_metadata_strip_progress(const EventEmitter& emit, std::string_view phase, std::uint64_t completed,
                                  std::uint64_t total, const std::optional<std::string>& current_file) {
  emit_progress(emit, kMetadataStripProgressEvent, phase, completed, total, current_file);
}

// The emitter is moved into the closure, so the reporter does not depend on the caller's copy
// staying alive.
ProgressReporter metadata_save_reporter(EventEmitter emit) {
  return [emit = std::move(emit)](std::string_view phase, std::uint64_t completed, std::uint64_t total,
                                  const std::optional<std::string>& current_file) {
    emit_metadata_save_progress(emit, phase, completed, total, current_file);
  };
}

// For strip events, the phase "writing" that write_embedded_metadata_batch reports is shown as
// "restoring"; other phases keep their names.
ProgressReporter exiftool_progress_phase(EventEmitter emit) {
  return [emit = std::move(emit)](std::string_view phase, std::uint64_t completed, std::uint64_t total,
                                  const std::optional<std::string>& current_file) {
    emit_metadata_strip_progress(emit, phase == "writing" ? "restoring" : phase, completed, total,
                                 current_file);
  };
}

// Gives the form that is both sent to ExifTool and expected back. Keywords are compared without
// case, and the first spelling and the order are kept: "Sea", " sea ", "", "Sky" become "Sea",
// "Sky".
AssetMetadata normalize_metadata_for_write(const AssetMetadata& metadata) {
  AssetMetadata out;
  out.asset_id = metadata.asset_id;
  out.title = trim_unicode_whitespace(metadata.title);
  out.description = trim_unicode_whitespace(metadata.description);
  std::unordered_set<std::string> seen;
  for (const std::string& keyword : metadata.keywords) {
    std::string trimmed = trim_unicode_whitespace(keyword);
    if (trimmed.empty() || !seen.insert(unicode_lower(trimmed)).second) continue;
    out.keywords.push_back(std::move(trimmed));
  }
  return out;
}

// An empty result means the file holds what was asked for. Otherwise there is one text for each
// field that differs, ready to be joined into an error.
std::vector<std::string> compare_written_metadata(const AssetMetadata& expected, const AssetMetadata& actual) {
  std::vector<std::string> mismatches;
  auto compare_text = [&](std::string_view label, const std::string& want, const std::string& got) {
    // Outer whitespace is ignored in the comparison, but the message quotes both texts untrimmed.
    if (reads_back_as(trim_unicode_whitespace(want), trim_unicode_whitespace(got))) return;
    mismatches.push_back(std::string(label) + debug_quoted(want) + " != " + debug_quoted(got));
  };
  compare_text("Title: ", expected.title, actual.title);
  compare_text("Description: ", expected.description, actual.description);

  auto trimmed = [](const std::vector<std::string>& keywords) {
    std::vector<std::string> out;
    out.reserve(keywords.size());
    for (const std::string& k : keywords) out.push_back(trim_unicode_whitespace(k));
    return out;
  };
  auto joined = [](const std::vector<std::string>& keywords) {
    std::string out;
    for (size_t i = 0; i < keywords.size(); ++i) out.append(i ? ", " : "").append(keywords[i]);
    return out;
  };
  const std::vector<std::string> want = trimmed(expected.keywords), got = trimmed(actual.keywords);
  // Both ends are passed, so lists of different length differ. Order counts too, and the wanted
  // list must come first because reads_back_as is not symmetric.
  if (!std::equal(want.begin(), want.end(), got.begin(), got.end(), reads_back_as))
    mismatches.push_back("Keywords: [" + joined(want) + "] != [" + joined(got) + "]");
  return mismatches;
}

// Reads the files anew and keeps only the fields that can be compared. The asset id travels with
// each record, so callers match by id and need not rely on position.
Result<std::vector<AssetMetadata>> read_back_metadata(const ToolSearchContext& tools,
                                                      const std::vector<Asset>& assets, std::stop_token stop) {
  std::vector<AssetEmbeddedMetadata> read = QTRY(read_embedded_metadata(tools, assets, std::move(stop)));
  std::vector<AssetMetadata> out;
  out.reserve(read.size());
  for (AssetEmbeddedMetadata& r : read)
    out.push_back(AssetMetadata{std::move(r.id), std::move(r.metadata.title),
                                std::move(r.metadata.description), std::move(r.metadata.keywords)});
  return out;
}

namespace {

// `asset` points into the caller's vector, which has to stay unchanged for the whole batch;
// `expected` is the normalized copy to verify against.
struct WritableEntry {
  const Asset* asset;
  AssetMetadata expected;
};

// The temporary JSON request and file list of one run, removed when it goes.
struct RunFiles {
  fs::path json_path, list_path;
  // The error codes are dropped, so a file that was never created does not disturb the removal of
  // the other one, and a failed removal does not throw from the destructor.
  ~RunFiles() {
    std::error_code ec;
    fs::remove(json_path, ec);
    fs::remove(list_path, ec);
  }
};

}  // namespace

// Device and inode change when another file takes the path, and the change time moves when the
// file is modified in place, so equal states before and after a run mean an untouched file. None
// when stat fails.
std::optional<FileState> file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<std::string> metadata_write_refusal(const std::string& full_path) {
  // ExifTool takes file names as UTF-8 here; a lossy one names another file or none.
  if (!is_valid_utf8(full_path)) return path_not_utf8_error(full_path);
  if (lower_extension_of_str(full_path) == "svg") return coded_error(err::metadataWriteUnsupported, full_path);
  // The file list holds one path per line, so a name with a line break would reach ExifTool as two
  // names.
  if (full_path.find_first_of("\r\n") != std::string::npos) return coded_error(err::exiftoolArgsNewline, full_path);
  return std::nullopt;
}

Result<MetadataWriteOutcome> write_embedded_metadata_batch(const ToolSearchContext& tools,
                                                           const std::vector<Asset>& assets,
                                                           const std::vector<AssetMetadata>& metadata,
                                                           const ProgressReporter& reporter, std::stop_token stop) {
  MetadataWriteOutcome outcome;
  // Nothing to write is a success even without ExifTool, so this comes before the tool is looked
  // up.
  if (metadata.empty()) return outcome;
  const fs::path executable = QTRY(locate_exiftool(tools, err::exiftoolMissing));
  auto report = [&](std::string_view phase, std::uint64_t completed, std::uint64_t total) {
    if (reporter) reporter(phase, completed, total, std::nullopt);
  };

  // Preflight. A record naming an asset that a later record names again is
  // superseded by it: each file is written once.
  std::unordered_map<std::string_view, const Asset*> by_id;
  by_id.reserve(assets.size());
  // try_emplace keeps the first asset when an id occurs twice. The keys are views into the
  // caller's vectors, not copies.
  for (const Asset& asset : assets) by_id.try_emplace(asset.id, &asset);
  std::unordered_map<std::string_view, size_t> last_record;
  // Assignment overwrites, so the highest index stays: for records A, B, A the map holds A = 2 and
  // B = 1, and the loop below skips index 0.
  for (size_t i = 0; i < metadata.size(); ++i) last_record[metadata[i].asset_id] = i;

  std::vector<WritableEntry> writable;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const AssetMetadata& record = metadata[i];
    if (last_record[record.asset_id] != i) continue;
    auto found = by_id.find(record.asset_id);
    if (found == by_id.end()) {
      outcome.errors.push_back(coded_error(err::assetNotInCatalog, record.asset_id));
      continue;
    }
    const Asset& asset = *found->second;
    if (!is_regular_file_quiet(asset.full_path)) {
      outcome.errors.push_back(coded_error(err::fileMissing, asset.full_path));
    } else if (std::optional<std::string> refusal = metadata_write_refusal(asset.full_path)) {
      outcome.errors.push_back(std::move(*refusal));
    } else {
      writable.push_back({&asset, normalize_metadata_for_write(record)});
    }
  }
  // With every record set aside, the errors go back without a run and without any progress report.
  if (writable.empty()) return outcome;
  const std::uint64_t count = writable.size();

  // Parallel to `writable` and taken before the run; the refusal check after verification needs
  // the state from before ExifTool touched anything.
  std::vector<std::optional<FileState>> before;
  before.reserve(writable.size());
  for (const WritableEntry& entry : writable) before.push_back(file_state(entry.asset->full_path));
  report("writing", 0, count);
  const std::string id = new_tool_run_id(ToolRunFile::exiftool_metadata);
  ProgressRunResult run;
  {
    // The block ends right after the run, so both files are gone before verification starts; an
    // early return from inside it removes them as well.
    RunFiles files{tool_run_file_path(ToolRunFile::exiftool_metadata, id),
                   tool_run_file_path(ToolRunFile::exiftool_files, id)};
    json::Writer request;
    std::string file_list;
    request.begin_array();
    for (const WritableEntry& entry : writable) {
      request.value(json::Value(build_exiftool_tag_record(entry.asset->full_path, entry.expected)));
      file_list.append(entry.asset->full_path).push_back('\n');
    }
    request.end_array();
    if (!request.ok()) return fail_coded(err::exiftoolJsonBuild, request.error());
    QTRY(platform::write_whole_file(files.json_path, request.str(), err::exiftoolTempJson));
    QTRY(platform::write_whole_file(files.list_path, file_list, err::exiftoolFileList));

    // Paths go through the -@ file, so the command line does not grow with the batch.
    // -overwrite_original keeps ExifTool from leaving "_original" copies beside the files, and
    // -progress makes it print a running count.
    const std::vector<std::string> args = {
        "-overwrite_original", "-api",          "largefilesupport=1",
        "-f",                  "-charset",      "filename=UTF8",
        "-charset",            "IPTC=UTF8",     "-progress",
        "-json=" + path_to_text(files.json_path), "-@", path_to_text(files.list_path)};
    run = QTRY(run_exiftool_with_progress(executable, args, "writing", count, reporter, stop));
  }
  // Brings the count up to the total when the run's own reports stopped short of it, so the
  // writing phase ends complete before verifying begins.
  if (run.last_reported < count) report("writing", count, count);
  report("verifying", count, count);

  std::vector<Asset> written_assets;
  written_assets.reserve(writable.size());
  for (const WritableEntry& entry : writable) written_assets.push_back(*entry.asset);
  std::vector<AssetMetadata> read = QTRY(read_back_metadata(tools, written_assets, stop));
  std::unordered_map<std::string_view, const AssetMetadata*> read_by_id;
  read_by_id.reserve(read.size());
  for (const AssetMetadata& r : read) read_by_id.try_emplace(r.asset_id, &r);

  // Stands in for a file that the read-back did not return, so it goes through the same comparison
  // and error path as the others.
  const AssetMetadata nothing;
  for (std::size_t i = 0; i < writable.size(); ++i) {
    const WritableEntry& entry = writable[i];
    auto found = read_by_id.find(entry.asset->id);
    const AssetMetadata& actual = found == read_by_id.end() ? nothing : *found->second;
    std::vector<std::string> mismatches = compare_written_metadata(entry.expected, actual);
    if (mismatches.empty()) {
      outcome.written_ids.push_back(entry.asset->id);
      continue;
    }
    // A file gone from its path reads back as holding nothing: it is told as gone.
    struct stat now {};
    // Only a missing file or a missing folder on the way to it counts as gone; another stat
    // failure goes on to the causes below.
    if (::stat(entry.asset->full_path.c_str(), &now) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      outcome.errors.push_back(coded_error(err::fileMissing, path_error_text(entry.asset->full_path, errno)));
      continue;
    }
    // A file ExifTool could not write (a read-only folder, a file it may not
    // replace, a full disk) is told by its reason; a run that a signal cut short
    // by the signal.
    std::optional<std::string> cause = exiftool_file_error(run.stderr_bytes, entry.asset->full_path);
    // ExifTool's own message about this file comes before the signal, which explains only files
    // that have no message.
    if (cause) {
      // A file counts as refused only if its state was known before the run and is the same now.
      // One that changed despite the error is reported but not listed as refused.
      if (before[i] && before[i] == file_state(entry.asset->full_path)) outcome.refused_ids.push_back(entry.asset->id);
    } else if (run.end_signal != 0) {
      cause = platform::signal_end_text(run.end_signal);
    }
    if (cause) {
      outcome.errors.push_back(coded_error(err::toolFailed, entry.asset->full_path + ": " + *cause));
      continue;
    }
    std::string detail = entry.asset->full_path + ": ";
    // Mismatches are joined by semicolons after the path, as in: a.jpg: Title: "x" != "y";
    // Keywords: [p] != [q].
    for (size_t i = 0; i < mismatches.size(); ++i) detail.append(i ? "; " : "").append(mismatches[i]);
    outcome.errors.push_back(coded_error(err::verifyMismatch, detail));
  }

  // ExifTool's collected output is added only if some file failed verification; a non-zero exit
  // after which every file reads back correctly is not reported.
  if (run.exit_code != 0 && outcome.written_ids.size() < count) {
    std::string collapsed = collapse_whitespace(run.stderr_bytes);
    if (!collapsed.empty()) outcome.errors.push_back("ExifTool batch: " + collapsed);
  }
  report("done", count, count);
  return outcome;
}

}  // namespace quillet::media::exiftool
