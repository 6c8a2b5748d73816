/*
 * Writes saved metadata back into files with a single ExifTool run, each file only if it is still
 * the one that was looked at. Every member with a record passes through a stat, a read of its
 * embedded values and the caller's check; those left are written under a condition made from their
 * stat. A second read then decides, by the values found and not by the exit code, which list of
 * the outcome a file joins. If that read fails as a whole, the caller gets an error and no
 * outcome, though files may have been written by then.
 */
#include "media/exiftool/guarded_restore.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/tool_run_files.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_runner.h"
#include "media/exiftool/tag_records.h"
#include "platform/fs.h"

namespace quillet::media::exiftool {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetMetadata;

namespace {

// What the restore writes into one member, and the file as it was looked at.
struct GuardedEntry {
  // Points into the caller's `members`, which must stay in place until the restore returns.
  const Asset* member;
  AssetMetadata expected;
  struct stat seen;
};

// The JSON requests of one run, one per file, removed when they go. Each section
// of the run reads only its own: a file that every section named would be read
// again by each, the whole batch every time.
struct RestoreRequestFiles {
  std::vector<fs::path> paths;
  ~RestoreRequestFiles() {
    std::error_code ec;
    for (const fs::path& path : paths) fs::remove(path, ec);
  }
};

// Follows symbolic links, as the stat in the ExifTool condition does, so both describe the same
// target file.
std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// An asset the read returns nothing for has no entry in the map; callers have to allow for a
// missing id.
Result<std::unordered_map<std::string, AssetMetadata>> held_by_id(const ToolSearchContext& tools,
                                                                  const std::vector<Asset>& members,
                                                                  std::stop_token stop) {
  std::unordered_map<std::string, AssetMetadata> held;
  for (AssetEmbeddedMetadata& r : QTRY(read_embedded_metadata_verbatim(tools, members, std::move(stop))))
    held.insert_or_assign(r.id, AssetMetadata{r.id, std::move(r.metadata.title), std::move(r.metadata.description),
                                              std::move(r.metadata.keywords)});
  return held;
}

}  // namespace

// Builds Perl text for "-if" that holds only for the very same, untouched file. Fields 0, 1, 7 and
// 10 of Perl's stat are device, inode, size and change time: device 5, inode 12 and size 300 must
// join to '5,12,300'. The change time also catches a rewrite that kept the size and put the
// modification time back.
std::string unchanged_file_condition(unsigned long long device, unsigned long long inode, long long size,
                                     long long ctime_seconds, long ctime_nanoseconds) {
  char ctime[48];
  // The nanoseconds are padded to nine digits because they become a decimal fraction: 5 s and 42
  // ns must read 5.000000042, not 5.42.
  std::snprintf(ctime, sizeof ctime, "%lld.%09ld", ctime_seconds, ctime_nanoseconds);
  // ExifTool reads "$name" in a condition as a tag's value, so the stat is taken
  // apart without a Perl variable of its own.
  const std::string stat = "(Time::HiRes::stat($self->{FILENAME}))";
  // Perl holds the time as a double, whose steps near 1.7e9 seconds are about 2.4e-7, so the
  // nanoseconds cannot be compared exactly; hence the tolerance of a microsecond.
  return "require Time::HiRes; join(',', " + stat + "[0, 1, 7]) eq '" + std::to_string(device) + "," +
         std::to_string(inode) + "," + std::to_string(size) + "' and abs(" + stat + "[10] - " + ctime + ") < 1e-6";
}

Result<GuardedRestoreOutcome> restore_embedded_metadata_guarded(const ToolSearchContext& tools,
                                                                const std::vector<Asset>& members,
                                                                const std::vector<AssetMetadata>& records,
                                                                const RestoreCheck& may_restore,
                                                                std::stop_token stop) {
  GuardedRestoreOutcome outcome;
  // The keys are views into `records`. When two records share an id, the later one is used.
  std::unordered_map<std::string_view, const AssetMetadata*> record_of;
  for (const AssetMetadata& r : records) record_of.insert_or_assign(r.asset_id, &r);
  std::vector<const Asset*> listed;
  std::vector<Asset> to_look_at;
  for (const Asset& m : members) {
    if (!record_of.count(m.id)) continue;
    // `listed`, `to_look_at` and, below, `seen` share one order, and the loop over them relies on
    // the common index.
    listed.push_back(&m);
    to_look_at.push_back(m);
  }
  if (listed.empty()) return outcome;

  // Each file's identity before its values are read: whatever the file holds when
  // ExifTool comes to write it was there at this look, or the write is skipped.
  std::vector<std::optional<struct stat>> seen;
  seen.reserve(listed.size());
  for (const Asset* m : listed) seen.push_back(stat_of(m->full_path));
  const std::unordered_map<std::string, AssetMetadata> held = QTRY(held_by_id(tools, to_look_at, stop));
  // Stands in for a file without read values. held_of returns a reference to it, so it must
  // outlive each use of that function.
  const AssetMetadata nothing;
  auto held_of = [&](const std::unordered_map<std::string, AssetMetadata>& read, const Asset& m) -> const AssetMetadata& {
    auto it = read.find(m.id);
    return it == read.end() ? nothing : it->second;
  };

  std::vector<GuardedEntry> writable;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Asset& m = *listed[i];
    // Asked before the file is tested, so a vanished file whose empty values the check refuses
    // counts as changed, not as missing.
    if (!may_restore(m, held_of(held, m))) {
      outcome.changed_ids.push_back(m.id);
      continue;
    }
    if (!seen[i] || !is_regular_file_quiet(m.full_path)) {
      outcome.errors.push_back({m.id, coded_error(err::fileMissing, m.full_path)});
    } else if (std::optional<std::string> refusal = metadata_write_refusal(m.full_path)) {
      outcome.errors.push_back({m.id, std::move(*refusal)});
    } else {
      // The normalized form is both what is written and what the second read is compared with;
      // comparing with the raw record could report a difference that normalizing made.
      AssetMetadata expected = normalize_metadata_for_write(*record_of.at(m.id));
      expected.asset_id = m.id;
      writable.push_back({&m, std::move(expected), *seen[i]});
    }
  }
  if (writable.empty()) return outcome;

