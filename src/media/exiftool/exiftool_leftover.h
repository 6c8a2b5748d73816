#pragma once
// ExifTool writes a file through "<file>_exiftool_tmp" beside it and renames that
// over the file at the end. An ExifTool that dies in between leaves the temporary
// file, and every later ExifTool write of the file then refuses ("Temporary file
// already exists"). The same file is ExifTool's own guard against two writers of
// one file, so a leftover is removed only when no live process holds it open.

#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet::media::exiftool {

// "<full_path>_exiftool_tmp".
std::string exiftool_leftover_path(std::string_view full_path);

// Removes ExifTool's temporary file beside `full_path` when it is a leftover: no
// live process holds it open. Success when nothing is there or it was removed; a
// removal is logged on standard error. An error naming the temporary file, which
// stays, when it is held open (by the processes named), has another name (a hard
// link, through which it may be held unseen), belongs to another user (whose
// processes cannot be looked into), is not a regular file, or cannot be looked at
// or removed. Called while holding the file-mutation lock before the
// file is written, so that no ExifTool of this program is writing it.
Status clear_exiftool_leftover(const std::string& full_path);

}  // namespace quillet::media::exiftool
