#pragma once
// File helpers shared by the profile backup, restore and upgrade code: flushing to
// stable storage, coded errors that name the failing path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "lib/file_io.h"
#include "lib/read_file.h"
#include "lib/result.h"

namespace quillet::profile_fs {

// "quillet:profileUpgrade|<path>: <system error text>".
Error upgrade_io_error(const std::filesystem::path& path, int os_error);
Error upgrade_io_error(const std::filesystem::path& path, const std::error_code& ec);

// Copies `source`, a regular file, into `destination` (created or emptied) with the
// source's permissions as `cp` gives them, as the backup and the restore copy files,
// and flushes the copy, a journal-grade step of `io`. The error names the file
// concerned, the source for the copy itself, with the system's own cause (a full
// disk is "No space left on device").
Status copy_file_flushed(FileIo& io, const std::filesystem::path& source, const std::filesystem::path& destination);

// Flushes the file to stable storage, a journal-grade step of `io` (the real one
// flushes through a read-only descriptor, so that a read-only file can be flushed
// too).
Status fsync_file(FileIo& io, const std::filesystem::path& path);
// Flushes a folder, so that the names created or renamed in it survive a crash
// (flush_folder's rule, a journal-grade step of `io`, with the failing path in the
// error).
Status fsync_dir(FileIo& io, const std::filesystem::path& dir);

}  // namespace quillet::profile_fs