  const fs::path executable = QTRY(locate_exiftool(tools, err::exiftoolMissing));
  ToolOutput run;
  {
    // The request files must last until ExifTool has ended, so this block also holds the run. An
    // early return inside it removes them too.
    RestoreRequestFiles request_files;
    request_files.paths.reserve(writable.size());
    // One command per file, so that each has its own condition; ExifTool resets its
    // options at every "-execute".
    std::vector<std::string> args;
    for (const GuardedEntry& e : writable) {
      // The path is listed before the file is written, so a partly written request is removed as
      // well.
      request_files.paths.push_back(new_tool_run_file_path(ToolRunFile::exiftool_restore));
      const fs::path& request_file = request_files.paths.back();
      json::Writer request;
      request.begin_array();
      request.value(json::Value(build_exiftool_tag_record(e.member->full_path, e.expected)));
      request.end_array();
      if (!request.ok()) return fail_coded(err::exiftoolJsonBuild, request.error());
      QTRY(platform::write_whole_file(request_file, request.str(), err::exiftoolTempJson));
      // Separates commands and so is left out before the first: two files give one "-execute"
      // between them.
      if (!args.empty()) args.push_back("-execute");
      args.insert(args.end(), {"-overwrite_original", "-api", "largefilesupport=1", "-f", "-charset", "filename=UTF8",
                               "-charset", "IPTC=UTF8", "-json=" + path_to_text(request_file), "-if",
                               unchanged_file_condition(e.seen.st_dev, e.seen.st_ino, e.seen.st_size,
                                                        e.seen.st_ctim.tv_sec, e.seen.st_ctim.tv_nsec),
                               e.member->full_path});
    }
    // A non-zero status does not end the restore here, since some files may have been written all
    // the same.
    run = QTRY(write_exiftool_args_file(executable, args, stop));
  }

  std::vector<Asset> written;
  written.reserve(writable.size());
  for (const GuardedEntry& e : writable) written.push_back(*e.member);
  const std::unordered_map<std::string, AssetMetadata> after = QTRY(held_by_id(tools, written, stop));
  for (const GuardedEntry& e : writable) {
    const AssetMetadata& now = held_of(after, *e.member);
    // Matching values count as written whoever put them there, even if the condition made ExifTool
    // skip the file.
    if (compare_written_metadata(e.expected, now).empty()) {
      outcome.written_ids.push_back(e.member->id);
    } else if (!may_restore(*e.member, now)) {
      // Another writer replaced it between the look and ExifTool's write.
      outcome.changed_ids.push_back(e.member->id);
    } else if (std::optional<std::string> cause = exiftool_file_error(run.stderr_bytes, e.member->full_path)) {
      outcome.errors.push_back({e.member->id, coded_error(err::toolFailed, e.member->full_path + ": " + *cause)});
    } else {
      // No line of standard error names the file, and the check still accepts its values. A chmod
      // after the look can lead here: it alters the change time, so the condition fails while the
      // values stay as they were.
      outcome.unexplained_ids.push_back(e.member->id);
    }
  }
  // Text that could not be tied to a file is passed on for the whole run, and only when some file
  // is left unexplained.
  if (!outcome.unexplained_ids.empty() && run.status != 0) {
    std::string collapsed = collapse_whitespace(run.stderr_bytes);
    if (!collapsed.empty()) outcome.run_error = "ExifTool batch: " + collapsed;
  }
  return outcome;
}

}  // namespace quillet::media::exiftool
