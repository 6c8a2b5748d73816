#pragma once
// The files the program writes into the system's temporary folder for one run of
// an outside tool: ExifTool's argument and request files and the PostScript that
// Ghostscript renders. They hold file paths and the titles, descriptions and
// keywords being written, and a killed run leaves them behind, so each name holds
// a fresh id and its writer's process id: a start removes what killed runs left
// (remove_dead_tool_run_files) and nothing a live run is using.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

enum class ToolRunFile {
  exiftool_args,      // "vantorel-exiftool-<id>.<pid>.args"
  exiftool_files,     // "vantorel-files-<id>.<pid>.args"
  exiftool_metadata,  // "vantorel-metadata-<id>.<pid>.json"
  exiftool_strip,     // "vantorel-strip-<id>.<pid>.args"
  exiftool_restore,   // "vantorel-restore-<id>.<pid>.json"
  ghostscript_input,  // "quillet-ps-<id>.<pid>.eps"
};

// A fresh id for the files of one run: a random version-4 UUID, as 32 lower-case
// hexadecimal digits for ExifTool's files and hyphenated for Ghostscript's.
std::string new_tool_run_id(ToolRunFile file);

// The file of that kind of the run with this id, named for this process, in the
// temporary folder (std::filesystem::temp_directory_path, "/tmp" when there is
// none).
std::filesystem::path tool_run_file_path(ToolRunFile file, std::string_view id);
// The same with a fresh id, for a run that writes one file.
std::filesystem::path new_tool_run_file_path(ToolRunFile file);

// The writer's process id in a name of those namings, spelt exactly as the program
// spells it (the id of its kind, lower-case; the pid without leading zeros); none
// for every other name, among them the names of before, which held no pid.
std::optional<long> tool_run_file_pid(std::string_view file_name);

// Removes from the temporary folder each file of those namings that a dead writer
// left (is_dead_writers_file: a regular file of this process's user, links not
// followed, whose writer is no longer alive) and that was last written before
// `started`, the sweeping program's own start: a writer in another pid namespace
// looks dead, and what it writes while this program runs stays. Best effort.
void remove_dead_tool_run_files(std::chrono::system_clock::time_point started);

}  // namespace quillet
