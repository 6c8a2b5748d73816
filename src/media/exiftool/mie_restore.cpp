/*
 * Undoes a metadata write by running ExifTool once over the target, which both erases its tags and
 * copies the backup's tags in. The argument list is built by a function of its own, and the
 * restore adds the lookup of ExifTool, the look at the backup and the error text.
 */
#include "media/exiftool/mie_restore.h"

#include "media/exiftool/exiftool_runner.h"
#include "lib/error_codes.h"
#include "lib/never_stopped.h"
#include "lib/text.h"
#include "platform/fs.h"

namespace quillet::media::exiftool {

std::vector<std::string> mie_restore_arguments(const std::filesystem::path& backup,
                                               const std::filesystem::path& target, bool was_empty) {
  // The erase stands before the copy because ExifTool applies these in order, so the copied tags
  // survive it.
  std::vector<std::string> args = {"-overwrite_original", "-api", "largefilesupport=1", "-charset", "filename=UTF8",
                                   "-charset", "IPTC=UTF8", "-all="};
  // The ICC profile is named separately since "-all:all" does not bring it along; the character
  // set comes last, over the copied one.
  if (!was_empty) {
    args.insert(args.end(), {"-tagsFromFile", path_to_text(backup), "-all:all", "-icc_profile",
                             "-IPTC:CodedCharacterSet=UTF8"});
  }
  args.push_back(path_to_text(target));
  return args;
}

Status restore_metadata_from_mie_backup(const ToolSearchContext& tools, const std::filesystem::path& backup,
                                        const std::filesystem::path& target, bool was_empty) {
  const auto executable = QTRY(locate_exiftool(tools, err::exiftoolRestoreMissing));
  if (!was_empty && !platform::is_plain_file(backup))
    return fail(path_to_text(backup) + ": MIE recovery backup is missing");
  // A rollback runs to its end, so that the file is back before the journal that names it goes.
  const ToolOutput out =
      QTRY(write_exiftool_args_file(executable, mie_restore_arguments(backup, target, was_empty), never_stopped()));
  if (out.status == 0) return ok_status();
  return fail(path_to_text(target) + ": MIE metadata recovery failed: " + exiftool_failure_message(out.stderr_bytes));
}

}  // namespace quillet::media::exiftool
