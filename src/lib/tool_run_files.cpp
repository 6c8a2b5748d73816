/*
 * Names, recognises and sweeps the temporary files of tool runs. The table kRunFileNamings serves
 * both directions: tool_run_file_path builds a name from a row and tool_run_file_pid takes one
 * apart by the same row, so changing a row also changes which leftovers are recognised.
 * remove_dead_tool_run_files reads the pid from each name in the folder and removes a file only
 * after the checks on its writer and its time.
 */
#include "lib/tool_run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "lib/temp_names.h"
#include "lib/uuid.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// How the files of one kind are spelt: "<lead><id>.<pid><extension>".
struct RunFileNaming {
  ToolRunFile file;
  std::string_view lead;
  std::size_t id_length;
  std::string_view extension;
};

constexpr std::size_t kHexUuid = 32, kHyphenatedUuid = 36;
constexpr RunFileNaming kRunFileNamings[] = {
    {ToolRunFile::exiftool_args, "vantorel-exiftool-", kHexUuid, ".args"},
    {ToolRunFile::exiftool_files, "vantorel-files-", kHexUuid, ".args"},
    {ToolRunFile::exiftool_metadata, "vantorel-metadata-", kHexUuid, ".json"},
    {ToolRunFile::exiftool_strip, "vantorel-strip-", kHexUuid, ".args"},
    {ToolRunFile::exiftool_restore, "vantorel-restore-", kHexUuid, ".json"},
    {ToolRunFile::ghostscript_input, "quillet-ps-", kHyphenatedUuid, ".eps"},
};

const RunFileNaming& naming_of(ToolRunFile file) {
  for (const RunFileNaming& naming : kRunFileNamings)
    if (naming.file == file) return naming;
  return kRunFileNamings[0];
}

// Writers and the sweep both take the folder from here, so the sweep looks where the files are
// put.
fs::path run_file_folder() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder;
}

std::chrono::system_clock::time_point last_written(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string new_tool_run_id(ToolRunFile file) {
  return naming_of(file).id_length == kHexUuid ? new_uuid_v4_hex() : new_uuid_v4();
}

fs::path tool_run_file_path(ToolRunFile file, std::string_view id) {
  const RunFileNaming& naming = naming_of(file);
  std::string name(naming.lead);
  name += id;
  name += '.';
  name += std::to_string(static_cast<long>(::getpid()));
  name += naming.extension;
  return run_file_folder() / name;
}

fs::path new_tool_run_file_path(ToolRunFile file) { return tool_run_file_path(file, new_tool_run_id(file)); }

std::optional<long> tool_run_file_pid(std::string_view file_name) {
  for (const RunFileNaming& naming : kRunFileNamings) {
    if (!file_name.starts_with(naming.lead) || !file_name.ends_with(naming.extension)) continue;
    // No lead holds a dot and each extension starts with one, so the two cannot overlap in a name
    // and the length subtraction cannot wrap below zero.
    const std::string_view middle =
        file_name.substr(naming.lead.size(), file_name.size() - naming.lead.size() - naming.extension.size());
    // The id, its dot and at least one more character must be there: 34 or more for a 32-character
    // id.
    if (middle.size() <= naming.id_length + 1 || middle[naming.id_length] != '.') continue;
    const std::string_view id = middle.substr(0, naming.id_length);
    if (!is_lower_case_uuid(id)) continue;
    if (std::optional<long> pid = spelled_writer_pid(middle.substr(naming.id_length + 1))) return pid;
  }
  return std::nullopt;
}

void remove_dead_tool_run_files(std::chrono::system_clock::time_point started) {
  std::error_code ec;
  // A folder that cannot be opened or read further sets `ec` and ends the sweep quietly.
  for (fs::directory_iterator it(run_file_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<long> pid = tool_run_file_pid(it->path().filename().native());
    if (!pid) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !is_dead_writers_file(*pid, st)) continue;
    // A file stamped exactly at `started` stays as well.
    if (last_written(st) >= started) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace quillet
